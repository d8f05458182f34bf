// Board files: what a file says reaches the board model, and a file that is wrong is refused
// with the field and the problem named.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "board/setup_variable.h"
#include "protocols/lan_sleep.h"
#include "sim/base/arena.h"
#include "sim/base/names.h"
#include "sim/board/board_file.h"
#include "sim/board/json_reader.h"
#include "sim/cpu/cpu.h"

namespace sim {
namespace {

using json = nlohmann::json;

// Turns board files into boards and inspects the result: either the powered-on model's fields,
// ports, variables and protocols, or the text of the BoardFileError thrown instead. Tests that
// need a full board start from DefaultBoard, edit the parsed tree and hand it to Build, so an edit
// has to be made before that call to count. The nesting and syntax tests skip Build and give raw
// text to the reader, since a json tree cannot hold malformed text.
json DefaultBoard() {
  return json::parse(DefaultBoardJson());
}

// A board file as text, or as the document a program built (the fuzz targets' way).
std::unique_ptr<Board> Build(const json& file, bool from_document = false) {
  // The text route writes the tree out and parses it again, while the document route takes the
  // tree as it stands and powers the board on in a second step. Both pass the name test.json,
  // which refusals quote.
  return from_document ? BoardDescription::FromJson(file, "test.json")->PowerOn()
                       : MakeBoardFromJson(file.dump(), "test.json");
}

TEST(BoardFileTest, KnobsReachTheModel) {
  json file = DefaultBoard();
  file["ec"]["dead"] = true;
  // Assigning to index 1 replaces the second battery's whole entry, so nothing the default file
  // said about that battery is left.
  file["ec"]["batteries"][1] = {{"present", true}, {"identification", "CP123456-78"}};
  file["keyboard_controller"] = {{"stuck", true}, {"input_delay_us", 7}};
  file["pm_timer"] = {{"start", "0xFFFFF0"}, {"extended", true}};
  file["board_data"]["BoardCodeWord"] = "0x1234";
  // The outer braces make a list with one object in it. The two-byte value is stored low byte
  // first, so 0xBEEF at 0x200 puts 0xEF at 0x200 and 0xBE at 0x201.
  file["board_data"]["area2"] = {{{"offset", "0x200"}, {"width", 2}, {"value", "0xBEEF"}}};
  file["variables"].push_back({{"name", "System"}, {"size", 4000}});
  // Custom is no setup channel, so it must bring its own GUID. The file writes it in braces and
  // the lookup below without them; both name the same variable.
  file["variables"].push_back(
      {{"name", "Custom"}, {"guid", "{01234567-89AB-CDEF-0123-456789ABCDEF}"}, {"text", "x"}});
  file["missing"] = {"BOARD_SIGNAL_PROTOCOL", "BOARD_INFO_PPI"};
  // Entry 1 of this list is the port at function 3, and the model's root_ports is indexed by
  // function, hence root_ports[3] below. Here a negative number is taken, unlike in ec.revision.
  file["pci"]["root_ports"][1]["root_pme_reasserts"] = -1;
  // Absent by this knob is not the same as left out of the file: the board still has a lan object,
  // with present false, where a file without the section leaves the pointer null.
  file["lan"]["present"] = false;
  file["board_index"] = 6;

  for (const bool from_document : {false, true}) {
    SCOPED_TRACE(from_document ? "from a document" : "from text");
    std::unique_ptr<Board> board = Build(file, from_document);
    Board& b = *board;
    EXPECT_FALSE(b.ec->responding);
    EXPECT_TRUE(b.ec->batteries[1].present);
    EXPECT_EQ(b.ec->batteries[1].identification, "CP123456-78");
    EXPECT_TRUE(b.kbc->stuck);
    EXPECT_EQ(b.kbc->input_delay_ns, 7'000u);
    EXPECT_EQ(b.hw.pm_timer.Count(), 0xFFFFF0u) << "the start count, not cut to 24 bits";
    EXPECT_EQ(b.BoardDataArea(1)[6], 0x34);
    EXPECT_EQ(b.BoardDataArea(1)[7], 0x12);
    EXPECT_EQ(b.BoardDataArea(2)[0x200], 0xEF);
    EXPECT_EQ(b.BoardDataArea(2)[0x201], 0xBE);
    const Variable* system = b.core.Variables().Find(u"System", SYSTEM_VARIABLE_GUID);
    ASSERT_NE(system, nullptr) << "a setup channel's GUID is implied by its name";
    EXPECT_EQ(system->data.size(), 4000u);
    const auto custom_guid = GuidByName("01234567-89AB-CDEF-0123-456789ABCDEF");
    ASSERT_TRUE(custom_guid.has_value());
    const Variable* custom = b.core.Variables().Find(u"Custom", *custom_guid);
    ASSERT_NE(custom, nullptr);
    EXPECT_EQ(custom->data, (std::vector<uint8_t>{'x', 0}));
    EXPECT_EQ(b.core.Find(BOARD_SIGNAL_PROTOCOL_GUID), nullptr);
    EXPECT_NE(b.core.Find(BOARD_DATA_PROTOCOL_GUID), nullptr);
    EXPECT_EQ(b.core.FindPpi(BOARD_INFO_PPI_GUID), nullptr);
    EXPECT_EQ(b.root_ports[3]->root_pme_reasserts, -1);
    EXPECT_FALSE(b.lan->present);
    EXPECT_EQ(b.BoardInfo()->BoardIndex, 6u);
  }
}

TEST(BoardFileTest, SectionsLeftOutAreDevicesTheBoardDoesNotHave) {
  const json file = {{"name", "bare"},
                     {"pci", {{"root_ports", {{{"function", 3}, {"device_id", 1}, {"bus", 2}}}}}}};
  std::unique_ptr<Board> board = Build(file);
  EXPECT_EQ(board->name, "bare");
  EXPECT_EQ(board->ec, nullptr);
  EXPECT_EQ(board->lan, nullptr);
  EXPECT_EQ(board->kbc, nullptr);
  EXPECT_EQ(board->hw.ports.Read(0x66, 1, AccessPath::kDirect), 0xFFu) << "no EC answers";
  EXPECT_EQ(board->core.Variables().All().size(), 0u);
  EXPECT_EQ(board->root_ports[3]->SecondaryBus(), 2);
}

struct Refusal {
  const char* what;
  std::function<void(json&)> change;
  std::vector<const char*> message; // fragments the message must hold
};

TEST(BoardFileTest, RefusesAWrongFileNamingTheFieldAndTheProblem) {
  // The edits lean on what the default file holds. Its first variable has 301 bytes, offsets 0 to
  // 300, so offset 301 is the first one outside. Its first root port is at function 0, so giving
  // entry 1 function 0 puts two at 0:28.0. A marker is a single byte, so 0x1F0, which is 496,
  // exceeds 0xFF.
  const Refusal cases[] = {
      {"misspelt knob",
       [](json& f) { f["ec"]["revison"] = 3; },
       {"test.json", "ec.revison", "unknown field"}},
      {"value too wide",
       [](json& f) { f["ec"]["batteries"][1]["marker"] = "0x1F0"; },
       {"ec.batteries[1].marker", "0x1F0 is out of range (at most 0xFF)"}},
      {"not a number",
       [](json& f) { f["board_index"] = "three"; },
       {"board_index", "\"three\" is not a number"}},
      {"wrong type",
       [](json& f) { f["keyboard_controller"]["stuck"] = "yes"; },
       {"keyboard_controller.stuck", "expected true or false"}},
      {"negative", [](json& f) { f["ec"]["revision"] = -3; }, {"ec.revision", "negative"}},
      {"function past 7",
       [](json& f) { f["pci"]["root_ports"][0]["function"] = 8; },
       {"pci.root_ports[0].function", "out of range"}},
      {"two ports in one place",
       [](json& f) { f["pci"]["root_ports"][1]["function"] = 0; },
       {"pci.root_ports[1].function", "0:28.0 is already taken"}},
      {"device behind no port",
       [](json& f) { f["lan"]["root_port"] = 5; },
       {"lan.root_port", "there is no root port 0:28.5"}},
      {"secondary bus 0",
       [](json& f) { f["pci"]["root_ports"][2]["bus"] = 0; },
       {"pci.root_ports[2].bus", "bus 0"}},
      {"misaligned register",
       [](json& f) { f["pci"]["root_ports"][1]["config"][0]["offset"] = "0x1D"; },
       {"pci.root_ports[1].config[0].offset", "cannot start at 0x1D"}},
      {"odd width",
       [](json& f) { f["pci"]["root_ports"][1]["config"][0]["width"] = 3; },
       {"config[0].width", "1, 2 or 4"}},
      {"I/O block off its boundary",
       [](json& f) { f["lan"]["io_base"] = "0x2010"; },
       {"lan.io_base", "256-byte boundary"}},
      {"byte past a variable",
       [](json& f) { f["variables"][0]["bytes"][0]["offset"] = 301; },
       {"variables[0].bytes[0].offset", "past the variable's 301 bytes"}},
      {"unknown channel without GUID",
       [](json& f) {
         // The default file has two variables, so an appended one is variables[2] in the message.
         f["variables"].push_back({{"name", "Custom"}, {"size", 1}});
       },
       {"variables[2]", "\"Custom\" is not a setup channel"}},
      {"bad GUID",
       [](json& f) {
         f["variables"].push_back({{"name", "Custom"}, {"guid", "1234"}, {"size", 1}});
       },
       {"variables[2].guid", "neither a known GUID name nor a GUID"}},
      {"variable twice",
       [](json& f) { f["variables"].push_back(f["variables"][1]); },
       {"variables[2].name", "\"PlatformLang\" is given twice"}},
      {"unknown protocol",
       [](json& f) {
         f["missing"] = {"BOARD_DATA_PROTOCOL", "BOARD_FOO"};
       },
       {"missing[1]", "\"BOARD_FOO\" is not a board protocol or PPI"}},
      {"third battery",
       [](json& f) {
         f["ec"]["batteries"].push_back({{"present", false}});
       },
       {"ec.batteries", "batteries 1 and 2 only"}},
      {"required field",
       [](json& f) { f["pci"]["host_bridge"].erase("device_id"); },
       {"pci.host_bridge", "\"device_id\" is missing"}},
      {"list expected",
       [](json& f) {
         f["byte_store"] = {{"item", 2}};
       },
       {"byte_store", "expected a list"}},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    json file = DefaultBoard();
    c.change(file);
    try {
      // Getting past this call means the file was accepted. An exception of another type is not
      // caught below and fails the test too.
      Build(file);
      ADD_FAILURE() << "accepted";
    } catch (const BoardFileError& e) {
      for (const char* fragment : c.message) {
        EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos)
            << "message: " << e.what() << "\nlacks: " << fragment;
      }
    }
  }
}

// The simulator keeps its own memory at fixed addresses on every board: a device window there is
// refused, naming the field and the range it hits; right next to each range it is taken.
TEST(BoardFileTest, RefusesAWindowOverTheSimulatorsFixedMemory) {
  constexpr uint64_t kBlock = ChipsetConfigBlock::kSize;
  // The bases are worked out so that a window just touches or just clears its range: one at
  // Arena::kBase - kBlock has its last byte at Arena::kBase - 1 and is taken, while one at
  // Arena::kBase + Arena::kSize - kBlock ends on the arena's last byte and is refused.
  const struct {
    const char* what;
    uint64_t base;
    const char* range; // the fixed range named, or nullptr when the window is taken
  } cases[] = {
      {"the arena's first block", Arena::kBase, "the simulator's arena at 0x40000000-"},
      {"the arena's last block", Arena::kBase + Arena::kSize - kBlock, "the simulator's arena"},
      {"just below the arena", Arena::kBase - kBlock, nullptr},
      {"just above the arena", Arena::kBase + Arena::kSize, nullptr},
      {"the first stack", Cpu::kStackRegion, "the CPU stack region at 0x70000000-"},
      {"the end of the stack region",
       Cpu::kStackRegion + Cpu::kMaxDepth * Cpu::kStackStride - kBlock, "the CPU stack region"},
      {"the thunk page", Cpu::kThunkBase, "the thunk page at 0x7F000000-"},
      {"the sentinels after the thunks", Cpu::kSentinelBase, "the thunk page"},
      {"just below the thunk page", Cpu::kThunkBase - kBlock, nullptr},
      {"the flash", FirmwareCore::kFlashBase, "the flash at 0xFFE00000-0xFFFFFFFF"},
      {"the top of 4 GiB", (uint64_t{1} << 32) - kBlock, "the flash"},
      {"just below the flash", FirmwareCore::kFlashBase - kBlock, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json file = DefaultBoard();
    file["chipset_config"]["base"] = fmt::format("0x{:X}", c.base);
    if (c.range == nullptr) {
      std::unique_ptr<Board> board = Build(file);
      EXPECT_TRUE(board->hw.mmio.Holds(c.base, kBlock)) << "the window is where the file says";
      continue;
    }
    try {
      Build(file);
      ADD_FAILURE() << "accepted";
    } catch (const BoardFileError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(fmt::format("chipset_config.base: the window 0x{:X}-", c.base)),
                std::string::npos)
          << message;
      EXPECT_NE(message.find(c.range), std::string::npos) << message;
    }
  }
}

// The depth a board file nests to is measured on its text before it is parsed: brackets inside
// strings, escaped quotes included, do not count.
TEST(BoardFileTest, NestingIsMeasuredOutsideStrings) {
  // The result is the deepest point, not the number of brackets: [[]][[[]]] goes to 2, back to 0,
  // then to 3. In the case with two backslashes the first escapes the second, so the next quote
  // ends the string and the brackets after it count; taking that quote as escaped would give 1
  // instead of 3.
  const std::pair<const char*, size_t> cases[] = {
      {"", 0},
      {"{}", 1},
      {R"({"a": [1, {"b": []}]})", 4},
      {R"({"a": "[[[{{{"})", 1},
      {R"({"a": "\"[[[", "b": [[]]})", 3},
      {R"({"a": "\\", "b": [[]]})", 3},
      {"[[]][[[]]]", 3},
  };
  for (const auto& [text, depth] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(boardfile::NestingDepth(text), depth);
  }
  // The limit: 32 levels are read, 33 refused.
  auto nested = [](size_t levels) {
    // The object's brace is one level and the square brackets are the other levels - 1, so
    // nested(32) has 31 of them. levels must be at least 1, as 0 would wrap the unsigned count.
    return "{\"name\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // Parse has to accept this although name is a list here, so the outcome depends on the depth and
  // not on the field's type.
  EXPECT_NO_THROW(BoardDescription::Parse(nested(32), "test.json"));
  EXPECT_THROW(BoardDescription::Parse(nested(33), "test.json"), BoardFileError);
}

TEST(BoardFileTest, MalformedJsonIsRefusedWithItsPlace) {
  try {
    // The doubled comma after 3 sits on the third line of this text, which is where the line
    // number in the message has to point.
    MakeBoardFromJson("{\n  \"name\": \"x\",\n  \"ec\": { \"revision\": 3,, }\n}\n", "bad.json");
    ADD_FAILURE() << "accepted";
  } catch (const BoardFileError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("bad.json: not valid JSON"), std::string::npos) << message;
    EXPECT_NE(message.find("line 3"), std::string::npos) << message;
  }
}

} // namespace
} // namespace sim
