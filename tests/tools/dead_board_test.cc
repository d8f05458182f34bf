// Dead and half-dead boards: every entry and every protocol function on boards where everything,
// or one device, does not answer or never lets go. Each one returns within its bound of virtual
// time, ends with the result the design gives, and changes no register of a device its module
// does not own.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "account.h"
#include "events.h"
#include "run.h"
#include "sim/board/board_file.h"
#include "support/backend.h"

namespace boardsim {
namespace {

using json = nlohmann::json;

struct DeadBoard {
  const char* what;
  std::function<void(json&)> patch; // applied to the default board's file
};

json& RootPort(json& board, unsigned function) {
  for (json& port : board["pci"]["root_ports"]) {
    if (port["function"] == function) {
      return port;
    }
  }
  throw std::logic_error("no such root port");
}

const std::vector<DeadBoard>& DeadBoards() {
  static const std::vector<DeadBoard> boards = {
      {"nothing answers",
       [](json& b) {
         b = json{{"name", "empty"}};
       }},
      {"EC dead", [](json& b) { b["ec"]["dead"] = true; }},
      {"EC never takes a byte", [](json& b) { b["ec"]["never_clears_ibf"] = true; }},
      {"keyboard controller stuck", [](json& b) { b["keyboard_controller"]["stuck"] = true; }},
      {"LAN controller absent behind its root port", [](json& b) { b["lan"]["present"] = false; }},
      {"card reader absent",
       [](json& b) {
         b["card_reader"]["fn0"]["present"] = false;
         b["card_reader"]["fn1"]["present"] = false;
       }},
      {"PM timer frozen, the LAN disabled in setup (its handlers wait 1 ms on the timer)",
       [](json& b) {
         b["pm_timer"]["frozen"] = true;
         b["variables"][0]["bytes"].push_back({{"offset", "0xFF"}, {"value", 1}});
       }},
      {"PM timer 32 bits, past 2^24",
       [](json& b) {
         b["pm_timer"]["extended"] = true;
         b["pm_timer"]["start"] = "0x12345678";
       }},
      {"wake status bits never clear",
       [](json& b) {
         b["lan"]["pme_reasserts"] = -1;
         RootPort(b, 3)["root_pme_reasserts"] = -1;
         b["acpi_pm"]["gpe0_reasserts"] = json::array({{{"bits", "0x200"}, {"times", -1}}});
       }},
  };
  return boards;
}

// Every entry runs in the dispatch; then every protocol function and handler of the modules.
constexpr const char* kScript = "device-flag; battery 0; battery 1; battery 2; lan-pme on; "
                                "sleep 3; resume; restore; policy; sleep 4; sleep 5; sleep 1";

// The devices each module may change, by the name the account gives them (a prefix).
const std::map<std::string, std::vector<std::string>> kOwned = {
    {"BoardPpiPei", {}},
    {"CardReaderDxe", {"card reader", "root port 7"}},
    {"BatteryIdDxe", {"board data 2"}},
    {"KbcSetupDxe", {"board data 1"}},
    {"DeviceFlagDxe", {"board data 2"}},
    // The LAN manager arms and disarms wake on every root port's DC register, the controller,
    // the wake pin, GPE0, the EC's LAN_WAKE and the LPC bridge's wake bits.
    {"LanSleepSmm",
     {"root port", "LAN", "GPIO", "ACPI PM", "EC window", "LPC bridge", "board signal"}},
    {"CardReaderSmm", {"card reader", "root port 7", "chipset configuration"}},
};

// The bounds of virtual time: an SMI handler 10 ms; a module entry 1 s; the battery query that
// scans at most 800 cycles of 10 ms plus the EC transactions of each (every one bounded).
constexpr uint64_t kHandlerBoundNs = 10'000'000;
constexpr uint64_t kEntryBoundNs = 1'000'000'000;
constexpr uint64_t kScanBoundNs = 60'000'000'000;

Account Live(const DeadBoard& dead, sim::Backend backend) {
  json board = json::parse(sim::DefaultBoardJson());
  dead.patch(board);
  std::unique_ptr<sim::Board> b = sim::MakeBoardFromJson(board.dump(), dead.what);
  if (backend == sim::Backend::kReal) {
    b->core.UseRealImages(PLATFORM_FIRMWARE_DIR);
  }
  return Simulate(*b, ParseEvents(kScript, "dead-board script"), {});
}

// Every entry's status and every call's result, by board and by what ran.
using Outcomes = std::map<std::string, std::string>;

Outcomes OutcomesOf(const Account& account) {
  Outcomes outcomes;
  for (const Section& s : account.sections) {
    for (const EntryRun& e : s.entries) {
      outcomes[e.image] = e.status;
    }
    if (s.result) {
      outcomes[s.title] = *s.result;
    }
  }
  return outcomes;
}

// What the design gives where a device is dead: a failed handshake is the driver's error, an
// absent device is not configured and not restored, a scan that finds nothing answers 0 (on a
// 32-bit timer past 2^24 the scan's cycle count comes out at none).
const struct {
  const char* board;
  const char* what;
  const char* outcome;
} kExpected[] = {
    {"nothing answers", "KbcSetupDxe", "EFI_DEVICE_ERROR"},
    {"nothing answers", "CardReaderDxe", "EFI_UNSUPPORTED"},
    {"nothing answers", "restore", "EFI_UNSUPPORTED"},
    {"nothing answers", "battery 0", "answer 0"},
    {"keyboard controller stuck", "KbcSetupDxe", "EFI_DEVICE_ERROR"},
    {"card reader absent", "CardReaderDxe", "EFI_UNSUPPORTED"},
    {"card reader absent", "restore", "EFI_UNSUPPORTED"},
    {"card reader absent", "CardReaderSmm (SMRAM)", "EFI_SUCCESS"},
    {"LAN controller absent behind its root port", "LanSleepSmm (SMRAM)", "EFI_SUCCESS"},
    {"PM timer 32 bits, past 2^24", "battery 0", "answer 0"},
};

TEST(DeadBoardTest, EveryEntryAndHandlerReturnsInItsBoundAndKeepsToItsDevices) {
  // The worst virtual time of each entry and handler over all boards, as docs/results/2026-12-18-dead-boards.md shows it.
  std::map<std::string, std::pair<uint64_t, std::string>> worst;
  std::map<std::string, Outcomes> host_outcomes;
  for (const sim::Backend backend : {sim::Backend::kHost, sim::Backend::kReal}) {
    for (const DeadBoard& dead : DeadBoards()) {
      SCOPED_TRACE(fmt::format("{} ({})", dead.what, sim::BackendName(backend)));
      const Account account = Live(dead, backend);
      const Outcomes outcomes = OutcomesOf(account);
      for (const auto& e : kExpected) {
        if (dead.what == std::string_view(e.board)) {
          EXPECT_EQ(outcomes.count(e.what) ? outcomes.at(e.what) : "(did not run)", e.outcome)
              << e.what;
        }
      }
      // The shipped images end every call as the host images do.
      if (backend == sim::Backend::kHost) {
        host_outcomes[dead.what] = outcomes;
      } else {
        EXPECT_EQ(outcomes, host_outcomes[dead.what]);
      }
      for (const Section& s : account.sections) {
        for (const EntryRun& e : s.entries) {
          EXPECT_LE(e.end_ns - e.start_ns, kEntryBoundNs) << e.image;
          auto& [ns, where] = worst[e.image + " entry"];
          if (where.empty() || e.end_ns - e.start_ns > ns) {
            ns = e.end_ns - e.start_ns;
            where = dead.what;
          }
        }
        if (s.module.empty()) {
          continue; // the board's own doing: power, wake packets
        }
        const uint64_t ns = s.end_ns - s.start_ns;
        if (s.phase == "Runtime") {
          const bool scan = s.title.starts_with("battery");
          EXPECT_LE(ns, scan ? kScanBoundNs : kHandlerBoundNs) << s.title;
          auto& [worst_ns, where] = worst[s.title];
          if (where.empty() || ns > worst_ns) {
            worst_ns = ns;
            where = dead.what;
          }
        }
        const std::vector<std::string>& owned = kOwned.at(s.module);
        for (const Change& c : s.changes) {
          bool mine = false;
          for (const std::string& prefix : owned) {
            mine = mine || c.device.starts_with(prefix);
          }
          EXPECT_TRUE(mine) << s.title << " changed " << c.device << " " << c.reg;
        }
      }
    }
  }
  std::string table;
  for (const auto& [what, value] : worst) {
    table += fmt::format("| {} | {:.3f} ms | {} |\n", what, value.first / 1e6, value.second);
  }
  RecordProperty("worst_virtual_times", table);
  std::printf("%s", table.c_str());
}

} // namespace
} // namespace boardsim
