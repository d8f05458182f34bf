/*
 * Parses a module's .inf description line by line into a SourceInf, and splits the command-line
 * text that names a module. The current section decides how a line is read: dependency text is
 * joined, defines are stored by key, and GUID lines go to the list of their section. Lines of the
 * other known sections are skipped. Required defines are checked only after the last line, so
 * sections and defines may come in any order.
 */
#include "module_inf.h"

#include <fmt/core.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <string_view>

#include "error.h"
#include "files.h"
#include "guid_table.h"
#include "guidtext/guid_text.h"

namespace fwpack {
namespace {

// Carriage returns count as blanks, so a file with CRLF line ends parses the same as one with LF.
// The early return for blank text matters because `begin` would otherwise be npos and substr would
// throw.
std::string Trim(std::string_view s) {
  const size_t begin = s.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) {
    return {};
  }
  const size_t end = s.find_last_not_of(" \t\r");
  return std::string(s.substr(begin, end - begin + 1));
}

// "[Protocols.X64]" -> "Protocols".
std::string SectionName(const std::string& line) {
  std::string name = line.substr(1, line.size() - 2);
  return Trim(name.substr(0, name.find('.')));
}

// The sections a source description may hold: those packaging reads, and those that only the
// module's build reads. Anything else is a misspelt name whose lines would be dropped unseen.
constexpr std::string_view kKnownSections[] = {"Defines",   "Sources", "Packages", "LibraryClasses",
                                               "Protocols", "Ppis",    "Guids",    "Depex"};

// The comparison is case-sensitive, so [depex] is refused although [Depex] is accepted.
bool KnownSection(const std::string& name) {
  return std::find(std::begin(kKnownSections), std::end(kKnownSections), name) !=
         std::end(kKnownSections);
}

} // namespace

SourceInf ReadSourceInf(const std::filesystem::path& path) {
  // On some systems a stream opens a directory without complaint and fails only when read, so the
  // kind of file is checked first.
  RequireRegularFile(path);
  std::ifstream in(path);
  if (!in) {
    throw Error(fmt::format("cannot read {}", path.string()));
  }
  SourceInf inf;
  inf.path = path;
  std::string section;
  std::string fileGuid;
  std::string line;
  int number = 0;
  // The line each define was given on: a second value for one is refused, not taken silently.
  std::map<std::string, int> defined;
  while (std::getline(in, line)) {
    ++number;
    const std::string text = Trim(line);
    if (text.empty()) {
      continue;
    }
    if (text.front() == '[' && text.back() == ']') {
      section = SectionName(text);
      if (!KnownSection(section)) {
        throw Error(fmt::format("{}:{}: unknown section [{}]", path.string(), number, section));
      }
      continue;
    }
    // This section is handled before the general comment test because its comments are kept as
    // notes. For `TRUE # always`, the note is "always" and the expression gains "TRUE"; a line
    // that is only a comment adds a note and no expression.
    if (section == "Depex") {
      const size_t hash = text.find('#');
      if (hash != std::string::npos) {
        inf.depexNotes.push_back(Trim(text.substr(hash + 1)));
      }
      const std::string expression = Trim(text.substr(0, hash));
      if (!expression.empty()) {
        // Expression lines are joined with one space, so tokens on neighbouring lines do not run
        // together.
        inf.depex += (inf.depex.empty() ? "" : " ") + expression;
      }
      continue;
    }
    if (text.front() == '#') {
      continue;
    }
    if (section.empty()) {
      throw Error(fmt::format("{}:{}: a line before the first section", path.string(), number));
    }
    if (section == "Defines") {
      const size_t eq = text.find('=');
      if (eq == std::string::npos) {
        throw Error(fmt::format("{}:{}: expected NAME = value", path.string(), number));
      }
      const std::string key = Trim(text.substr(0, eq));
      const std::string value = Trim(text.substr(eq + 1));
      // emplace leaves an existing entry alone, so `first` still holds the earlier line number for
      // the message. Keys that are not stored below are checked for repeats too.
      if (const auto [first, added] = defined.emplace(key, number); !added) {
        throw Error(fmt::format("{}:{}: {} is given again (first on line {})", path.string(),
                                number, key, first->second));
      }
      if (key == "BASE_NAME") {
        inf.baseName = value;
      } else if (key == "FILE_GUID") {
        fileGuid = value;
      } else if (key == "MODULE_TYPE") {
        inf.moduleType = value;
      } else if (key == "VERSION_STRING") {
        inf.versionString = value;
      } else if (key == "ENTRY_POINT") {
        inf.entryPoint = value;
      }
    } else if (section == "Protocols" || section == "Ppis" || section == "Guids") {
      // With no "##", `notes` is npos and the name takes the whole line. `gBoardInfoPpiGuid ##
      // CONSUMES` gives that name and the usage "CONSUMES".
      const size_t notes = text.find("##");
      InfGuidUse use{Trim(text.substr(0, notes)),
                     notes == std::string::npos ? "" : Trim(text.substr(notes + 2))};
      if (FindGuid(use.name) == nullptr) {
        throw Error(fmt::format("{}:{}: {} is not a GUID this package declares", path.string(),
                                number, use.name));
      }
      auto& list = section == "Protocols" ? inf.protocols
                   : section == "Ppis"    ? inf.ppis
                                          : inf.guids;
      list.push_back(std::move(use));
    }
  }
  // The loop also ends at the normal end of file, which does not set the bad bit; without this
  // test a read error would pass for a shorter file.
  if (in.bad()) {
    throw Error(fmt::format("{}: read error after line {}", path.string(), number));
  }
  if (inf.baseName.empty() || fileGuid.empty() || inf.moduleType.empty() ||
      inf.versionString.empty()) {
    throw Error(fmt::format("{}: BASE_NAME, FILE_GUID, MODULE_TYPE and VERSION_STRING are required",
                            path.string()));
  }
  const std::optional<EFI_GUID> guid = guidtext::ParseRegistryString(fileGuid);
  if (!guid) {
    throw Error(fmt::format("{}: FILE_GUID \"{}\" is not a GUID", path.string(), fileGuid));
  }
  inf.fileGuid = *guid;
  return inf;
}

// Cuts at each bar and keeps empty fields, so "A|B|" has three fields, the last one empty. In
// "A|PEIM|x.inf" the bars are at 1 and 6, so the fields start at 0, 2 and 7. Only the number of
// fields is checked, not their content.
std::vector<std::string> ModuleSpecFields(const std::string& spec, size_t count, const char* form) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t bar = spec.find('|'); bar != std::string::npos; bar = spec.find('|', start)) {
    fields.push_back(spec.substr(start, bar - start));
    start = bar + 1;
  }
  fields.push_back(spec.substr(start));
  if (fields.size() != count) {
    throw Error(fmt::format("{}, not \"{}\"", form, spec));
  }
  return fields;
}

} // namespace fwpack
