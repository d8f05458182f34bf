#include "coverage.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "sim/cpu/source_lines.h"

namespace boardsim {

std::string RenderLcov(const sim::Cpu::CodeCoverage& coverage,
                       const std::vector<std::string>& companions) {
  // Per source file, per line, the runs; lib/ files gather the counts of every image.
  std::map<std::string, std::map<unsigned, uint64_t>> lines;
  for (const std::string& companion : std::set<std::string>(companions.begin(), companions.end())) {
    const std::shared_ptr<const sim::SourceLines> source = sim::SourceLines::Open(companion);
    if (source == nullptr) {
      continue;
    }
    const std::vector<sim::LineRange>& ranges = source->Ranges();
    for (const sim::LineRange& r : ranges) {
      lines[source->Files()[r.file]].emplace(r.line, 0);
    }
    const auto blocks = coverage.find(companion);
    if (blocks == coverage.end()) {
      continue;
    }
    for (const auto& [start, block] : blocks->second) {
      const uint64_t end = start + block.size;
      // Ranges are sorted by start and do not overlap: from the last one starting at or before
      // the block, every range that begins before the block ends.
      auto it = std::upper_bound(ranges.begin(), ranges.end(), start,
                                 [](uint64_t at, const sim::LineRange& r) { return at < r.start; });
      if (it != ranges.begin()) {
        --it;
      }
      for (; it != ranges.end() && it->start < end; ++it) {
        if (it->end > start) {
          uint64_t& runs = lines[source->Files()[it->file]][it->line];
          runs = std::max(runs, block.count);
        }
      }
    }
  }
  std::string out;
  for (const auto& [file, counts] : lines) {
    out += fmt::format("TN:\nSF:{}\n", file);
    size_t hit = 0;
    for (const auto& [line, runs] : counts) {
      out += fmt::format("DA:{},{}\n", line, runs);
      hit += runs != 0;
    }
    out += fmt::format("LF:{}\nLH:{}\nend_of_record\n", counts.size(), hit);
  }
  return out;
}

} // namespace boardsim
