// BoardPpiPei on the simulated board's PEI phase, through its real entry point: the marker PPI
// each board index installs and nothing else, BOARD_INDEX_HOB byte for byte, the failure paths,
// and indexes that select no marker.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "board/board_info_ppi.h"
#include "protocols/board_index.h"
#include "sim/base/names.h"
#include "sim/board/board.h"
#include "support/module_fixture.h"
#include "support/trace_view.h"

namespace {

// Runs the PEIM once per rebuilt board and compares its entry status, the PPIs credited to it, the
// raw GUID HOBs and its service calls in the trace with expected values. A case calls Rebuild,
// sets the board index, arranges any failure and only then calls Run; the helpers read the board
// as it stands afterwards. This array is indexed by board index, so its order is the mapping under
// test.
const EFI_GUID kMarkers[] = {BOARD_INDEX0_PPI_GUID, BOARD_INDEX1_PPI_GUID, BOARD_INDEX2_PPI_GUID,
                             BOARD_INDEX3_PPI_GUID, BOARD_INDEX4_PPI_GUID, BOARD_INDEX5_PPI_GUID,
                             BOARD_INDEX6_PPI_GUID};

class BoardPpiPeiTest : public sim::testing::BoardTest {
protected:
  EFI_STATUS Run() { return board().core.DispatchPeim("BoardPpiPei").entry_status; }

  // The PPIs the module installed, by name.
  std::vector<std::string> Installed() {
    std::vector<std::string> names;
    for (const auto& p : board().core.Ppis()) {
      if (p.installer == "BoardPpiPei") {
        names.push_back(sim::GuidName(p.guid));
        // The check sits in the helper, so every test that lists the markers also checks for null
        // interfaces, and a failure still leaves the name in the list.
        EXPECT_EQ(p.ppi, nullptr) << "a marker PPI carries no interface";
      }
    }
    return names;
  }

  // The GUID HOBs in the list, as their raw bytes.
  std::vector<std::vector<uint8_t>> GuidHobs() {
    std::vector<std::vector<uint8_t>> hobs;
    for (const auto& h : board().core.Hobs()) {
      if (h.type == EFI_HOB_TYPE_GUID_EXTENSION) {
        // Takes h.length bytes from the start of the HOB, header included, so a wrong length or a
        // nonzero reserved field shows up in the comparison.
        hobs.emplace_back(h.address, h.address + h.length);
      }
    }
    return hobs;
  }

  // BOARD_INDEX_HOB as the later phases read it: header, name, then the 4-byte index.
  static std::vector<uint8_t> ExpectedHob(uint32_t index) {
    // Little-endian generic HOB header: type 0x0004, length 0x001C, four reserved zero bytes. The
    // length covers the whole HOB: 8 header + 16 name + 4 index = 28.
    std::vector<uint8_t> bytes = {0x04, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x00, 0x00};
    const uint8_t name[] = {0x8B, 0x1B, 0xE9, 0x1E, 0x77, 0x66, 0x72, 0x4B,
                            0xBA, 0xB1, 0xDD, 0xB4, 0x7C, 0x76, 0xC4, 0x64};
    bytes.insert(bytes.end(), std::begin(name), std::end(name));
    // Lowest byte first: index 5 becomes 05 00 00 00, and 0x80000000 becomes 00 00 00 80.
    for (int shift = 0; shift < 32; shift += 8) {
      bytes.push_back(static_cast<uint8_t>(index >> shift));
    }
    return bytes;
  }

  // Each string carries the arguments and the status, so one comparison fixes the order, inputs
  // and results of the module's calls.
  std::vector<std::string> Calls() {
    return sim::testing::ServiceCalls(board().trace, 0, "BoardPpiPei");
  }
};

TEST_F(BoardPpiPeiTest, EachIndexInstallsItsOwnMarkerAloneAndRecordsTheIndex) {
  for (uint32_t index = 0; index < 7; ++index) {
    SCOPED_TRACE(index);
    // Without a fresh board the marker and HOB of the previous index would still be listed, and
    // the exact counts below would fail from the second pass on.
    Rebuild();
    board().SetBoardIndex(index);
    const std::string marker = sim::GuidName(kMarkers[index]);

    EXPECT_EQ(Run(), EFI_SUCCESS);

    EXPECT_EQ(Installed(), std::vector<std::string>{marker});
    // Counts PPIs from every installer, so it also catches one that Installed() filters out by
    // name.
    EXPECT_EQ(board().core.Ppis().size(), 2u) << "BOARD_INFO_PPI and the marker, nothing else";
    EXPECT_EQ(GuidHobs(), std::vector<std::vector<uint8_t>>{ExpectedHob(index)});
    EXPECT_EQ(Calls(), (std::vector<std::string>{
                           "LocatePpi (BOARD_INFO_PPI, instance 0) = EFI_SUCCESS",
                           "CreateHob (type 4, length 28) = EFI_SUCCESS",
                           "InstallPpi (" + marker + ") = EFI_SUCCESS",
                       }));
  }
}

TEST_F(BoardPpiPeiTest, IndexOutsideTheTableIsRecordedButSelectsNoMarker) {
  // 7 is the first index past the seven markers. The last two values are negative when read as
  // signed, so they would slip through a signed "less than 7" check.
  for (const uint32_t index : {7u, 8u, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(index);
    Rebuild();
    board().SetBoardIndex(index);

    EXPECT_EQ(Run(), EFI_UNSUPPORTED);

    EXPECT_TRUE(Installed().empty());
    // The one PPI left is BOARD_INFO_PPI, which the board had before the run.
    EXPECT_EQ(board().core.Ppis().size(), 1u);
    EXPECT_EQ(GuidHobs(), std::vector<std::vector<uint8_t>>{ExpectedHob(index)});
    // The list ends at CreateHob: the index is recorded before it is found to have no marker, and
    // no install is attempted.
    EXPECT_EQ(Calls(), (std::vector<std::string>{
                           "LocatePpi (BOARD_INFO_PPI, instance 0) = EFI_SUCCESS",
                           "CreateHob (type 4, length 28) = EFI_SUCCESS",
                       }));
  }
}

TEST_F(BoardPpiPeiTest, FailuresEndTheRunWithWhatWasDoneBeforeThem) {
  // In each row, services names the calls in order up to the one where the run stops, and hob says
  // whether the index HOB exists by then.
  const struct {
    const char* what;
    std::function<void(sim::Board&)> arrange;
    EFI_STATUS status;
    bool hob;
    std::vector<std::string> services;
  } cases[] = {
      {"BOARD_INFO_PPI missing",
       [](sim::Board& b) { b.core.UninstallPpi(BOARD_INFO_PPI_GUID); },
       EFI_LOAD_ERROR,
       false,
       {"LocatePpi"}},
      // LocatePpi's status is not examined: the pointer left null is what counts.
      {"LocatePpi fails",
       [](sim::Board& b) { b.core.FailService("LocatePpi", EFI_DEVICE_ERROR); },
       EFI_LOAD_ERROR,
       false,
       {"LocatePpi"}},
      {"CreateHob fails",
       [](sim::Board& b) { b.core.FailService("CreateHob", EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES,
       false,
       {"LocatePpi", "CreateHob"}},
      // The HOB is created first and stays, recording the index.
      {"InstallPpi fails",
       [](sim::Board& b) { b.core.FailService("InstallPpi", EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES,
       true,
       {"LocatePpi", "CreateHob", "InstallPpi"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rebuild();
    board().SetBoardIndex(5);
    // Has to follow Rebuild, because the failure is set on the current board. Index 5 has a
    // marker, so the arranged failure is the only reason for the run to stop.
    c.arrange(board());

    EXPECT_EQ(Run(), c.status) << sim::StatusName(c.status);

    EXPECT_EQ(sim::testing::ServiceNames(board().trace, 0, "BoardPpiPei"), c.services);
    EXPECT_TRUE(Installed().empty());
    EXPECT_EQ(GuidHobs(), c.hob ? std::vector<std::vector<uint8_t>>{ExpectedHob(5)}
                                : std::vector<std::vector<uint8_t>>{});
  }
}

} // namespace
