// Module start-up on the simulated board, through the probe images: the SMM bootstrap's two
// runs, its failure and absent-protocol paths, and the boot-time drivers' start-up.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "firmware/probe_protocols.h"
#include "sim/base/names.h"
#include "sim/board/board.h"
#include "support/probe_board.h"
#include "support/trace_view.h"

namespace {

using sim::testing::ServiceCalls;
using sim::testing::ServiceNames;

// Each test dispatches a probe image on a fresh simulated board, then reads what its start-up left
// behind through the protocol the probe installs on its own handle. That protocol carries the
// start-up status and pointers to the image's cells, so a test sees the stored values themselves,
// while the board's trace gives the services called and their order. Dispatching runs the image's
// entry, so protocols must be removed and faults set before it. The plain tests and the
// parameterized fault suite share this fixture and its lookup helper.
class StartupTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The call lists expected below spell PROBE_SMM_PROTOCOL by name, so the GUID needs its name
    // before a trace is rendered.
    sim::RegisterGuidName(PROBE_SMM_PROTOCOL_GUID, "PROBE_SMM_PROTOCOL");
    sim::RegisterGuidName(PROBE_DXE_PROTOCOL_GUID, "PROBE_DXE_PROTOCOL");
    board_ = sim::testing::MakeProbeBoard();
  }

  sim::Board& board() { return *board_; }

  // The boot-time image and its SMRAM copy have the same name, and each installs the same GUID, so
  // the flag picks the image and the lookup goes through that image's handle. A board-wide search
  // by GUID could not tell the two apart. The result is null when no such image was loaded.
  const PROBE_SMM_PROTOCOL* SmmProbe(bool smram, const std::string& name = "ProbeSmm") {
    const sim::LoadedImage* image = board_->core.FindImage(name, smram);
    if (image == nullptr) {
      return nullptr;
    }
    return static_cast<const PROBE_SMM_PROTOCOL*>(
        board_->core.FindOn(image->handle, PROBE_SMM_PROTOCOL_GUID));
  }

  // GoogleTest builds a new fixture object for each test, so an uninstalled protocol or an
  // injected failure ends with the test that arranged it.
  std::unique_ptr<sim::Board> board_;
};

TEST_F(StartupTest, SmmDriverRegistersOnBootRunAndGetsSmstInItsSmramCopy) {
  board().core.DispatchDriver("ProbeSmm", sim::ImageKind::kSmmDriver);

  const PROBE_SMM_PROTOCOL* boot = SmmProbe(false);
  const PROBE_SMM_PROTOCOL* smram = SmmProbe(true);
  // These two stop the test on null, because everything after them dereferences both pointers.
  ASSERT_NE(boot, nullptr);
  ASSERT_NE(smram, nullptr) << "Register did not load and start an SMRAM copy";

  // Boot-time run: registered the image file, learned it is not in SMM, got no SMST.
  EXPECT_EQ(boot->BootstrapStatus, EFI_SUCCESS);
  EXPECT_EQ(boot->InSmm, FALSE);
  EXPECT_EQ(*boot->InSmmCell, FALSE);
  // One dispatch covers both runs, so the boot copy's cells are read here after the SMRAM copy has
  // run as well.
  EXPECT_EQ(*boot->SmstCell, nullptr);
  EXPECT_EQ(*boot->SystemTableCell, board().core.SystemTable());
  EXPECT_EQ(*boot->BootServicesCell, board().core.BootServices());
  EXPECT_EQ(*boot->RuntimeServicesCell, board().core.RuntimeServices());
  EXPECT_EQ(*boot->SmmBaseCell, board().core.SmmBase());
  EXPECT_EQ(*boot->LoadedImageCell, board().core.FindImage("ProbeSmm", false)->loaded_image);

  // SMRAM run: its own cells, filled again from the start, and the SMM system table.
  EXPECT_EQ(smram->BootstrapStatus, EFI_SUCCESS);
  EXPECT_EQ(smram->InSmm, TRUE);
  EXPECT_EQ(*smram->InSmmCell, TRUE);
  EXPECT_EQ(*smram->SmstCell, board().core.Smst());
  EXPECT_EQ(*smram->LoadedImageCell, board().core.FindImage("ProbeSmm", true)->loaded_image);
  // This compares the addresses of the cells, not their contents: each copy must have its own
  // storage.
  EXPECT_NE(smram->SmstCell, boot->SmstCell) << "the two copies share their cells";
  EXPECT_EQ(*boot->SmstCell, nullptr) << "the SMRAM run wrote the boot-time copy's cell";

  // Both runs found the status-code protocols and handed the hook their own cell once.
  for (const PROBE_SMM_PROTOCOL* probe : {boot, smram}) {
    EXPECT_NE(*probe->StatusCodeRuntimeCell, nullptr);
    EXPECT_NE(*probe->SmmStatusCodeCell, nullptr);
    // The bootstrap passes the address of its cell and the hook fills it, so finding the board's
    // known value there shows that the right address was handed over.
    EXPECT_EQ(reinterpret_cast<uint64_t>(*probe->HookCell), sim::kLibHookCellValue);
  }
  EXPECT_EQ(board().LibHookCalls(), 2u);

  // The two runs make the same six calls and part at the InSmm answer. The boot run then adds
  // four, ten in all, and the SMRAM run adds three, nine in all. Whole vectors are compared, so an
  // extra, missing or reordered call fails the test.
  const std::vector<std::string> common = {
      "LocateProtocol (EFI_SMM_BASE_PROTOCOL) = EFI_SUCCESS",
      "LocateProtocol (STATUS_CODE_RUNTIME_PROTOCOL) = EFI_SUCCESS",
      "LocateProtocol (SMM_STATUS_CODE_PROTOCOL) = EFI_SUCCESS",
      "LocateProtocol (SMM_LIB_HOOK_PROTOCOL) = EFI_SUCCESS",
      "SMM_LIB_HOOK.ProvideCell",
      "HandleProtocol (EFI_LOADED_IMAGE_PROTOCOL) = EFI_SUCCESS",
  };
  std::vector<std::string> boot_run = common;
  boot_run.insert(boot_run.end(),
                  {"InSmm = FALSE",
                   "HandleProtocol (EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL) = EFI_SUCCESS",
                   "Register (ProbeSmm) loads it into SMRAM",
                   "InstallProtocolInterface (PROBE_SMM_PROTOCOL, interface) = EFI_SUCCESS"});
  std::vector<std::string> smram_run = common;
  smram_run.insert(smram_run.end(),
                   {"InSmm = TRUE", "GetSmstLocation = EFI_SUCCESS",
                    "InstallProtocolInterface (PROBE_SMM_PROTOCOL, interface) = EFI_SUCCESS"});
  // The trace labels the SMRAM copy's calls with a suffix, which lets the two runs be checked
  // separately although they happen within one dispatch.
  EXPECT_EQ(ServiceCalls(board().trace, 0, "ProbeSmm"), boot_run);
  EXPECT_EQ(ServiceCalls(board().trace, 0, "ProbeSmm (SMRAM)"), smram_run);
}

// One row of the fault table. The service list leaves out the probe's own final install, which the
// test appends.
struct BootstrapFault {
  const char* what;
  std::function<void(sim::Board&)> arrange;
  EFI_STATUS boot_status;                 // the boot-time run's bootstrap result
  std::vector<std::string> boot_services; // the services the boot-time run called
  bool smram_copy;                        // whether an SMRAM copy was started
};

class BootstrapFaultTest : public StartupTest,
                           public ::testing::WithParamInterface<BootstrapFault> {};

// The probe publishes its protocol even when the bootstrap fails, so the status can be read in
// every row. For LoadedImageLookupFails the row lists six services, and with the install the trace
// must hold exactly seven: nothing runs after the failing call.
TEST_P(BootstrapFaultTest, EndsAtTheFirstFailureWithItsStatus) {
  const BootstrapFault& c = GetParam();
  c.arrange(board());
  board().core.DispatchDriver("ProbeSmm", sim::ImageKind::kSmmDriver);

  const PROBE_SMM_PROTOCOL* boot = SmmProbe(false);
  ASSERT_NE(boot, nullptr);
  EXPECT_EQ(boot->BootstrapStatus, c.boot_status) << sim::StatusName(boot->BootstrapStatus);
  // This holds in every row, including those that end before InSmm is asked.
  EXPECT_EQ(boot->InSmm, FALSE);
  EXPECT_EQ(*boot->SmstCell, nullptr);
  EXPECT_EQ(board().core.FindImage("ProbeSmm", true) != nullptr, c.smram_copy);

  std::vector<std::string> expected = c.boot_services;
  expected.push_back("InstallProtocolInterface"); // the probe publishing its result
  EXPECT_EQ(ServiceNames(board().trace, 0, "ProbeSmm"), expected);
}

// The boot run up to and including Register, as bare service names. Rows that reach Register with
// every lookup made and the hook called share it; HookAbsent has the same run without ProvideCell,
// eight names instead of nine.
const std::vector<std::string> kFullBootRun = {
    "LocateProtocol", "LocateProtocol",           "LocateProtocol",
    "LocateProtocol", "SMM_LIB_HOOK.ProvideCell", "HandleProtocol",
    "InSmm",          "HandleProtocol",           "Register"};

// The last argument turns each row's text into the test name, so it must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Faults, BootstrapFaultTest,
    ::testing::Values(
        BootstrapFault{"SmmBaseAbsent",
                       [](sim::Board& b) { b.core.Uninstall(EFI_SMM_BASE_PROTOCOL_GUID); },
                       EFI_NOT_FOUND,
                       {"LocateProtocol"},
                       false},
        BootstrapFault{"LoadedImageLookupFails",
                       [](sim::Board& b) { b.core.FailService("HandleProtocol", EFI_UNSUPPORTED); },
                       EFI_UNSUPPORTED,
                       {"LocateProtocol", "LocateProtocol", "LocateProtocol", "LocateProtocol",
                        "SMM_LIB_HOOK.ProvideCell", "HandleProtocol"},
                       false},
        BootstrapFault{"DevicePathLookupFails",
                       [](sim::Board& b) {
                         // The first HandleProtocol call, for the loaded image, is let through and
                         // the second, for the device path, fails. The expected list is therefore
                         // two names longer than in the row before: InSmm and the second
                         // HandleProtocol.
                         b.core.FailService("HandleProtocol", EFI_NOT_FOUND, /*skip=*/1, 1);
                       },
                       EFI_NOT_FOUND,
                       {"LocateProtocol", "LocateProtocol", "LocateProtocol", "LocateProtocol",
                        "SMM_LIB_HOOK.ProvideCell", "HandleProtocol", "InSmm", "HandleProtocol"},
                       false},
        BootstrapFault{"RegisterFails",
                       [](sim::Board& b) { b.core.FailService("Register", EFI_OUT_OF_RESOURCES); },
                       EFI_OUT_OF_RESOURCES, kFullBootRun, false},
        // The status-code protocols are optional. Without the SMM one the hook is neither
        // looked up nor called, even though it is installed.
        BootstrapFault{"SmmStatusCodeAbsent",
                       [](sim::Board& b) { b.core.Uninstall(SMM_STATUS_CODE_PROTOCOL_GUID); },
                       EFI_SUCCESS,
                       {"LocateProtocol", "LocateProtocol", "LocateProtocol", "HandleProtocol",
                        "InSmm", "HandleProtocol", "Register"},
                       true},
        BootstrapFault{"StatusCodeRuntimeAbsent",
                       [](sim::Board& b) { b.core.Uninstall(STATUS_CODE_RUNTIME_PROTOCOL_GUID); },
                       EFI_SUCCESS, kFullBootRun, true},
        BootstrapFault{"HookAbsent",
                       [](sim::Board& b) { b.core.Uninstall(SMM_LIB_HOOK_PROTOCOL_GUID); },
                       EFI_SUCCESS,
                       {"LocateProtocol", "LocateProtocol", "LocateProtocol", "LocateProtocol",
                        "HandleProtocol", "InSmm", "HandleProtocol", "Register"},
                       true}),
    [](const ::testing::TestParamInfo<BootstrapFault>& info) { return info.param.what; });

TEST_F(StartupTest, StatusCodeAbsenceLeavesHookUncalled) {
  board().core.Uninstall(SMM_STATUS_CODE_PROTOCOL_GUID);
  board().core.DispatchDriver("ProbeSmm", sim::ImageKind::kSmmDriver);
  EXPECT_EQ(board().LibHookCalls(), 0u);
  // The fault table checks only which services were called; this checks that the cells stay null
  // too.
  EXPECT_EQ(*SmmProbe(false)->HookCell, nullptr);
  EXPECT_EQ(*SmmProbe(false)->SmmStatusCodeCell, nullptr);
}

TEST_F(StartupTest, SmstLookupFailureInSmramStillReportsSuccessAndInSmm) {
  // Only the SMRAM run calls GetSmstLocation, so the boot-time run and its Register are
  // unaffected.
  board().core.FailService("GetSmstLocation", EFI_DEVICE_ERROR);
  board().core.DispatchDriver("ProbeSmm", sim::ImageKind::kSmmDriver);
  const PROBE_SMM_PROTOCOL* smram = SmmProbe(true);
  ASSERT_NE(smram, nullptr);
  EXPECT_EQ(smram->BootstrapStatus, EFI_SUCCESS);
  EXPECT_EQ(smram->InSmm, TRUE);
  // The null cell is the only sign of the failure: a success status together with InSmm TRUE does
  // not prove that the SMM system table was found.
  EXPECT_EQ(*smram->SmstCell, nullptr);
}

TEST_F(StartupTest, NullInSmmStopsAfterTheLoadedImageLookup) {
  board().core.DispatchDriver("ProbeSmmNullInSmm", sim::ImageKind::kSmmDriver);
  const PROBE_SMM_PROTOCOL* boot = SmmProbe(false, "ProbeSmmNullInSmm");
  ASSERT_NE(boot, nullptr);
  // Stopping early counts as success here, so the status alone does not show that registration
  // took place; the missing SMRAM copy and the call list do.
  EXPECT_EQ(boot->BootstrapStatus, EFI_SUCCESS);
  EXPECT_NE(*boot->LoadedImageCell, nullptr);
  EXPECT_EQ(*boot->SmstCell, nullptr);
  EXPECT_EQ(board().core.FindImage("ProbeSmmNullInSmm", true), nullptr);
  EXPECT_EQ(ServiceNames(board().trace, 0, "ProbeSmmNullInSmm"),
            (std::vector<std::string>{"LocateProtocol", "LocateProtocol", "LocateProtocol",
                                      "LocateProtocol", "SMM_LIB_HOOK.ProvideCell",
                                      "HandleProtocol", "InstallProtocolInterface"}));
}

TEST_F(StartupTest, ModuleLibInitKeepsTheSystemTableAndItsServiceTables) {
  const sim::LoadedImage& image =
      board().core.DispatchDriver("ProbeDxe", sim::ImageKind::kDxeDriver);
  // The entry's own status and the library's initialization status, which the probe publishes, are
  // checked separately.
  EXPECT_EQ(image.entry_status, EFI_SUCCESS);
  const auto* probe = static_cast<const PROBE_DXE_PROTOCOL*>(
      board().core.FindOn(image.handle, PROBE_DXE_PROTOCOL_GUID));
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->InitStatus, EFI_SUCCESS);
  // The cells must hold the board's own table pointers, not copies of the tables.
  EXPECT_EQ(*probe->SystemTableCell, board().core.SystemTable());
  EXPECT_EQ(*probe->BootServicesCell, board().core.BootServices());
  EXPECT_EQ(*probe->RuntimeServicesCell, board().core.RuntimeServices());
  // It calls no service of its own: only the probe's install.
  EXPECT_EQ(ServiceNames(board().trace, 0, "ProbeDxe"),
            std::vector<std::string>{"InstallProtocolInterface"});
}

} // namespace
