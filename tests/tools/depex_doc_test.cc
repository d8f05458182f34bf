// The board-file guide's table of what each module waits for agrees with the dependency
// expressions the firmware volume carries: a board author who leaves out a protocol the table does
// not name must not find the module missing from the run, nor the other way round.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "sim/base/names.h"
#include "sim/firmware/platform_modules.h"

namespace {

constexpr uint8_t kDepexPush = 0x02;
constexpr uint8_t kDepexAnd = 0x03;
constexpr uint8_t kDepexEnd = 0x08;

// The guide's table: module name -> the names in its "Waits for" cell.
std::map<std::string, std::set<std::string>> DocumentedWaits() {
  std::ifstream file(std::string(PLATFORM_DOCS_DIR) + "/board-file.md");
  std::stringstream text;
  text << file.rdbuf();
  const std::string doc = text.str();
  const size_t section = doc.find("## What each module waits for");
  EXPECT_NE(section, std::string::npos);
  const std::string rest = doc.substr(section, doc.find("\n## ", section + 1) - section);
  std::map<std::string, std::set<std::string>> waits;
  const std::regex row(R"(\n\| `(\w+)` \| ([^\n]*) \|)");
  const std::regex name(R"(`([A-Z0-9_]+)`)");
  for (std::sregex_iterator r(rest.begin(), rest.end(), row), end; r != end; ++r) {
    const std::string cell = (*r)[2];
    for (std::sregex_iterator n(cell.begin(), cell.end(), name); n != end; ++n) {
      waits[(*r)[1]].insert((*n)[1]);
    }
  }
  return waits;
}

TEST(DepexGuideTest, TheGuideNamesWhatEveryModuleWaitsFor) {
  const auto documented = DocumentedWaits();
  EXPECT_EQ(documented.size(), sim::PlatformModules().size());
  for (const sim::PlatformModule& module : sim::PlatformModules()) {
    SCOPED_TRACE(module.name);
    // The expressions are PUSHes joined by ANDs: the set of pushed GUIDs is what it waits for.
    std::set<std::string> pushed;
    const auto depex = module.depex;
    for (size_t i = 0; i < depex.size();) {
      if (depex[i] == kDepexPush && i + 1 + sizeof(EFI_GUID) <= depex.size()) {
        EFI_GUID guid;
        std::memcpy(&guid, &depex[i + 1], sizeof guid);
        pushed.insert(sim::GuidName(guid));
        i += 1 + sizeof(EFI_GUID);
      } else {
        EXPECT_TRUE(depex[i] == kDepexAnd || depex[i] == kDepexEnd)
            << "opcode " << int{depex[i]} << ": the guide's table describes ANDs only";
        ++i;
      }
    }
    const auto doc = documented.find(module.name);
    ASSERT_NE(doc, documented.end()) << "no row in the guide";
    EXPECT_EQ(doc->second, pushed);
  }
}

} // namespace
