// The deliverables as FFS files, and the firmware volume that holds them at a flash address.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "depex.h"
#include "module_inf.h"
#include "pecoff/pe_image.h"

namespace fwpack {

enum class ModuleKind { Peim, DxeDriver, SmmDriver };

struct Module {
  std::string name;
  ModuleKind kind;
  SourceInf inf;
  pecoff::Image image;
  Depex depex;
};

// Reads `bytes` as a PE32 or PE32+ image; throws Error saying why when it is not a well-formed
// one.
pecoff::Image ParsePe(std::vector<uint8_t> bytes);

// The MODULE_TYPE of a module description for a module of `kind`.
const char* ModuleType(ModuleKind kind);

// Checks the description's MODULE_TYPE and the image against its kind (machine, subsystem, an entry
// point inside a section and, for the PEI module, a power-of-two section alignment) and compiles
// its dependency expression; throws Error with the module's name in the message.
Module MakeModule(std::string name, ModuleKind kind, SourceInf inf, pecoff::Image image);

struct ModuleFile {
  std::vector<uint8_t> bytes;   // the whole FFS file
  uint32_t dataAlignment = 8;   // the alignment its data asks for in the volume
  std::vector<uint8_t> image;   // the image as carried: the PE32 file, or the rebased TE image
  uint64_t teImageBase = 0;     // TE only: the ImageBase it was rebased to
  uint32_t teEntryPointRva = 0; // TE only
  uint64_t imageAddress = 0;    // TE only: where the TE header lies in flash
};

// The module's FFS file for a file data start at flash address `dataAddress`. Only the TE
// image depends on it; the file's size and alignment do not.
ModuleFile BuildModuleFile(const Module& module, uint64_t dataAddress);

struct VolumePlacement {
  uint64_t base = 0;
  uint32_t size = 0;
  uint32_t blockSize = 0;
};

struct PlacedModule {
  std::string name;
  uint32_t offset = 0; // of the file header, from the volume's start
  ModuleFile file;
};

struct Volume {
  std::vector<uint8_t> bytes;
  std::vector<PlacedModule> modules;
  uint32_t usedBytes = 0; // up to the end of the last file
};

// Lays the modules out in the given order from the end of the volume header, each file 8-byte
// aligned and its data at the alignment it asks for (a pad file fills a gap), and fills the rest
// of the volume with erased bytes. Throws Error when the placement is not a 64 KiB aligned
// volume of whole blocks that holds its header and ends at or below 4 GiB, when two modules
// have the same file GUID, or when the files do not fit.
Volume BuildVolume(const VolumePlacement& placement, const std::vector<Module>& modules);

} // namespace fwpack
