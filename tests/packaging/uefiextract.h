// Runs Debian's UEFIExtract (uefitool-cli) on an image and reads back what it found: its
// messages, its report and the info.txt of every item of its dump.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace packaging {

// One item of the dump: its info.txt as key/value pairs (a key may come more than once: "Type"
// is the item's kind, then its type byte; a "Parsed expression:" block is kept as its lines),
// and its folder.
struct DumpItem {
  std::filesystem::path folder;
  std::map<std::string, std::vector<std::string>> info;
  std::vector<std::string> expression;
  std::vector<uint8_t> header; // header.bin
  std::vector<uint8_t> body;   // body.bin

  // The first value of `key`, or "" when info.txt has no such line.
  std::string Get(const std::string& key) const;
  // Every value of `key`, in file order.
  std::vector<std::string> All(const std::string& key) const;
};

struct Extraction {
  int exitStatus = -1;
  std::vector<std::string> messages; // what UEFIExtract printed, one line each
  std::string report;                // the report file
  std::vector<DumpItem> items;       // every item of the dump, in folder order

  // Dump items whose info.txt has `key` equal to `value`.
  std::vector<const DumpItem*> Where(const std::string& key, const std::string& value) const;
  // The child items of `parent`, in the order UEFIExtract numbered them.
  std::vector<const DumpItem*> ChildrenOf(const DumpItem& parent) const;
};

// Copies `image` into a fresh folder, runs `UEFIExtract <copy> <mode>` there ("all" gives the
// report and the dump, "report" only the report), reads what it wrote and removes the folder.
Extraction RunUefiExtract(const std::filesystem::path& image, const std::string& mode);

// Writes `bytes` to a fresh file and runs UEFIExtract on it.
Extraction RunUefiExtractOn(const std::vector<uint8_t>& bytes, const std::string& mode);

// A number as UEFIExtract prints it ("10000h (65536)", "FFDFFF60h"), or nullopt.
std::optional<uint64_t> Number(const std::string& text);

std::vector<uint8_t> ReadBytes(const std::filesystem::path& path);

} // namespace packaging
