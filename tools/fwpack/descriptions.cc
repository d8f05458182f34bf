/*
 * Writes the text files that describe the packed modules: an as-built .inf for one module and a
 * single .dec for all of them. AsBuiltInf combines the source description in m.inf, the addresses
 * in the packed file and the compiled dependency program, choosing most wording by whether the
 * module is a PEIM. PackageDeclaration first collects the GUID names the modules mention, then
 * prints the matching entries of the GUID table. Both build a string and return it; writing it to
 * disk is left to the caller.
 */
#include "descriptions.h"

#include <fmt/core.h>

#include <set>

#include "guid_table.h"
#include "guidtext/guid_text.h"
#include "pi/pi_layout.h"

namespace fwpack {
using namespace pi; // the on-flash layouts
namespace {

// The package's own GUID, fixed for this package.
constexpr EFI_GUID kPackageGuid = {
    0x3332511E, 0x746F, 0x40C9, {0xBB, 0xA7, 0x83, 0x0E, 0x0C, 0x7A, 0xBB, 0x6C}};

// A PEIM is described as 32-bit code and every other kind as X64. The result also ends up in the
// section headings, such as [Binaries.IA32].
const char* ArchOf(const Module& m) {
  return m.kind == ModuleKind::Peim ? "IA32" : "X64";
}

// Pads the key to 31 columns so the equals signs line up; a longer key is not cut but pushes its
// sign to the right.
std::string Padded(const std::string& key) {
  return fmt::format("  {:<31}= ", key);
}

void AppendUses(std::string& out, const char* section, const char* arch,
                const std::vector<InfGuidUse>& uses) {
  // No heading is written for an empty list, so the .inf has no empty use sections.
  if (uses.empty()) {
    return;
  }
  out += fmt::format("\n[{}.{}]\n", section, arch);
  for (const InfGuidUse& use : uses) {
    // A use without a usage note gets just its name, with no trailing "##".
    out += use.usage.empty() ? fmt::format("  {}\n", use.name)
                             : fmt::format("  {:<32} ## {}\n", use.name, use.usage);
  }
}

} // namespace

// The .inf lists its binaries under the names these three functions give, so the delivered files
// must carry the same names.
std::string ImageFileName(const Module& m) {
  return m.name + (m.kind == ModuleKind::Peim ? ".te" : ".efi");
}
std::string DepexFileName(const Module& m) {
  return m.name + ".depex";
}
std::string FfsFileName(const Module& m) {
  return m.name + ".ffs";
}

std::string AsBuiltInf(const Module& m, const ModuleFile& file, uint64_t fileAddress) {
  const bool pei = m.kind == ModuleKind::Peim;
  const char* arch = ArchOf(m);
  std::string out;
  // Only the file name of the source description is quoted, so the text does not depend on the
  // directory the build runs in.
  out += fmt::format("## @file\n#  As-built description of {}, written by fwpack from {}.\n",
                     m.name, m.inf.path.filename().string());
  out += fmt::format("#  Delivered as FFS file {} (type {:#04x}, {}) with a {} dependency\n"
                     "#  section, the {} image section, a user-interface and a version section.\n",
                     FfsFileName(m), pei ? kFileTypePeim : kFileTypeDriver,
                     pei ? "EFI_FV_FILETYPE_PEIM" : "EFI_FV_FILETYPE_DRIVER", pei ? "PEI" : "DXE",
                     pei ? "TE" : "PE32");
  if (m.kind == ModuleKind::SmmDriver) {
    out += "#  Framework SMM driver: the DXE dispatcher loads it as an ordinary driver, and that\n"
           "#  run registers the same image with the SMM core, which starts it again in SMRAM.\n";
  }
  // Only a PEIM gets this note, as it runs from flash at the address it was linked for. Its image
  // base and header address differ, so both are printed along with the start of the file.
  if (pei) {
    out += fmt::format("#  Executes in place: the TE image is rebased to ImageBase {:#x} for its "
                       "header at\n#  {:#x} (file at {:#x}); placed anywhere else it must be "
                       "rebased again.\n",
                       file.teImageBase, file.imageAddress, fileAddress);
  }
  out += "##\n\n[Defines]\n";
  out += Padded("INF_VERSION") + "0x00010017\n";
  out += Padded("BASE_NAME") + m.name + "\n";
  out += Padded("FILE_GUID") + guidtext::RegistryString(m.inf.fileGuid) + "\n";
  out += Padded("MODULE_TYPE") + m.inf.moduleType + "\n";
  out += Padded("VERSION_STRING") + m.inf.versionString + "\n";
  // The line is left out when the source names no entry point, rather than written with an empty
  // value.
  if (!m.inf.entryPoint.empty()) {
    out += Padded("ENTRY_POINT") + m.inf.entryPoint + "\n";
  }
  out += fmt::format("\n[Packages.{}]\n  {}.dec\n", arch, kPackageName);
  out += fmt::format("\n[Binaries.{}]\n", arch);
  out += fmt::format("  {}|{}\n", pei ? "TE" : "PE32", ImageFileName(m));
  out += fmt::format("  {}|{}\n", pei ? "PEI_DEPEX" : "DXE_DEPEX", DepexFileName(m));
  out += fmt::format("  BIN|{}\n", FfsFileName(m));
  AppendUses(out, "Protocols", arch, m.inf.protocols);
  AppendUses(out, "Ppis", arch, m.inf.ppis);
  AppendUses(out, "Guids", arch, m.inf.guids);

  // An as-built description carries the dependency expression as its binary (listed above); the
  // expression it was compiled from, and why, are kept here as comments.
  out += fmt::format("\n# Dependency expression ({}), from the source description:\n#  {}\n",
                     DepexFileName(m), m.inf.depex);
  for (const std::string& note : m.inf.depexNotes) {
    out += fmt::format("#    {}\n", note);
  }
  out += "# Compiled:\n";
  // The listing comes from the compiled bytes, not from the expression text above it, so the two
  // can be compared: "gA AND gB" is followed by two PUSH lines, AND and END.
  for (const std::string& line : DescribeDepex(m.depex)) {
    out += fmt::format("#  {}\n", line);
  }
  return out;
}

// Works in two passes, collecting names and then printing, so a GUID used by several modules is
// declared once.
std::string PackageDeclaration(const std::vector<Module>& modules) {
  std::set<std::string_view> named;
  for (const Module& m : modules) {
    for (const auto* uses : {&m.inf.protocols, &m.inf.ppis, &m.inf.guids}) {
      for (const InfGuidUse& use : *uses) {
        // The name stored is the one from the GUID table, which is also what the second pass looks
        // up.
        named.insert(FindGuid(use.name)->name);
      }
    }
    // Adds the GUIDs a module waits for, since its dependency expression may name one that its use
    // lists do not.
    for (const std::string& name : m.depex.names) {
      named.insert(FindGuid(name)->name);
    }
  }

  std::string out;
  out += "## @file\n#  Declarations of the GUIDs of every protocol, PPI and HOB that the platform "
         "modules\n#  produce and consume, written by fwpack from the modules' own "
         "definitions.\n##\n\n[Defines]\n";
  out += Padded("DEC_SPECIFICATION") + "0x00010017\n";
  out += Padded("PACKAGE_NAME") + kPackageName + "\n";
  out += Padded("PACKAGE_GUID") + guidtext::RegistryString(kPackageGuid) + "\n";
  out += Padded("PACKAGE_VERSION") + "1.0\n";
  const std::pair<GuidKind, const char*> sections[] = {
      {GuidKind::Guid, "Guids"}, {GuidKind::Protocol, "Protocols"}, {GuidKind::Ppi, "Ppis"}};
  for (const auto& [kind, title] : sections) {
    out += fmt::format("\n[{}]\n", title);
    // Going through the table rather than the set gives entries in table order, whatever the order
    // of the modules. A heading is printed even if no entry follows it.
    for (const NamedGuid& g : KnownGuids()) {
      if (g.kind == kind && named.contains(g.name)) {
        out +=
            fmt::format("  ## {}\n  {} = {}\n", g.description, g.name, GuidToCInitializer(g.value));
      }
    }
  }
  return out;
}

} // namespace fwpack
