// The shipped code a run executed, as an lcov tracefile (genhtml renders it): for every source
// line the debug companions give code to, how often its code ran.
#pragma once

#include <string>
#include <vector>

#include "sim/cpu/cpu.h"

namespace boardsim {

// `companions`: every companion whose lines belong in the file, run or not. A line counts as
// many runs as the most-run block that executed any of its code.
std::string RenderLcov(const sim::Cpu::CodeCoverage& coverage,
                       const std::vector<std::string>& companions);

} // namespace boardsim
