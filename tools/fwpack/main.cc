// fwpack: packs the firmware deliverables for a platform build. For each module it writes an FFS
// file (dependency, image, user-interface and version sections), its binaries and an as-built
// module description; it writes the package declaration of the GUIDs the modules use, and one
// firmware volume holding all the files at a stated flash address, with the PEI module's TE
// image rebased to execute in place there.
#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <filesystem>
#include <map>

#include "depex.h"
#include "descriptions.h"
#include "error.h"
#include "files.h"
#include "guid_table.h"
#include "guidtext/guid_text.h"
#include "volume.h"

namespace fs = std::filesystem;
using namespace fwpack;

namespace {

ModuleKind ParseKind(const std::string& kind) {
  static const std::map<std::string, ModuleKind> kKinds = {{"PEIM", ModuleKind::Peim},
                                                           {"DXE_DRIVER", ModuleKind::DxeDriver},
                                                           {"SMM_DRIVER", ModuleKind::SmmDriver}};
  const auto it = kKinds.find(kind);
  if (it == kKinds.end()) {
    throw Error(fmt::format("unknown module kind {}", kind));
  }
  return it->second;
}

// "Name|KIND|image|inf".
Module LoadModule(const std::string& argument) {
  const std::vector<std::string> fields =
      ModuleSpecFields(argument, 4, "--module wants Name|KIND|image|inf");
  std::vector<uint8_t> bytes = ReadBytes(fields[2]);
  pecoff::Image image;
  try {
    image = ParsePe(std::move(bytes));
  } catch (const Error& e) {
    throw Error(fmt::format("{}: {}", fields[2], e.what()));
  }
  return MakeModule(fields[0], ParseKind(fields[1]), ReadSourceInf(fields[3]), std::move(image));
}

std::string Layout(const VolumePlacement& placement, const std::vector<Module>& modules,
                   const Volume& volume) {
  std::string out = fmt::format(
      "Firmware volume at {:#010x}, {:#x} bytes ({} blocks of {:#x}), {:#x} bytes used\n\n",
      placement.base, placement.size, placement.size / placement.blockSize, placement.blockSize,
      volume.usedBytes);
  out += fmt::format("{:<14} {:<36} {:>8} {:>10} {:>8}\n", "module", "file GUID", "offset",
                     "address", "size");
  for (size_t i = 0; i < volume.modules.size(); ++i) {
    const PlacedModule& m = volume.modules[i];
    out += fmt::format("{:<14} {:<36} {:#8x} {:#010x} {:#8x}\n", m.name,
                       guidtext::RegistryString(modules[i].inf.fileGuid), m.offset,
                       placement.base + m.offset, m.file.bytes.size());
    if (m.file.teImageBase != 0) {
      out += fmt::format("  TE header at {:#010x}, ImageBase {:#010x}, entry point {:#010x}\n",
                         m.file.imageAddress, m.file.teImageBase,
                         m.file.teImageBase + m.file.teEntryPointRva);
    }
  }
  return out;
}

// The command-line parser gives an option that lacks its value the next argument, even another
// option ("--module --layout l.txt" would pack a module named "--layout" and lose the layout): a
// value that is an option's name is refused instead, naming the option left without a value.
const CLI::Validator kNotAnOption(
    [](const std::string& value) {
      return value.starts_with("--") ? fmt::format("{} is an option, not a value", value)
                                     : std::string();
    },
    "", "not an option");

} // namespace

int main(int argc, char** argv) {
  CLI::App app{"Packs the firmware modules as FFS files, a firmware volume and module "
               "descriptions"};
  VolumePlacement placement;
  std::string volumePath;
  std::string packageDir;
  std::string layoutPath;
  std::vector<std::string> moduleSpecs;
  app.add_option("--base", placement.base, "flash address of the volume")->required();
  app.add_option("--size", placement.size, "volume size in bytes")->required();
  app.add_option("--block-size", placement.blockSize, "flash block size in bytes")->required();
  app.add_option("--volume", volumePath, "firmware volume to write")
      ->required()
      ->check(kNotAnOption);
  app.add_option("--package-dir", packageDir,
                 "folder for the package declaration and one folder per module")
      ->required()
      ->check(kNotAnOption);
  app.add_option("--layout", layoutPath, "text listing of the volume's layout to write")
      ->check(kNotAnOption);
  app.add_option("--module", moduleSpecs, "Name|KIND|image|inf, in volume order (repeated)")
      ->required()
      ->check(kNotAnOption);
  CLI11_PARSE(app, argc, argv);

  try {
    std::vector<Module> modules;
    for (const std::string& m : moduleSpecs) {
      modules.push_back(LoadModule(m));
    }
    const Volume volume = BuildVolume(placement, modules);
    WriteBytes(volumePath, volume.bytes);

    const fs::path package(packageDir);
    for (size_t i = 0; i < modules.size(); ++i) {
      const Module& m = modules[i];
      const PlacedModule& placed = volume.modules[i];
      const fs::path dir = package / m.name;
      WriteBytes(dir / FfsFileName(m), placed.file.bytes);
      WriteBytes(dir / ImageFileName(m), placed.file.image);
      WriteBytes(dir / DepexFileName(m), m.depex.program);
      WriteText(dir / (m.name + ".inf"),
                AsBuiltInf(m, placed.file, placement.base + placed.offset));
    }
    WriteText(package / (std::string(kPackageName) + ".dec"), PackageDeclaration(modules));
    if (!layoutPath.empty()) {
      WriteText(layoutPath, Layout(placement, modules, volume));
    }
  } catch (const Error& e) {
    fmt::print(stderr, "fwpack: {}\n", e.what());
    return 1;
  }
  return 0;
}
