// DeviceFlagDxe on the simulated board, through its real entry point: the published flag and
// the store writes for each combination of device seen and remembered values, the "Setup" byte
// allowing or withholding the board-data indications, and the failures that leave the protocol
// uninstalled.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "board/board_settings.h"
#include "board/setup_variable.h"
#include "protocols/device_flag.h"
#include "sim/base/names.h"
#include "sim/board/board.h"
#include "support/module_fixture.h"

namespace {

constexpr size_t kSetupIndicationsOff = 0x11B;
constexpr uint8_t kSelector = 10;
constexpr uint32_t kFeatureBitsBefore = 0x80000023; // other features the board already set
constexpr uint32_t kFeatureDevicePresent = 0x400;

enum class SetupForm { kAllows, kWithholds, kShort };

using Ids = sim::DeviceIdProducer::Ids;
constexpr Ids kFlagged{DeviceFlagVendorId, DeviceFlagProductId};

class DeviceFlagDxeTest : public sim::testing::BoardTest {
protected:
  void SetUp() override {
    BoardTest::SetUp();
    Area2()->FeatureBits = kFeatureBitsBefore;
  }
  BOARD_DATA_AREA2* Area2() { return board().BoardData()->BoardDataArea2; }

  void SetSetup(SetupForm form) {
    std::vector<uint8_t> data(kSetupVariableSize, 0x01);
    if (form == SetupForm::kAllows) {
      data[kSetupIndicationsOff] = 0;
    } else if (form == SetupForm::kShort) {
      // Ends just before the byte (all zero): GetVariable succeeds without filling it.
      data.assign(kSetupIndicationsOff, 0);
    }
    sim::testing::PutSetup(board(), data);
  }

  EFI_STATUS Run() {
    return board().core.DispatchDriver("DeviceFlagDxe", sim::ImageKind::kDxeDriver).entry_status;
  }

  // The published byte, or nothing when the protocol is not installed.
  std::optional<uint8_t> PublishedFlag() {
    const auto* flag = static_cast<const uint8_t*>(board().core.Find(DEVICE_FLAG_PROTOCOL_GUID));
    return flag ? std::optional<uint8_t>(*flag) : std::nullopt;
  }

  bool IndicationsSet() {
    const bool feature = (Area2()->FeatureBits & kFeatureDevicePresent) != 0;
    EXPECT_EQ(Area2()->FeatureBits & ~kFeatureDevicePresent, kFeatureBitsBefore)
        << "FeatureBits changed beyond bit 10";
    EXPECT_EQ(feature, Area2()->DeviceDetected == 1) << "the two indications disagree";
    return feature;
  }
};

// ---- The result table.

struct FlagCase {
  const char* what;
  std::optional<Ids> reported; // the pair for selector 10; nothing: no device there
  SetupForm setup;
  uint8_t r51;
  uint8_t r43;
  // Expected.
  uint8_t flag;
  std::optional<uint8_t> write51;
  bool indications;

  friend void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.what; }
};

class DeviceFlagTest : public DeviceFlagDxeTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(DeviceFlagTest, PublishesTheFlagAndKeepsItemFiftyOneInLine) {
  const FlagCase& c = GetParam();
  SetSetup(c.setup);
  board().device_id->RemoveDevice(kSelector);
  if (c.reported) {
    board().device_id->SetDevice(kSelector, *c.reported);
  }
  board().byte_store->Set(51, c.r51);
  board().byte_store->Set(43, c.r43);

  EXPECT_EQ(Run(), EFI_SUCCESS);

  EXPECT_EQ(board().device_id->Calls(), std::vector<uint8_t>{kSelector});
  EXPECT_EQ(PublishedFlag(), c.flag);
  const std::vector<sim::ByteStoreProducer::Call> writes = board().byte_store->Writes();
  if (c.write51) {
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].index, 51u);
    EXPECT_EQ(writes[0].value, *c.write51);
  } else {
    EXPECT_TRUE(writes.empty()) << "item " << writes[0].index << " written";
  }
  EXPECT_EQ(IndicationsSet(), c.indications);
}

constexpr Ids kWrongProduct{DeviceFlagVendorId, DeviceFlagProductId + 1};
constexpr Ids kWrongVendor{DeviceFlagVendorId + 1, DeviceFlagProductId};
constexpr Ids kNoVendor{0, DeviceFlagProductId};

INSTANTIATE_TEST_SUITE_P(
    Results, DeviceFlagTest,
    ::testing::Values(
        // Seen: the flag is 1 whatever is remembered; item 51 is brought to 1.
        FlagCase{"SeenSetupAllows", kFlagged, SetupForm::kAllows, 0, 0, 1, 1, true},
        FlagCase{"SeenSetupWithholds", kFlagged, SetupForm::kWithholds, 0, 0, 1, 1, false},
        FlagCase{"SeenSetupTooShort", kFlagged, SetupForm::kShort, 0, 0, 1, 1, false},
        FlagCase{"SeenRemembered", kFlagged, SetupForm::kAllows, 1, 1, 1, std::nullopt, true},
        FlagCase{"SeenStoreHoldsTwo", kFlagged, SetupForm::kAllows, 2, 0, 1, 1, true},
        // Not seen: a remembered flag stands unless item 43 says otherwise.
        FlagCase{"NotSeenNothingRemembered", std::nullopt, SetupForm::kAllows, 0, 1, 0,
                 std::nullopt, false},
        FlagCase{"NotSeenRemembered", std::nullopt, SetupForm::kAllows, 1, 0, 1, std::nullopt,
                 false},
        FlagCase{"NotSeenRememberedTwo", std::nullopt, SetupForm::kAllows, 2, 0, 1, std::nullopt,
                 false},
        FlagCase{"NotSeenRememberedButForgotten", std::nullopt, SetupForm::kAllows, 1, 1, 0, 0,
                 false},
        // Only the table's exact pair is the device; vendor 0 is no device at all.
        FlagCase{"WrongProduct", kWrongProduct, SetupForm::kAllows, 0, 0, 0, std::nullopt, false},
        FlagCase{"WrongVendor", kWrongVendor, SetupForm::kAllows, 0, 0, 0, std::nullopt, false},
        FlagCase{"VendorZero", kNoVendor, SetupForm::kAllows, 0, 0, 0, std::nullopt, false},
        FlagCase{"VendorZeroRemembered", kNoVendor, SetupForm::kAllows, 1, 0, 1, std::nullopt,
                 false}),
    [](const auto& info) { return info.param.what; });

TEST_F(DeviceFlagDxeTest, FailedCallsReadAsNothing) {
  // A failed device query leaves both identifiers alone: the module's own cleared values read as
  // no device. A failed store read leaves its byte at 0.
  board().core.FailService(sim::DeviceIdProducer::kService, EFI_DEVICE_ERROR);
  board().byte_store->Set(51, 1);
  board().core.FailService(sim::ByteStoreProducer::kReadService, EFI_DEVICE_ERROR);
  EXPECT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(PublishedFlag(), 0);
  EXPECT_TRUE(board().byte_store->Writes().empty());
  EXPECT_FALSE(IndicationsSet());

  // A store without item 43 lets the remembered flag stand.
  SetUp();
  board().device_id->RemoveDevice(kSelector);
  board().byte_store->Set(51, 1);
  board().byte_store->Remove(43);
  EXPECT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(PublishedFlag(), 1);
  EXPECT_TRUE(board().byte_store->Writes().empty());
}

// ---- Failures before the installation.

TEST_F(DeviceFlagDxeTest, FailuresBeforeTheInstallationLeaveTheProtocolOut) {
  const struct {
    const char* what;
    std::function<void(sim::Board&)> arrange;
    EFI_STATUS status;
    bool device_queried;
  } cases[] = {
      {"board data missing", [](sim::Board& b) { b.core.Uninstall(BOARD_DATA_PROTOCOL_GUID); },
       EFI_NOT_FOUND, false},
      {"device ids missing", [](sim::Board& b) { b.core.Uninstall(DEVICE_ID_PROTOCOL_GUID); },
       EFI_NOT_FOUND, false},
      {"byte store missing", [](sim::Board& b) { b.core.Uninstall(BYTE_STORE_PROTOCOL_GUID); },
       EFI_NOT_FOUND, false},
      // The third lookup's own status is passed on.
      {"byte store lookup fails",
       [](sim::Board& b) { b.core.FailService("LocateProtocol", EFI_ACCESS_DENIED, 2, 1); },
       EFI_ACCESS_DENIED, false},
      {"Setup missing",
       [](sim::Board& b) { b.core.Variables().Remove(u"Setup", SETUP_VARIABLE_GUID); },
       EFI_NOT_FOUND, false},
      {"Setup too large",
       [](sim::Board& b) {
         b.core.Variables().Put(u"Setup", SETUP_VARIABLE_GUID, 7,
                                std::vector<uint8_t>(kSetupVariableSize + 1));
       },
       EFI_BUFFER_TOO_SMALL, false},
      // The installation's status is the result; the store was already brought in line.
      {"install fails",
       [](sim::Board& b) { b.core.FailService("InstallProtocolInterface", EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.arrange(board());
    EXPECT_EQ(Run(), c.status) << sim::StatusName(c.status);
    EXPECT_EQ(PublishedFlag(), std::nullopt);
    EXPECT_EQ(!board().device_id->Calls().empty(), c.device_queried);
    EXPECT_EQ(!board().byte_store->Writes().empty(), c.device_queried);
    EXPECT_EQ(IndicationsSet(), c.device_queried);
  }
}

TEST_F(DeviceFlagDxeTest, DefaultBoardPublishesTheDeviceOnTheImageHandle) {
  const sim::LoadedImage& image =
      board().core.DispatchDriver("DeviceFlagDxe", sim::ImageKind::kDxeDriver);
  ASSERT_EQ(image.entry_status, EFI_SUCCESS);
  const auto* flag =
      static_cast<const uint8_t*>(board().core.FindOn(image.handle, DEVICE_FLAG_PROTOCOL_GUID));
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(*flag, 1);
  EXPECT_EQ(board().byte_store->Get(51), 1);
  EXPECT_EQ(Area2()->FeatureBits, kFeatureBitsBefore | kFeatureDevicePresent);
  EXPECT_EQ(Area2()->DeviceDetected, 1);
}

} // namespace
