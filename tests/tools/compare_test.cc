// --images both: two accounts of one board and script, and only where they differ.
#include <gtest/gtest.h>

#include <string>

#include "account.h"
#include "compare.h"
#include "events.h"
#include "run.h"
#include "sim/board/board_file.h"

namespace boardsim {
namespace {

Account LifeOn(sim::Backend backend) {
  std::unique_ptr<sim::Board> board = sim::MakeBoardFromJson(sim::DefaultBoardJson(), "");
  if (backend == sim::Backend::kReal) {
    board->core.UseRealImages(PLATFORM_FIRMWARE_DIR);
  }
  return Simulate(*board, ParseEvents("lan-pme on\nsleep 3\nbattery 1\n", "test"), {});
}

TEST(CompareTest, OnlyTheDifferencesAreShownUnderTheirHeadings) {
  const Account host = LifeOn(sim::Backend::kHost);
  Account real = LifeOn(sim::Backend::kReal);
  // The back-ends' own facts (images, where they were loaded) are no difference.
  const Comparison same = CompareAccounts(host, real, {});
  EXPECT_TRUE(same.agree);
  EXPECT_EQ(same.text.find('\n'), same.text.size() - 1) << same.text;
  EXPECT_TRUE(same.text.starts_with("The host images and the shipped images agree: ")) << same.text;

  // A different entry status, an answer and an extra event on the shipped side.
  Section* kbc = nullptr;
  for (Section& s : real.sections) {
    kbc = s.title == "KbcSetupDxe" ? &s : kbc;
  }
  ASSERT_NE(kbc, nullptr);
  kbc->entries.at(0).status = "EFI_DEVICE_ERROR";
  real.sections.back().result = "answer 0";
  Section extra = real.sections.back();
  extra.title = "battery 2";
  real.sections.push_back(extra);

  const Comparison c = CompareAccounts(host, real, {});
  EXPECT_FALSE(c.agree);
  const std::string& t = c.text;
  EXPECT_NE(t.find("DXE / KbcSetupDxe\n- host     entry KbcSetupDxe returned EFI_SUCCESS"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("+ real     entry KbcSetupDxe returned EFI_DEVICE_ERROR"), std::string::npos)
      << t;
  EXPECT_NE(t.find("Runtime / battery 1: a boot-time caller asks QueryBatteryMatch(1)\n"
                   "- host     result: answer 1\n+ real     result: answer 0\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("Runtime / battery 2: a boot-time caller asks QueryBatteryMatch(1): only on "
                   "the shipped images\n"),
            std::string::npos)
      << t;
  // Parts that agree are not shown; the verdict counts those that differ.
  EXPECT_EQ(t.find("LanSleepSmm"), std::string::npos) << t;
  EXPECT_NE(t.find("The host images and the shipped images differ in "), std::string::npos) << t;
}

} // namespace
} // namespace boardsim
