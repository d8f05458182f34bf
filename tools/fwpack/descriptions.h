// What a platform build includes: one as-built module description per deliverable and the
// package declaration of every GUID the modules produce and consume.
#pragma once

#include <string>
#include <vector>

#include "volume.h"

namespace fwpack {

// Binary file names of a module inside its package folder.
std::string ImageFileName(const Module& module); // <Name>.efi, or <Name>.te for the PEI module
std::string DepexFileName(const Module& module); // <Name>.depex
std::string FfsFileName(const Module& module);   // <Name>.ffs

// The as-built .inf of `module`, packed as `file` at flash address `fileAddress`.
std::string AsBuiltInf(const Module& module, const ModuleFile& file, uint64_t fileAddress);

// The package declaration (.dec): every GUID that the modules' descriptions name.
std::string PackageDeclaration(const std::vector<Module>& modules);

inline constexpr const char* kPackageName = "PlatformModules";

} // namespace fwpack
