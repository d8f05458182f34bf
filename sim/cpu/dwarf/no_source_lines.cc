// The fuzzing service's build has no DWARF reader (its image carries another LLVM than the one
// the simulator is built against elsewhere), and its targets print no source places: no
// companion is ever read there.
#include "sim/cpu/source_lines.h"

namespace sim {

struct SourceLines::Dwarf {};

SourceLines::~SourceLines() = default;

std::shared_ptr<const SourceLines> SourceLines::Open(const std::string& /*path*/) {
  return nullptr;
}

std::optional<SourcePlace> SourceLines::At(uint64_t /*rva*/) const {
  return std::nullopt;
}

} // namespace sim
