// The source module description (.inf) of a deliverable: what packaging takes from it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "uefi/base.h"

namespace fwpack {

struct InfGuidUse {
  std::string name;  // C name, e.g. gBoardDataProtocolGuid
  std::string usage; // the "## CONSUMES ..." note, without the leading "##"
};

struct SourceInf {
  std::filesystem::path path;
  std::string baseName;
  EFI_GUID fileGuid = {};
  std::string moduleType;
  std::string versionString;
  std::string entryPoint;
  std::vector<InfGuidUse> protocols;
  std::vector<InfGuidUse> ppis;
  std::vector<InfGuidUse> guids;
  std::string depex;                   // the [Depex] expression, comments removed
  std::vector<std::string> depexNotes; // the comment lines of the [Depex] section
};

// Reads `path`; throws Error when a required define is missing or a line cannot be read.
SourceInf ReadSourceInf(const std::filesystem::path& path);

// A module named on a command line, "Name|KIND|...": its fields at each '|', which must be
// `count`; throws Error starting with `form` ("--module wants Name|KIND|image|inf") otherwise.
std::vector<std::string> ModuleSpecFields(const std::string& spec, size_t count, const char* form);

} // namespace fwpack
