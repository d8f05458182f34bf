// The six x64 modules in a real UEFI firmware core: boots QEMU's q35 machine with Debian's OVMF
// once (tests/ovmf/run_ovmf.sh), where the runner has OVMF's own DXE dispatcher start the
// drivers from the platform volume, then checks the runner's serial report against what each
// module must do on that machine, and the order the drivers started in against boardsim's on a
// board like the stand-in (stand_in_board.json).
//
// The values the report must hold, and why, are in expected_report.txt, which run_ovmf.sh
// judges a run by hand with too; each of its groups is a case here. What is not one value each
// is here: the launcher's verdict, a driver starting after what it waits for, the dispatch order
// against boardsim's.
#include <fmt/core.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kLauncherPassed = 0;
constexpr int kLauncherValuesDiffer = 1;
constexpr int kLauncherTimedOut = 124;
constexpr int kLauncherException = 125;
constexpr int kBootSeconds = 90;

// The six drivers of the platform volume; the PEI module in it is not the DXE core's.
const std::vector<std::string> kDrivers = {"LanSleepSmm",  "CardReaderSmm", "CardReaderDxe",
                                           "BatteryIdDxe", "KbcSetupDxe",   "DeviceFlagDxe"};

struct Boot {
  int status = -1;
  std::string launcher;                   // what run_ovmf.sh printed, its verdict last
  std::string log;                        // the serial output, escapes stripped
  std::map<std::string, uint64_t> report; // "@@ key value" lines
};

std::string StripTerminalEscapes(const std::string& text) {
  static const std::regex kEscape("\x1B(\\[[0-9;?]*[A-Za-z]|[()][A-Za-z0-9])|\r");
  return std::regex_replace(text, kEscape, "");
}

// Runs a shell command; returns its exit status (-1 when it did not exit) and its output.
int RunCommand(const std::string& command, std::string* output) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return -1;
  }
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    output->append(buffer, n);
  }
  const int raw = pclose(pipe);
  return raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

Boot RunBoot() {
  Boot boot;
  const std::string command =
      fmt::format("'{}' '{}' '{}' '{}' {} 2>&1", OVMF_LAUNCHER, OVMF_FIRMWARE_DIR,
                  OVMF_TEST_IMAGE_DIR, OVMF_SERIAL_LOG, kBootSeconds);
  boot.status = RunCommand(command, &boot.launcher);
  std::cout << boot.launcher << std::flush;
  std::ifstream in(OVMF_SERIAL_LOG, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  boot.log = StripTerminalEscapes(text.str());
  static const std::regex kLine("@@ ([A-Za-z0-9_.]+) 0x([0-9a-f]+)");
  for (auto it = std::sregex_iterator(boot.log.begin(), boot.log.end(), kLine);
       it != std::sregex_iterator(); ++it) {
    boot.report[(*it)[1].str()] = std::stoull((*it)[2].str(), nullptr, 16);
  }
  return boot;
}

// One boot for every case: the first case to ask starts it.
const Boot& TheBoot() {
  static const Boot boot = RunBoot();
  return boot;
}

std::optional<uint64_t> Reported(const std::string& key) {
  const auto it = TheBoot().report.find(key);
  return it == TheBoot().report.end() ? std::nullopt : std::optional<uint64_t>(it->second);
}

// One line of expected_report.txt: the report's key, the value it must have (none: any but
// zero), and why.
struct Expectation {
  std::string key;
  std::optional<uint64_t> value;
  std::string reason;
};

// A [Group] of expected_report.txt; a file that cannot be read as one is a group with an error.
struct ExpectedGroup {
  std::string name;
  std::vector<Expectation> expectations;
  std::string error;
};

std::vector<ExpectedGroup> ReadExpectedReport() {
  std::ifstream in(OVMF_EXPECTED_REPORT);
  std::vector<ExpectedGroup> groups;
  const auto unreadable = [](const std::string& why) {
    return std::vector<ExpectedGroup>{{"ExpectedReportFile", {}, why}};
  };
  if (!in) {
    return unreadable(fmt::format("cannot read {}", OVMF_EXPECTED_REPORT));
  }
  static const std::regex kComment("\\s*(#.*)?");
  static const std::regex kGroup("\\[([A-Za-z0-9_]+)\\]");
  static const std::regex kEntry(
      "\\s*([^\\s]+)\\s+(0x[0-9a-fA-F]{1,16}|nonzero)\\s+(.*[^\\s])\\s*");
  std::map<std::string, int> seen;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    std::smatch m;
    const std::string where = fmt::format("{} line {}", OVMF_EXPECTED_REPORT, number);
    if (std::regex_match(line, kComment)) {
      continue;
    }
    if (std::regex_match(line, m, kGroup)) {
      groups.push_back({m[1].str(), {}, {}});
    } else if (!std::regex_match(line, m, kEntry)) {
      return unreadable(fmt::format("{}: not \"<key> <0x value or nonzero> <why>\"", where));
    } else if (groups.empty() || seen[m[1].str()]++ != 0) {
      return unreadable(fmt::format("{}: {} outside a [Group], or given twice", where, m[1].str()));
    } else {
      groups.back().expectations.push_back(
          {m[1].str(),
           m[2] == "nonzero" ? std::nullopt : std::optional(std::stoull(m[2].str(), nullptr, 16)),
           m[3].str()});
    }
  }
  return groups.empty() ? unreadable(fmt::format("no [Group] in {}", OVMF_EXPECTED_REPORT))
                        : groups;
}

// A case's name in GoogleTest's messages.
void PrintTo(const ExpectedGroup& group, std::ostream* out) {
  *out << group.name;
}

const std::vector<ExpectedGroup>& ExpectedReport() {
  static const std::vector<ExpectedGroup> groups = ReadExpectedReport();
  return groups;
}

bool Holds(const Expectation& e, const std::optional<uint64_t>& got) {
  return got && (e.value ? *got == *e.value : *got != 0);
}

// Every failure shows both: "key: expected 0x.., got 0x.. (why)".
void ExpectReport(const std::vector<Expectation>& table) {
  for (const Expectation& e : table) {
    const std::optional<uint64_t> got = Reported(e.key);
    if (Holds(e, got)) {
      continue;
    }
    ADD_FAILURE() << e.key << ": expected "
                  << (e.value ? fmt::format("{:#x}", *e.value) : std::string("non-zero"))
                  << ", got "
                  << (got ? fmt::format("{:#x}", *got)
                          : std::string("nothing (no such line in the report)"))
                  << " (" << e.reason << ")";
  }
}

// The order the dispatcher started the drivers in, from the report's "start.<name>" places.
std::vector<std::string> OvmfOrder() {
  std::vector<std::pair<uint64_t, std::string>> placed;
  for (const std::string& name : kDrivers) {
    if (const std::optional<uint64_t> place = Reported("start." + name); place && *place != 0) {
      placed.emplace_back(*place, name);
    }
  }
  std::sort(placed.begin(), placed.end());
  std::vector<std::string> order;
  for (const auto& [place, name] : placed) {
    order.push_back(name);
  }
  return order;
}

// The report's "feeds.<producer>.<consumer>" lines: the consumer's dependency expression waits
// for a protocol the producer installed, at the event the value names.
struct Feed {
  std::string producer;
  std::string consumer;
  uint64_t installedAt;
};

std::vector<Feed> Feeds() {
  std::vector<Feed> feeds;
  static const std::regex kKey("feeds\\.([A-Za-z0-9_]+)\\.([A-Za-z0-9_]+)");
  for (const auto& [key, value] : TheBoot().report) {
    std::smatch m;
    if (std::regex_match(key, m, kKey)) {
      feeds.push_back({m[1].str(), m[2].str(), value});
    }
  }
  return feeds;
}

// The launcher's verdict: no hang, no exception, the runner carried out every step; and its
// judgement of the values agrees with this test's own (each group below names what differs).
TEST(OvmfBoot, RunnerEndsQemuWithoutHangOrException) {
  const Boot& boot = TheBoot();
  bool values_hold = true;
  for (const ExpectedGroup& group : ExpectedReport()) {
    for (const Expectation& e : group.expectations) {
      values_hold = values_hold && Holds(e, Reported(e.key));
    }
  }
  const int expected = values_hold ? kLauncherPassed : kLauncherValuesDiffer;
  EXPECT_NE(boot.status, kLauncherTimedOut) << "no end within " << kBootSeconds << " s: a hang";
  EXPECT_NE(boot.status, kLauncherException) << "the firmware reported a processor exception";
  EXPECT_EQ(boot.status, expected)
      << "launcher exit status: expected " << expected << " (the runner finished its report; "
      << (values_hold ? "every value as expected" : "a value differs") << "), got " << boot.status
      << "; the launcher said:\n"
      << boot.launcher;
  EXPECT_EQ(boot.log.find("!!!! "), std::string::npos) << "firmware error report in the log";
  if (HasFailure()) {
    ADD_FAILURE() << "serial log:\n" << boot.log;
  }
}

class OvmfReport : public testing::TestWithParam<ExpectedGroup> {};

TEST_P(OvmfReport, HoldsTheExpectedValues) {
  ASSERT_TRUE(GetParam().error.empty()) << GetParam().error;
  ExpectReport(GetParam().expectations);
}

INSTANTIATE_TEST_SUITE_P(OvmfBoot, OvmfReport, testing::ValuesIn(ExpectedReport()),
                         [](const testing::TestParamInfo<ExpectedGroup>& info) {
                           return info.param.name;
                         });

// A driver starts only after every protocol its expression waits for is installed: for each
// protocol one driver of the volume installed and another waits for (CardReaderDxe's ready
// protocol and CardReaderSmm among them, which expected_report.txt requires), the waiting
// driver's start comes later in the stand-in's numbering of events.
TEST(OvmfBoot, DriversStartAfterTheProtocolsTheyWaitFor) {
  const std::vector<Feed> feeds = Feeds();
  ASSERT_FALSE(feeds.empty()) << "no driver of the volume installed a protocol another waits for";
  for (const Feed& f : feeds) {
    const std::optional<uint64_t> start = Reported("start_event." + f.consumer);
    ASSERT_TRUE(start.has_value()) << "start_event." << f.consumer << ": missing";
    EXPECT_GT(*start, f.installedAt)
        << f.consumer << " started at event " << *start << ", before " << f.producer
        << " installed what it waits for (event " << f.installedAt << ")";
  }
}

std::vector<std::string> BoardsimOrder(std::string* failure) {
  std::string output;
  const std::string command = fmt::format("'{}' --board '{}' --images real --image-dir '{}' --json",
                                          OVMF_BOARDSIM, OVMF_STAND_IN_BOARD, OVMF_FIRMWARE_DIR);
  const int status = RunCommand(command, &output);
  const nlohmann::json account = nlohmann::json::parse(output, nullptr, false);
  if (status != 0 || account.is_discarded() || !account.contains("dispatch")) {
    *failure = fmt::format("{} exited with {}:\n{}", command, status, output);
    return {};
  }
  // The account's dispatch order: every module it started, with its phase and pass.
  std::vector<std::string> order;
  for (const nlohmann::json& started :
       account["dispatch"].value("order", nlohmann::json::array())) {
    if (started.value("phase", "") == "DXE") {
      order.push_back(started.value("module", ""));
    }
  }
  return order;
}

// boardsim's DXE order on a board like the stand-in, against the order OVMF's dispatcher
// started the same drivers in. Both dispatch in passes and take the drivers of a pass in volume
// order, so the orders are the same; where one driver feeds another, the producer comes first.
TEST(OvmfBoot, DispatchOrderAgreesWithBoardsim) {
  std::string failure;
  const std::vector<std::string> boardsim = BoardsimOrder(&failure);
  ASSERT_TRUE(failure.empty()) << failure;
  const std::vector<std::string> ovmf = OvmfOrder();
  std::cout << fmt::format("OVMF's dispatcher: {}\nboardsim:          {}\n", fmt::join(ovmf, ", "),
                           fmt::join(boardsim, ", "));
  EXPECT_EQ(boardsim, ovmf);
  const auto place = [](const std::vector<std::string>& order, const std::string& name) {
    return std::find(order.begin(), order.end(), name) - order.begin();
  };
  const std::vector<Feed> feeds = Feeds();
  ASSERT_FALSE(feeds.empty()) << "the OVMF run showed no driver feeding another";
  for (const Feed& f : feeds) {
    EXPECT_LT(place(boardsim, f.producer), place(boardsim, f.consumer))
        << f.consumer << " waits for a protocol " << f.producer << " installs: expected "
        << f.producer << " first (as OVMF's dispatcher has it), boardsim has "
        << fmt::format("{}", fmt::join(boardsim, ", "));
  }
}

} // namespace
