// module_table: writes the simulator's table of the platform's modules, in volume order, from
// the same module descriptions and the same dependency compiler the packaging step uses, so the
// simulator's dispatcher evaluates the very programs the FFS files carry.
//
//   module_table <output.cc> Name|KIND|inf...
#include <fmt/core.h>

#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "depex.h"
#include "error.h"
#include "guid_table.h"
#include "module_inf.h"

using namespace fwpack;

namespace {

const char* ImageKindOf(const std::string& kind) {
  if (kind == "PEIM") {
    return "sim::ImageKind::kPeim";
  }
  if (kind == "DXE_DRIVER") {
    return "sim::ImageKind::kDxeDriver";
  }
  if (kind == "SMM_DRIVER") {
    return "sim::ImageKind::kSmmDriver";
  }
  throw Error(fmt::format("unknown module kind {}", kind));
}

// Starts a new indented line before each twelfth byte, so 14 bytes make a line of 12 and a line of
// 2. No bytes give an empty string.
std::string Bytes(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    out += fmt::format("{}0x{:02X},", i % 12 == 0 ? "\n    " : " ", bytes[i]);
  }
  return out;
}

// What a description says the module installs: its PRODUCES and SOMETIMES_PRODUCES protocols
// or PPIs.
std::vector<const NamedGuid*> Produces(const std::vector<InfGuidUse>& uses) {
  std::vector<const NamedGuid*> produced;
  for (const InfGuidUse& use : uses) {
    // The substring test also matches SOMETIMES_PRODUCES, which is why one search serves both
    // usages.
    if (use.usage.find("PRODUCES") == std::string::npos) {
      continue;
    }
    const NamedGuid* guid = FindGuid(use.name);
    if (guid == nullptr) {
      throw Error(fmt::format("{} is not in the GUID table", use.name));
    }
    produced.push_back(guid);
  }
  return produced;
}

std::string Guid(const NamedGuid& g) {
  return fmt::format("{{\"{}\", {}}}", g.name, GuidToCInitializer(g.value));
}

} // namespace

int main(int argc, char** argv) {
  // At least one module is required besides the output path. Wrong usage returns 2, and a failure
  // during the work returns 1.
  if (argc < 3) {
    fmt::print(stderr, "usage: module_table <output.cc> Name|KIND|inf...\n");
    return 2;
  }
  try {
    std::string modules;
    std::string data;
    for (int i = 2; i < argc; ++i) {
      const std::vector<std::string> f = ModuleSpecFields(argv[i], 3, "want Name|KIND|inf");
      // The name becomes part of the generated array names, such as kLanSleepSmmDepex, so it must
      // hold only identifier characters and differ from the other modules' names.
      const std::string& name = f[0];
      const SourceInf inf = ReadSourceInf(f[2]);
      // Only a PEIM uses the PEI phase and lists its PPIs; the other kinds use the DXE phase and
      // list protocols. An unknown kind takes the second path until ImageKindOf rejects it below.
      const bool pei = f[1] == "PEIM";
      const Depex depex = CompileDepex(inf.depex, pei ? DepexPhase::Pei : DepexPhase::Dxe);
      data += fmt::format("const uint8_t k{}Depex[] = {{{}\n}};\n", name, Bytes(depex.program));
      std::string produces;
      for (const NamedGuid* g : Produces(pei ? inf.ppis : inf.protocols)) {
        produces += fmt::format("\n    {},", Guid(*g));
      }
      // C++ has no zero-length arrays, so a module that produces nothing gets one dummy entry. The
      // span written below is then given length 0, which keeps readers from seeing that entry.
      data += fmt::format("const sim::NamedGuid k{}Produces[] = {{{}\n}};\n", name,
                          produces.empty() ? std::string("\n    {nullptr, {}},") : produces);
      modules += fmt::format("    {{\"{}\", {}, k{}Depex, std::span(k{}Produces, {})}},\n", name,
                             ImageKindOf(f[1]), name, name,
                             produces.empty() ? std::string("0")
                                              : std::string("std::size(k") + name + "Produces)");
    }
    // `data` and `modules` are passed as arguments, so their braces are copied as they are; only
    // braces in this format string need doubling.
    const std::string table = fmt::format(
        "// Written by module_table from the modules' descriptions at build time.\n"
        "#include <iterator>\n\n#include \"sim/firmware/platform_modules.h\"\n\nnamespace "
        "{{\n\n{}\n"
        "const sim::PlatformModule kModules[] = {{\n{}}};\n\n}} // namespace\n\n"
        "std::span<const sim::PlatformModule> sim::PlatformModules() {{\n"
        "  return kModules;\n}}\n",
        data, modules);
    // The output is opened only after the whole table is built, so a bad description leaves an
    // existing file untouched.
    std::ofstream out(argv[1], std::ios::binary);
    out << table;
    // Closing flushes the buffered text, so the test below also sees an error that appears only at
    // that point.
    out.close();
    if (!out) {
      throw std::runtime_error(fmt::format("cannot write {}", argv[1]));
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "module_table: {}\n", e.what());
    return 1;
  }
  return 0;
}
