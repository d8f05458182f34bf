// A module image as the firmware core loaded it, on either back-end: where its entry point is,
// where it lies, and which file it came from.
#pragma once

#include <cstdint>
#include <string>

#include "sim/cpu/call_outcome.h"

namespace sim {

class ModuleImage {
public:
  virtual ~ModuleImage() = default;
  virtual Backend Kind() const = 0;
  // The entry point: a host function for a host image, a guest address for a real one.
  virtual uint64_t Entry() const = 0;
  virtual uint64_t Base() const = 0;
  // Where RVA 0 lies (an image that runs in place from flash may start past it).
  virtual uint64_t RvaBase() const { return Base(); }
  virtual uint64_t Size() const = 0;
  virtual const std::string& Path() const = 0;
};

} // namespace sim
