// Built as C++17: the LLVM 14 headers do not compile as C++20 with this standard library.
#include "sim/cpu/source_lines.h"

#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/Object/ObjectFile.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "sim/cpu/file_version.h"

namespace sim {

// The context reads from the object file, which has to outlive it: members are destroyed in
// reverse order, so context goes before binary.
struct SourceLines::Dwarf {
  llvm::object::OwningBinary<llvm::object::ObjectFile> binary;
  std::unique_ptr<llvm::DWARFContext> context;
};

SourceLines::~SourceLines() = default;

// Answers from a cache by path, where an entry holds only while the file's version matches. A file
// that does not parse, or has no usable line rows, is cached as null, so it is not parsed again
// until it changes on disk.
std::shared_ptr<const SourceLines> SourceLines::Open(const std::string& path) {
  // Never destroyed: a program may still name source lines from its exit handlers.
  static std::mutex& mutex = *new std::mutex;
  static auto& opened =
      *new std::map<std::string, std::pair<FileVersion, std::shared_ptr<const SourceLines>>>;
  const std::optional<FileVersion> stamp = VersionOf(path);
  if (!stamp) {
    return nullptr;
  }
  // Held through the parse too, so two threads asking for one file do not both read it.
  const std::lock_guard<std::mutex> lock(mutex);
  auto it = opened.find(path);
  if (it != opened.end() && it->second.first == *stamp) {
    return it->second.second;
  }

  std::shared_ptr<SourceLines> lines(new SourceLines());
  lines->path_ = path;
  llvm::Expected<llvm::object::OwningBinary<llvm::object::ObjectFile>> binary =
      llvm::object::ObjectFile::createObjectFile(path);
  if (!binary) {
    // An llvm::Error dropped unhandled aborts the program in LLVM builds that check for it.
    llvm::consumeError(binary.takeError());
    opened[path] = {*stamp, nullptr};
    return nullptr;
  }
  lines->dwarf_ = std::make_unique<Dwarf>();
  lines->dwarf_->binary = std::move(*binary);
  lines->dwarf_->context = llvm::DWARFContext::create(
      *lines->dwarf_->binary.getBinary(), llvm::DWARFContext::ProcessDebugRelocations::Process,
      nullptr, "", [](llvm::Error e) { llvm::consumeError(std::move(e)); },
      [](llvm::Error e) { llvm::consumeError(std::move(e)); });
  llvm::DWARFContext& context = *lines->dwarf_->context;

  std::map<std::string, uint32_t> file_index;
  for (const std::unique_ptr<llvm::DWARFUnit>& unit : context.compile_units()) {
    const llvm::DWARFDebugLine::LineTable* table = context.getLineTableForUnit(unit.get());
    if (table == nullptr) {
      continue;
    }
    const auto& rows = table->Rows;
    for (size_t i = 0; i + 1 < rows.size(); ++i) {
      const llvm::DWARFDebugLine::Row& row = rows[i];
      if (row.EndSequence || row.Line == 0) {
        continue;
      }
      const uint64_t end = rows[i + 1].Address.Address;
      // Rows that share an address cover no bytes; the last of them takes the range.
      if (end <= row.Address.Address) {
        continue;
      }
      std::string name;
      const char* directory = unit->getCompilationDir();
      if (!table->getFileNameByIndex(row.File, directory != nullptr ? directory : "",
                                     llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath,
                                     name)) {
        continue;
      }
      // A name seen before, in this unit or another, keeps its first index, so files_ holds it
      // once.
      auto [at, added] = file_index.emplace(name, static_cast<uint32_t>(lines->files_.size()));
      if (added) {
        lines->files_.push_back(name);
      }
      lines->ranges_.push_back({row.Address.Address, end, at->second, row.Line});
    }
  }
  std::sort(lines->ranges_.begin(), lines->ranges_.end(),
            [](const LineRange& a, const LineRange& b) { return a.start < b.start; });
  if (lines->ranges_.empty()) {
    opened[path] = {*stamp, nullptr};
    return nullptr;
  }
  opened[path] = {*stamp, lines};
  return lines;
}

// An address without a place is remembered as well, so DWARF is not searched for it again.
std::optional<SourcePlace> SourceLines::At(uint64_t rva) const {
  auto cached = places_.find(rva);
  if (cached != places_.end()) {
    return cached->second;
  }
  const llvm::DILineInfoSpecifier wanted(llvm::DILineInfoSpecifier::FileLineInfoKind::RawValue,
                                         llvm::DINameKind::ShortName);
  const llvm::DIInliningInfo frames = dwarf_->context->getInliningInfoForAddress(
      {rva, llvm::object::SectionedAddress::UndefSection}, wanted);
  std::optional<SourcePlace> place;
  if (frames.getNumberOfFrames() > 0) {
    // Frame 0 is the innermost inlined function, the last frame the function the code was compiled
    // into. For f inlined into g inlined into h, the place is in f and outer is h.
    const llvm::DILineInfo& inner = frames.getFrame(0);
    if (inner.Line != 0 && inner.FileName != llvm::DILineInfo::BadString) {
      place = SourcePlace{inner.FunctionName, inner.FileName, inner.Line, {}};
      const llvm::DILineInfo& outer = frames.getFrame(frames.getNumberOfFrames() - 1);
      if (frames.getNumberOfFrames() > 1 && outer.FunctionName != inner.FunctionName) {
        place->outer = outer.FunctionName;
      }
    }
  }
  places_.emplace(rva, place);
  return place;
}

} // namespace sim
