/*
 * Runs UEFIExtract through a shell on a private copy of an image and loads its output into an
 * Extraction held in memory. RunUefiExtractOn writes bytes to a file and hands it to
 * RunUefiExtract, which collects messages, report and dump items before deleting the working
 * folder. The lookups then work on the loaded items alone, relating parents and children by folder
 * path.
 */
#include "uefiextract.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace packaging {
namespace {

fs::path FreshFolder() {
  static std::atomic<int> counter = 0;
  // The process id separates concurrent processes and the counter separates calls within one; a
  // leftover folder from an earlier process with the same id is cleared below.
  const fs::path dir = fs::temp_directory_path() /
                       fmt::format("packaging-test-{}-{}", getpid(), counter.fetch_add(1));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

DumpItem ReadItem(const fs::path& folder) {
  DumpItem item;
  item.folder = folder;
  std::istringstream in(ReadText(folder / "info.txt"));
  std::string line;
  bool expression = false;
  while (std::getline(in, line)) {
    // Once the marker line is seen, the rest of the file belongs to the expression, even lines
    // that contain ": ".
    if (expression) {
      item.expression.push_back(line);
      continue;
    }
    if (line == "Parsed expression:") {
      expression = true;
      continue;
    }
    // Splits at the first ": ", so "A: b: c" gives key "A" and value "b: c".
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) {
      item.info[line.substr(0, colon)].push_back(line.substr(colon + 2));
    }
  }
  item.header = ReadBytes(folder / "header.bin");
  item.body = ReadBytes(folder / "body.bin");
  return item;
}

} // namespace

std::string DumpItem::Get(const std::string& key) const {
  const auto it = info.find(key);
  return it == info.end() ? "" : it->second.front();
}

std::vector<std::string> DumpItem::All(const std::string& key) const {
  const auto it = info.find(key);
  return it == info.end() ? std::vector<std::string>{} : it->second;
}

std::vector<const DumpItem*> Extraction::Where(const std::string& key,
                                               const std::string& value) const {
  std::vector<const DumpItem*> found;
  for (const DumpItem& item : items) {
    if (item.Get(key) == value) {
      // The pointers refer into items, so they last only while this Extraction lives and its
      // vector is unchanged.
      found.push_back(&item);
    }
  }
  return found;
}

std::vector<const DumpItem*> Extraction::ChildrenOf(const DumpItem& parent) const {
  std::vector<std::pair<int, const DumpItem*>> children;
  for (const DumpItem& item : items) {
    if (item.folder.parent_path() == parent.folder) {
      // stoi reads the leading digits of the folder name and throws if there are none. Sorting by
      // number puts 2 before 10, which sorting by name would not.
      children.emplace_back(std::stoi(item.folder.filename().string()), &item);
    }
  }
  std::sort(children.begin(), children.end());
  std::vector<const DumpItem*> out;
  for (const auto& [number, item] : children) {
    out.push_back(item);
  }
  return out;
}

Extraction RunUefiExtract(const fs::path& image, const std::string& mode) {
  Extraction result;
  const fs::path workDir = FreshFolder();
  const fs::path copy = workDir / image.filename();
  fs::copy_file(image, copy);
  const std::string command = fmt::format("cd '{}' && UEFIExtract '{}' {} 2>&1", workDir.string(),
                                          copy.filename().string(), mode);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  std::string output;
  char buffer[512];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
    output += buffer;
  }
  const int status = pclose(pipe);
  // -1 also stands for a shell that did not exit normally.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) {
      result.messages.push_back(line);
    }
  }
  result.report = ReadText(fs::path(copy.string() + ".report.txt"));
  const fs::path dump(copy.string() + ".dump");
  if (fs::exists(dump)) {
    for (const auto& entry : fs::recursive_directory_iterator(dump)) {
      if (entry.is_directory() && fs::exists(entry.path() / "info.txt")) {
        result.items.push_back(ReadItem(entry.path()));
      }
    }
  }
  // Each item's folder is from here on only a path to compare, no longer a place to read.
  fs::remove_all(workDir);
  return result;
}

Extraction RunUefiExtractOn(const std::vector<uint8_t>& bytes, const std::string& mode) {
  const fs::path dir = FreshFolder();
  const fs::path file = dir / "image.fv";
  // The temporary stream closes at the end of this statement, so the bytes are flushed before the
  // file is copied.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  Extraction result = RunUefiExtract(file, mode);
  fs::remove_all(dir);
  return result;
}

std::optional<uint64_t> Number(const std::string& text) {
  const size_t h = text.find('h');
  if (text.empty() || h == std::string::npos) {
    return std::nullopt;
  }
  try {
    size_t used = 0;
    const uint64_t value = std::stoull(text.substr(0, h), &used, 16);
    // "10000h (65536)" has h at 5 and all five digits are used, giving 65536; "12 xh" stops after
    // 2 of 4 characters and gives nullopt.
    return used == h ? std::optional<uint64_t>(value) : std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace packaging
