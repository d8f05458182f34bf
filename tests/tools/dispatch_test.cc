// Dispatch by dependency expression and the causes the account gives for a failure, on both
// back-ends: what starts, in which pass, what a module that never starts still waits for and
// why, and what a failed entry or call is blamed on.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "account.h"
#include "events.h"
#include "pi/firmware_volume.h"
#include "pi/pi_layout.h"
#include "run.h"
#include "sim/board/board_file.h"
#include "sim/firmware/dispatch.h"

namespace boardsim {
namespace {

using json = nlohmann::json;
constexpr sim::Backend kBackends[] = {sim::Backend::kHost, sim::Backend::kReal};

Account RunOn(const json& file, sim::Backend backend, const std::string& script = "",
              sim::DispatchMode mode = sim::DispatchMode::kByDependency) {
  std::unique_ptr<sim::Board> board = sim::MakeBoardFromJson(file.dump(), "test.json");
  if (backend == sim::Backend::kReal) {
    board->core.UseRealImages(PLATFORM_FIRMWARE_DIR);
  }
  return Simulate(*board, ParseEvents(script, "test"), {.dispatch = mode});
}

json DefaultBoard() {
  return json::parse(sim::DefaultBoardJson());
}

json Missing(std::vector<std::string> names) {
  json file = DefaultBoard();
  file["missing"] = names;
  return file;
}

const Section* SectionOf(const Account& account, const std::string& title) {
  for (const Section& s : account.sections) {
    if (s.title == title) {
      return &s;
    }
  }
  return nullptr;
}

bool HasNote(const Section& s, const std::string& fragment) {
  return std::any_of(s.notes.begin(), s.notes.end(), [&](const std::string& note) {
    return note.find(fragment) != std::string::npos;
  });
}

std::string Notes(const Section& s) {
  return fmt::format("{}", fmt::join(s.notes, "\n"));
}

// ---- Dependency expressions.

std::vector<uint8_t> Push(const EFI_GUID& guid) {
  std::vector<uint8_t> p = {pi::kDepexPush};
  const auto* bytes = reinterpret_cast<const uint8_t*>(&guid);
  p.insert(p.end(), bytes, bytes + sizeof(guid));
  return p;
}

std::vector<uint8_t> Program(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> program;
  for (const auto& part : parts) {
    program.insert(program.end(), part.begin(), part.end());
  }
  return program;
}

TEST(DependencyExpressionTest, EvaluatesAsADispatcherDoesAndRefusesWhatItCannotRun) {
  constexpr EFI_GUID kHere = {0x11111111, 0, 0, {1}};
  constexpr EFI_GUID kGone = {0x22222222, 0, 0, {2}};
  auto installed = [&](const EFI_GUID& g) { return GuidEquals(g, kHere); };
  const std::vector<uint8_t> end = {pi::kDepexEnd};
  struct Case {
    const char* what;
    std::vector<uint8_t> program;
    bool pei;
    bool value;
    const char* error; // a fragment, or nullptr
    size_t absent;
  };
  const Case cases[] = {
      {"PUSH installed", Program({Push(kHere), end}), false, true, nullptr, 0},
      {"PUSH absent", Program({Push(kGone), end}), false, false, nullptr, 1},
      {"AND", Program({Push(kHere), Push(kGone), {pi::kDepexAnd}, end}), false, false, nullptr, 1},
      {"OR", Program({Push(kHere), Push(kGone), {pi::kDepexOr}, end}), true, true, nullptr, 1},
      {"NOT", Program({Push(kGone), {pi::kDepexNot}, end}), false, true, nullptr, 1},
      {"TRUE", {pi::kDepexTrue, pi::kDepexEnd}, true, true, nullptr, 0},
      {"FALSE", {pi::kDepexFalse, pi::kDepexEnd}, false, false, nullptr, 0},
      {"BEFORE", Program({{pi::kDepexBefore}, Push(kHere), end}), false, false,
       "ordering against other drivers is not modelled", 0},
      {"SOR", Program({{pi::kDepexSor}, Push(kHere), end}), false, false, "SOR at byte 0", 0},
      {"AFTER in PEI", Program({{pi::kDepexAfter}}), true, false,
       "a PEI dependency expression has no AFTER", 0},
      {"AND short of operands", Program({Push(kHere), {pi::kDepexAnd}, end}), false, false,
       "fewer than two operands", 0},
      {"two values at END", Program({Push(kHere), Push(kHere), end}), false, false,
       "finds 2 values", 0},
      {"no END", Program({Push(kHere)}), false, false, "has no END", 0},
      {"PUSH cut short", {pi::kDepexPush, 1, 2, 3}, false, false, "cut short", 0},
      {"unknown opcode", {0x42, pi::kDepexEnd}, false, false, "unknown opcode 0x42", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const sim::DepexEvaluation e = sim::EvaluateDepex(c.program, c.pei, installed);
    EXPECT_EQ(e.value, c.value);
    if (c.error != nullptr) {
      EXPECT_NE(e.error.find(c.error), std::string::npos) << e.error;
    } else {
      EXPECT_EQ(e.error, "");
    }
    EXPECT_EQ(e.absent.size(), c.absent);
  }
}

// The dispatcher evaluates the bytes the volume's FFS files carry, module for module, in the
// volume's order.
TEST(DependencyExpressionTest, TheSimulatorsProgramsAreThoseInTheFirmwareVolume) {
  std::ifstream in(std::string(PLATFORM_FIRMWARE_DIR) + "/platform-modules.fv", std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  const pi::VolumeReadResult read = pi::ReadVolume(bytes);
  ASSERT_EQ(read.error, "");
  const auto modules = sim::PlatformModules();
  ASSERT_EQ(read.volume.files.size(), modules.size());
  for (size_t i = 0; i < modules.size(); ++i) {
    SCOPED_TRACE(modules[i].name);
    const pi::VolumeFile& file = read.volume.files[i];
    EXPECT_EQ(file.userInterface, modules[i].name);
    const pi::VolumeSection* depex = file.Section(
        modules[i].kind == sim::ImageKind::kPeim ? pi::kSectionPeiDepex : pi::kSectionDxeDepex);
    ASSERT_NE(depex, nullptr);
    EXPECT_TRUE(std::equal(depex->data.begin(), depex->data.end(), modules[i].depex.begin(),
                           modules[i].depex.end()));
  }
}

// A damaged volume is an error from the reader, never a read past the bytes it was given (the
// sanitizer watches each copy, cut to its own length): every file's and every section's size
// set to 0 and to the largest 24-bit size, and the volume cut short at lengths all through it.
TEST(DependencyExpressionTest, TheVolumeReaderRefusesADamagedVolumeWithinItsBytes) {
  std::ifstream in(std::string(PLATFORM_FIRMWARE_DIR) + "/platform-modules.fv", std::ios::binary);
  const std::vector<uint8_t> good((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  const pi::VolumeReadResult read = pi::ReadVolume(good);
  ASSERT_EQ(read.error, "");
  std::vector<size_t> size_fields; // the offsets of the 24-bit sizes
  for (const pi::VolumeFile& file : read.volume.files) {
    size_fields.push_back(file.offset + offsetof(pi::FfsFileHeader, Size));
    for (const pi::VolumeSection& section : file.sections) {
      size_fields.push_back(section.offset - sizeof(pi::CommonSectionHeader) +
                            offsetof(pi::CommonSectionHeader, Size));
    }
  }
  constexpr uint32_t kLargestSize24 = 0xFFFFFF;
  for (const size_t at : size_fields) {
    for (const uint32_t size : {uint32_t{0}, kLargestSize24}) {
      SCOPED_TRACE(fmt::format("size 0x{:X} at 0x{:X}", size, at));
      std::vector<uint8_t> bytes = good;
      for (size_t i = 0; i < 3; ++i) {
        bytes[at + i] = static_cast<uint8_t>(size >> (8 * i));
      }
      EXPECT_NE(pi::ReadVolume(bytes).error, "");
    }
  }
  constexpr size_t kCutStride = 61; // a prime, so that the cuts fall at every alignment
  for (size_t length = 0; length < good.size(); length += kCutStride) {
    SCOPED_TRACE(fmt::format("cut to 0x{:X} bytes", length));
    const std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<ptrdiff_t>(length));
    EXPECT_NE(pi::ReadVolume(cut).error, "");
  }
}

// ---- The dispatcher on boards.

TEST(DispatchTest, TheDefaultBoardStartsEveryModuleInVolumeOrderPassByPass) {
  const std::vector<std::tuple<std::string, std::string, unsigned>> expected = {
      {"BoardPpiPei", "PEI", 1},
      {"BatteryIdDxe", "DXE", 1},
      {"CardReaderDxe", "DXE", 1},
      {"DeviceFlagDxe", "DXE", 1},
      {"KbcSetupDxe", "DXE", 1},
      {"LanSleepSmm", "DXE", 1},
      // It waits for the ready protocol CardReaderDxe installs in the first pass.
      {"CardReaderSmm", "DXE", 2},
  };
  for (const sim::Backend backend : kBackends) {
    SCOPED_TRACE(sim::BackendName(backend));
    const Account account = RunOn(DefaultBoard(), backend);
    std::vector<std::tuple<std::string, std::string, unsigned>> order;
    for (const Dispatched& d : account.dispatched) {
      EXPECT_TRUE(d.expression_true) << d.module;
      order.emplace_back(d.module, d.phase, d.pass);
    }
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(account.not_dispatched.empty());
    // The sections follow the same order.
    std::vector<std::string> sections;
    for (const Section& s : account.sections) {
      if (s.phase != "Runtime") {
        sections.push_back(s.title);
      }
    }
    ASSERT_EQ(sections.size(), expected.size());
    for (size_t i = 0; i < sections.size(); ++i) {
      EXPECT_EQ(sections[i], std::get<0>(expected[i]));
    }
    const std::string text = RenderText(account, {});
    EXPECT_NE(text.find("  DXE  pass 1: BatteryIdDxe, CardReaderDxe, DeviceFlagDxe, KbcSetupDxe, "
                        "LanSleepSmm\n       pass 2: CardReaderSmm\n"),
              std::string::npos)
        << text.substr(0, 2000);
  }
}

TEST(DispatchTest, AModuleWhoseExpressionStaysFalseIsNotStartedAndTheAccountSaysWhy) {
  const char* const kBoardLacks = "the board does not provide it (\"missing\" in the board file)";
  struct Case {
    std::vector<std::string> missing;
    const char* module;
    const char* phase;
    std::vector<std::pair<std::string, std::string>> waits_for;
  };
  const Case cases[] = {
      {{"BOARD_SIGNAL_PROTOCOL"}, "LanSleepSmm", "DXE", {{"BOARD_SIGNAL_PROTOCOL", kBoardLacks}}},
      {{"BOARD_INFO_PPI"}, "BoardPpiPei", "PEI", {{"BOARD_INFO_PPI", kBoardLacks}}},
      // The ready protocol's producer waits too: the reason names it.
      {{"BOARD_QUERY_PROTOCOL"},
       "CardReaderSmm",
       "DXE",
       {{"CARD_READER_READY_PROTOCOL",
         "CardReaderDxe produces it, but was not dispatched either"}}},
      {{"EFI_SMM_BASE_PROTOCOL"}, "CardReaderSmm", "DXE", {{"EFI_SMM_BASE_PROTOCOL", kBoardLacks}}},
  };
  for (const sim::Backend backend : kBackends) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} without {} ({})", c.module, c.missing.front(),
                               sim::BackendName(backend)));
      const Account account = RunOn(Missing(c.missing), backend);
      EXPECT_EQ(SectionOf(account, c.module), nullptr) << "its entry must not run";
      const auto n = std::find_if(account.not_dispatched.begin(), account.not_dispatched.end(),
                                  [&](const NotDispatched& n) { return n.module == c.module; });
      ASSERT_NE(n, account.not_dispatched.end());
      EXPECT_EQ(n->phase, c.phase);
      EXPECT_EQ(n->error, "");
      std::vector<std::pair<std::string, std::string>> waits;
      for (const NotDispatched::Waiting& w : n->waits_for) {
        waits.emplace_back(w.name, w.reason);
      }
      EXPECT_EQ(waits, c.waits_for);

      // Both forms say it.
      const std::string text = RenderText(account, {});
      const size_t heading = text.find("\nNot dispatched\n");
      ASSERT_NE(heading, std::string::npos);
      EXPECT_NE(
          text.find(fmt::format("\n  {} ({}): its dependency expression stays false\n    "
                                "waits for {}: {}\n",
                                c.module, c.phase, c.waits_for[0].first, c.waits_for[0].second),
                    heading),
          std::string::npos)
          << text.substr(heading);
      const json doc = json::parse(RenderJson(account, {}));
      bool in_json = false;
      for (const json& j : doc["dispatch"]["not_dispatched"]) {
        if (j["module"] == c.module) {
          in_json = j["waits_for"][0]["name"] == c.waits_for[0].first &&
                    j["waits_for"][0]["reason"] == c.waits_for[0].second;
        }
      }
      EXPECT_TRUE(in_json) << doc["dispatch"].dump();
    }
  }
}

TEST(DispatchTest, DispatchAllStartsAModuleAnywayAndItsFailureIsBlamedOnTheCallItPassedOn) {
  for (const sim::Backend backend : kBackends) {
    SCOPED_TRACE(sim::BackendName(backend));
    const Account account =
        RunOn(Missing({"BOARD_SIGNAL_PROTOCOL"}), backend, "", sim::DispatchMode::kAll);
    EXPECT_TRUE(account.not_dispatched.empty());
    const Section* lan = SectionOf(account, "LanSleepSmm");
    ASSERT_NE(lan, nullptr);
    EXPECT_TRUE(HasNote(*lan, "started although its dependency expression is false: it waits "
                              "for BOARD_SIGNAL_PROTOCOL"))
        << Notes(*lan);
    EXPECT_TRUE(HasNote(*lan, "LanSleepSmm (SMRAM) returned EFI_NOT_FOUND; cause: the failed "
                              "call whose status it returned: LocateProtocol "
                              "(BOARD_SIGNAL_PROTOCOL) = EFI_NOT_FOUND"))
        << Notes(*lan);
  }
}

TEST(DispatchTest, AVolumeForSomeModulesCarriesWhatTheyWaitForAndNothingElse) {
  struct Case {
    std::vector<std::string> asked;
    std::vector<std::string> volume; // volume order
    std::string dispatch;            // the account's DXE lines
  };
  const Case cases[] = {
      // The card reader's SMM driver waits for the ready protocol of its DXE driver.
      {{"CardReaderSmm"},
       {"CardReaderDxe", "CardReaderSmm"},
       "  DXE  pass 1: CardReaderDxe\n       pass 2: CardReaderSmm\n"},
      {{"LanSleepSmm"}, {"LanSleepSmm"}, "  DXE  pass 1: LanSleepSmm\n"},
      {{"KbcSetupDxe", "BoardPpiPei"},
       {"BoardPpiPei", "KbcSetupDxe"},
       "  DXE  pass 1: KbcSetupDxe\n"},
      {{"BoardPpiPei"}, {"BoardPpiPei"}, "  DXE  nothing started\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sim::VolumeFor(c.asked), c.volume) << c.asked.front();
  }
  for (const sim::Backend backend : kBackends) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} ({})", c.asked.front(), sim::BackendName(backend)));
      std::unique_ptr<sim::Board> board = sim::MakeBoardFromJson(sim::DefaultBoardJson(), "");
      if (backend == sim::Backend::kReal) {
        board->core.UseRealImages(PLATFORM_FIRMWARE_DIR);
      }
      const Account account = Simulate(*board, {}, {.volume = c.volume});
      std::vector<std::string> started;
      for (const Dispatched& d : account.dispatched) {
        started.push_back(d.module);
      }
      EXPECT_EQ(started, c.volume);
      // The modules left out are neither missing images nor waiting ones.
      EXPECT_TRUE(account.not_built.empty());
      EXPECT_TRUE(account.not_dispatched.empty());
      const std::string text = RenderText(account, {});
      EXPECT_NE(text.find(fmt::format("  volume: {} only\n", fmt::join(c.volume, ", "))),
                std::string::npos)
          << text.substr(0, 3000);
      EXPECT_NE(text.find(c.dispatch), std::string::npos) << text.substr(0, 3000);
      EXPECT_EQ(json::parse(RenderJson(account, {}))["dispatch"]["volume"], json(c.volume));
    }
  }
}

// ---- Causes.

// An SMM driver's boot-time copy ends with an error by design once its SMRAM copy ran: the
// account says so and names no cause; the SMRAM copy's own entry is not so labelled.
TEST(FailureCauseTest, TheBootTimeCopysErrorIsLabelledAsDesigned) {
  for (const sim::Backend backend : kBackends) {
    SCOPED_TRACE(sim::BackendName(backend));
    const Account account = RunOn(DefaultBoard(), backend, "");
    const Section* s = SectionOf(account, "CardReaderSmm");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->entries.size(), 2u);
    EXPECT_EQ(s->entries[0].status, "EFI_ABORTED");
    EXPECT_TRUE(s->entries[0].expected_error);
    EXPECT_FALSE(s->entries[1].expected_error);
    EXPECT_FALSE(HasNote(*s, "returned EFI_ABORTED")) << Notes(*s);
    // LanSleepSmm's boot-time copy returns success: nothing to label.
    const Section* lan = SectionOf(account, "LanSleepSmm");
    ASSERT_NE(lan, nullptr);
    for (const EntryRun& e : lan->entries) {
      EXPECT_FALSE(e.expected_error) << e.image;
    }
    EXPECT_NE(RenderText(account, {}).find("entry CardReaderSmm returned EFI_ABORTED as designed"),
              std::string::npos);
  }
}

TEST(FailureCauseTest, AFailureIsBlamedOnWhatAFirmwareEngineerLooksAtFirst) {
  struct Case {
    const char* what;
    std::function<void(json&)> board;
    const char* script;
    const char* section;
    const char* note; // a fragment of one of the section's notes
  };
  const Case cases[] = {
      // A controller that never takes a byte: 3,334 status reads, not a protocol lookup.
      {"stuck keyboard controller", [](json& b) { b["keyboard_controller"]["stuck"] = true; }, "",
       "KbcSetupDxe",
       "KbcSetupDxe returned EFI_DEVICE_ERROR; cause: a device wait ended on its bound: port "
       "0x0064 (KBC_STATUS/COMMAND) read 3334 times in a row over 103323.000 us, always 0xFF"},
      // A dead EC: the battery query answers from the window, after the EC's waits gave up.
      {"dead EC", [](json& b) { b["ec"]["dead"] = true; }, "battery 0", "battery 0",
       "a device wait ended on its bound: port 0x0066 (EC_SC) read"},
      // A board with nothing on it: the SMRAM entry returns the status of the variable read.
      {"empty board", [](json& b) { b = json::object(); }, "", "LanSleepSmm",
       "LanSleepSmm (SMRAM) returned EFI_NOT_FOUND; cause: the failed call whose status it "
       "returned: SmmVariable.GetVariable (\"Setup\""},
      {"empty board, keyboard controller", [](json& b) { b = json::object(); }, "", "KbcSetupDxe",
       "cause: a device wait ended on its bound: port 0x0064"},
      // The card reader's root port switched off by the chipset, or not on the board at all:
      // the presence check's read of its identifiers is what the entry decided on.
      {"card reader port switched off",
       [](json& b) { b["chipset_config"]["function_disable"] = "0x00F60000"; }, "", "CardReaderDxe",
       "CardReaderDxe returned EFI_UNSUPPORTED; cause: 0:28.6 reads all ones: the chipset has "
       "switched that function off"},
      {"no card reader port",
       [](json& b) {
         b["pci"]["root_ports"].erase(2);
         b.erase("card_reader");
       },
       "", "CardReaderDxe",
       "CardReaderDxe returned EFI_UNSUPPORTED; cause: 0:28.6 reads all ones: no device answers "
       "there (the default board has root port 7 there, with the card reader behind it)"},
      // Restore refuses on what the entry found, with no access of its own.
      {"restore without a card reader",
       [](json& b) { b["chipset_config"]["function_disable"] = "0x00F60000"; }, "restore",
       "restore",
       "cause: Restore decided on what its entry found: the entry of CardReaderSmm (SMRAM) found "
       "0:28.6 reads all ones: the chipset has switched that function off"},
      // A dead EC's status port: the wait says the reads are all ones.
      {"no EC", [](json& b) { b.erase("ec"); }, "battery 0", "battery 0",
       "(port 0x0066 reads all ones: no device decodes it)"},
  };
  for (const sim::Backend backend : kBackends) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} ({})", c.what, sim::BackendName(backend)));
      json file = DefaultBoard();
      c.board(file);
      const Account account = RunOn(file, backend, c.script);
      const Section* s = SectionOf(account, c.section);
      ASSERT_NE(s, nullptr);
      EXPECT_TRUE(HasNote(*s, c.note)) << Notes(*s);
    }
  }
}

} // namespace
} // namespace boardsim
