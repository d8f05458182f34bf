// Holds the trace's current access path for the length of one processor access, so that events a
// device records while it handles the access carry the path too.
#pragma once

#include "sim/base/trace.h"

namespace sim {

class PathScope {
public:
  PathScope(Trace& trace, AccessPath path) : trace_(trace), saved_(trace.current_path) {
    trace_.current_path = path;
  }
  ~PathScope() { trace_.current_path = saved_; }
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;

private:
  Trace& trace_;
  AccessPath saved_;
};

} // namespace sim
