// Source places in the shipped code, from an image's debug companion (the same image linked with
// DWARF): which function and file:line an offset of the image belongs to, and every line the
// compiler gave code to, for coverage. Offsets are RVAs: the image is linked at base 0.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim {

struct SourcePlace {
  std::string function; // the innermost function, inlined or not
  std::string file;     // as the compiler named it (relative to where it compiled)
  unsigned line = 0;
  std::string outer; // the function the code was inlined into, if it was; else empty
};

// A stretch of code [start, end) that one source line produced.
struct LineRange {
  uint64_t start = 0;
  uint64_t end = 0;
  uint32_t file = 0; // index into Files(), absolute paths
  unsigned line = 0;
};

class SourceLines {
public:
  // The companion at `path`, read once per process (again when the file changes); null when
  // there is none or it carries no line table. Never throws for a damaged file: it has no lines.
  static std::shared_ptr<const SourceLines> Open(const std::string& path);

  // The place of the instruction at `rva`, or nothing where the companion says nothing.
  std::optional<SourcePlace> At(uint64_t rva) const;

  const std::string& Path() const { return path_; }
  const std::vector<std::string>& Files() const { return files_; }
  // Sorted by start; the end of a range is where the next row of its sequence begins.
  const std::vector<LineRange>& Ranges() const { return ranges_; }

  ~SourceLines();
  SourceLines(const SourceLines&) = delete;
  SourceLines& operator=(const SourceLines&) = delete;

private:
  struct Dwarf;
  SourceLines() = default;

  std::string path_;
  std::unique_ptr<Dwarf> dwarf_;
  std::vector<std::string> files_;
  std::vector<LineRange> ranges_;
  mutable std::unordered_map<uint64_t, std::optional<SourcePlace>> places_;
};

} // namespace sim
