// The S3 cycle as one event, and runtime events that meet the hardware as it is: on both
// back-ends, what the cycle lost and who changed each register last, from the default board,
// a board that loses the card reader's programming, and random starting states; events on a LAN
// controller the platform cannot reach.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "account.h"
#include "events.h"
#include "run.h"
#include "sim/board/board_file.h"
#include "support/module_fixture.h"

namespace boardsim {
namespace {

using json = nlohmann::json;
constexpr sim::Backend kBackends[] = {sim::Backend::kHost, sim::Backend::kReal};

Account RunOn(const json& file, sim::Backend backend, const std::string& script) {
  std::unique_ptr<sim::Board> board = sim::MakeBoardFromJson(file.dump(), "test.json");
  if (backend == sim::Backend::kReal) {
    board->core.UseRealImages(PLATFORM_FIRMWARE_DIR);
  }
  return Simulate(*board, ParseEvents(script, "test"), {});
}

json DefaultBoard() {
  return json::parse(sim::DefaultBoardJson());
}

const Section& Last(const Account& account) {
  return account.sections.back();
}

// The default board's card reader function 0, behind root port 0:28.6 on bus 3.
constexpr PciPlace kCardReaderFn0{3, 0, 0};

// The calls a whole S3 cycle makes into the modules, in order, on a board where both SMM drivers
// run: each returns, Restore with EFI_SUCCESS.
const std::vector<ModuleCall> kWholeCycleCalls = {
    {"PrepareForSleep(3)", sim::CallOutcome::End::kReturned, std::nullopt},
    {"Restore", sim::CallOutcome::End::kReturned, EFI_SUCCESS},
    {"ApplyPowerPolicy", sim::CallOutcome::End::kReturned, std::nullopt},
};

std::string Listing(const Section& s) {
  std::string out = s.what + "\n";
  for (const std::string& n : s.notes) {
    out += "- " + n + "\n";
  }
  for (const Change& c : s.changes) {
    out += fmt::format("{} {} {:#x} -> {:#x} (last: {})\n", c.device, c.reg, c.before.value_or(0),
                       c.after.value_or(0), c.by);
  }
  return out;
}

TEST(S3CycleTest, TheDefaultBoardLosesNothingAndWhatChangedIsTheSleepEntrysOwnDoing) {
  for (const sim::Backend backend : kBackends) {
    SCOPED_TRACE(sim::BackendName(backend));
    for (const char* script : {"s3", "lan-pme on\ns3"}) {
      SCOPED_TRACE(script);
      const Account account = RunOn(DefaultBoard(), backend, script);
      const Section& s3 = Last(account);
      ASSERT_EQ(s3.title, "s3");
      EXPECT_EQ(s3.result, "nothing lost") << Listing(s3);
      EXPECT_TRUE(s3.lost.empty());
      EXPECT_FALSE(s3.changes.empty()) << "the sleep entry leaves the LAN in D3hot";
      for (const Change& c : s3.changes) {
        EXPECT_TRUE(c.by == "PrepareForSleep(3)" || c.by == "ApplyPowerPolicy")
            << c.device << " " << c.reg << " last changed by " << c.by;
      }
      // The cycle really called the modules' handlers in the platform's order, and each
      // returned; the card reader's Restore with success.
      EXPECT_EQ(s3.module_calls, kWholeCycleCalls) << Listing(s3);
    }
  }
}

// A resume without the card reader's Restore leaves its registers at their power-on values; the
// next whole cycle's own Restore writes them back. That is a restore, not a loss: the cycle lost
// nothing, and the registers are listed as changed by Restore.
TEST(S3CycleTest, ACycleAfterAResumeWithoutRestoreLosesNothingItsRestoreGaveBack) {
  for (const sim::Backend backend : kBackends) {
    SCOPED_TRACE(sim::BackendName(backend));
    const Account account = RunOn(DefaultBoard(), backend, "resume\ns3");
    const Section& s3 = Last(account);
    ASSERT_EQ(s3.title, "s3");
    EXPECT_EQ(s3.result, "nothing lost") << Listing(s3);
    EXPECT_TRUE(s3.lost.empty()) << Listing(s3);
    const auto restored = std::find_if(s3.changes.begin(), s3.changes.end(), [](const Change& c) {
      return c.pci == kCardReaderFn0 && c.offset == sim::PciHeader::kSubsystemIds;
    });
    ASSERT_NE(restored, s3.changes.end()) << Listing(s3);
    EXPECT_EQ(restored->by, "Restore");
  }
}

// A board with nothing that loses power in S3 has no power-loss line in the account.
TEST(S3CycleTest, ABoardWithoutDevicesReportsNoPowerLoss) {
  for (const sim::Backend backend : kBackends) {
    SCOPED_TRACE(sim::BackendName(backend));
    const Account account = RunOn(json::object(), backend, "s3");
    const Section& s3 = Last(account);
    EXPECT_EQ(s3.result, "nothing lost") << Listing(s3);
    for (const std::string& note : s3.notes) {
      EXPECT_EQ(note.rfind("power loss", 0), std::string::npos) << Listing(s3);
    }
    EXPECT_EQ(RenderText(account, {}).find("power loss:"), std::string::npos);
  }
}

// Without the SMM core neither SMM driver starts: nothing records the card reader's programming
// or restores it, and the power loss takes it.
TEST(S3CycleTest, ABoardWithoutTheSmmCoreLosesTheCardReadersProgramming) {
  json file = DefaultBoard();
  file["missing"] = {"EFI_SMM_BASE_PROTOCOL"};
  for (const sim::Backend backend : kBackends) {
    SCOPED_TRACE(sim::BackendName(backend));
    const Account account = RunOn(file, backend, "s3");
    const Section& s3 = Last(account);
    EXPECT_EQ(s3.result, fmt::format("{} registers lost", s3.lost.size()));
    EXPECT_NE(std::find(s3.lost.begin(), s3.lost.end(),
                        "card reader fn0 [2C] SVID/SID (last: power loss)"),
              s3.lost.end())
        << Listing(s3);
    EXPECT_EQ(s3.lost.size(), s3.changes.size()) << "everything that differs was lost";
    const std::string text = RenderText(account, {});
    EXPECT_NE(text.find("    lost: card reader fn0 [2C] SVID/SID (last: power loss)\n"),
              std::string::npos);
    EXPECT_NE(
        text.find("card reader fn0 [2C] SVID/SID: 0x01011217 -> 0x00000000  (last: power loss)"),
        std::string::npos);
  }
}

// A controller whose write lock comes out of reset clear: the boot locks it, and Restore writes
// back the lock as it finds it after the power loss, clear. The check names the lost lock.
TEST(S3CycleTest, AControllerWhoseLockResetsClearLosesItsLock) {
  json file = DefaultBoard();
  file["card_reader"]["fn0"]["config"] = {{{"offset", "0xD0"}, {"value", "0x00000005"}}};
  for (const sim::Backend backend : kBackends) {
    SCOPED_TRACE(sim::BackendName(backend));
    const Account account = RunOn(file, backend, "s3");
    const Section& s3 = Last(account);
    EXPECT_EQ(s3.lost, std::vector<std::string>{"card reader fn0 [D0] LOCK (last: power loss)"})
        << Listing(s3);
    EXPECT_EQ(s3.result, "1 register lost");
  }
}

// From random starting states — the card reader's power-on registers, its write lock, whether
// it is switched off, the wake settings and the LAN's wake arming — a whole S3 cycle gives back
// everything the suspend took.
TEST(S3CycleTest, FromRandomStartingStatesAWholeCycleLosesNothing) {
  std::mt19937 rounds(20261217);
  const unsigned kCardReaderRegisters[] = {0x90, 0xD0, 0xD8, 0xDC, 0xE8, 0xF0, 0xF4};
  const unsigned kSetupBytes[] = {0xE5, 0xFF, 0x100, 0x116};
  for (int round = 0; round < 12; ++round) {
    const uint32_t seed = sim::testing::RoundSeed(rounds);
    SCOPED_TRACE(fmt::format("PROPERTY_SEED={}", seed));
    std::mt19937 random(seed);
    json file = DefaultBoard();
    file["board_data"]["CardReaderEnable"] = random() % 2;
    for (const char* fn : {"fn0", "fn1"}) {
      for (int n = random() % 4; n > 0; --n) {
        const unsigned offset = kCardReaderRegisters[random() % 7];
        uint32_t value = random();
        // The controller comes out of reset with its write lock set (see the lock test below).
        if (offset == 0xD0) {
          value |= 0x80000000;
        }
        file["card_reader"][fn]["config"].push_back(
            {{"offset", fmt::format("0x{:X}", offset)}, {"value", fmt::format("0x{:X}", value)}});
      }
    }
    json& setup = file["variables"][0]["bytes"];
    for (const unsigned offset : kSetupBytes) {
      setup.push_back({{"offset", fmt::format("0x{:X}", offset)}, {"value", random() % 2}});
    }
    const std::string script = (random() % 2 ? "lan-pme on\n" : "") + std::string("s3");
    for (const sim::Backend backend : kBackends) {
      SCOPED_TRACE(sim::BackendName(backend));
      const Account account = RunOn(file, backend, script);
      const Section& s3 = Last(account);
      EXPECT_EQ(s3.result, "nothing lost") << Listing(s3);
    }
    if (HasFailure()) {
      return;
    }
  }
}

// ---- Runtime events on the hardware as it is.

TEST(HardwareEventTest, AnEventOnALanControllerThePlatformCannotReachIsRefused) {
  struct Case {
    const char* what;
    std::function<void(json&)> board;
    const char* pme; // the refusal of lan-pme, or nullptr when it is applied
    const char* wake;
  };
  const Case cases[] = {
      {"the default board", [](json&) {}, nullptr, nullptr},
      {"LAN absent", [](json& b) { b["lan"]["present"] = false; },
       "refused: the LAN controller is absent", "refused: the LAN controller is absent"},
      {"root port 0:28.3 switched off",
       [](json& b) { b["chipset_config"]["function_disable"] = "0x00BE0000"; },
       "refused: the LAN controller's root port 0:28.3 is switched off",
       "refused: the LAN controller's root port 0:28.3 is switched off"},
      // A port in D3hot forwards no configuration cycle, but the controller keeps its power and
      // can still signal a wake.
      {"root port 0:28.3 in D3hot",
       [](json& b) {
         for (json& port : b["pci"]["root_ports"]) {
           if (port["function"] == 3) {
             port["config"].push_back({{"offset", "0xA4"}, {"value", "0x3"}});
           }
         }
       },
       "refused: the LAN controller's root port is in D3hot", nullptr},
  };
  for (const sim::Backend backend : kBackends) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} ({})", c.what, sim::BackendName(backend)));
      json file = DefaultBoard();
      c.board(file);
      const Account account = RunOn(file, backend, "lan-pme on\nlan-wake");
      const Section& pme = account.sections[account.sections.size() - 2];
      const Section& wake = account.sections.back();
      for (const auto& [section, refusal] : {std::pair{&pme, c.pme}, std::pair{&wake, c.wake}}) {
        SCOPED_TRACE(section->title);
        if (refusal != nullptr) {
          EXPECT_EQ(section->what.rfind(refusal, 0), 0u) << section->what;
          EXPECT_TRUE(section->changes.empty()) << "nothing changes";
        } else {
          EXPECT_EQ(section->what.find("refused"), std::string::npos) << section->what;
          EXPECT_FALSE(section->changes.empty());
        }
      }
    }
  }
}

} // namespace
} // namespace boardsim
