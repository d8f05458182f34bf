// The seven marker PPIs, one per board index. Each row ends the list, so handing InstallPpi one
// row installs exactly one PPI; none carries an interface.
#include "board_ppi_pei.h"

namespace {

constexpr UINTN kMarkerPpiFlags =
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

} // namespace

const EFI_PEI_PPI_DESCRIPTOR BoardPpiTable[kBoardPpiRows] = {
    {kMarkerPpiFlags, &BOARD_INDEX0_PPI_GUID, nullptr},
    {kMarkerPpiFlags, &BOARD_INDEX1_PPI_GUID, nullptr},
    {kMarkerPpiFlags, &BOARD_INDEX2_PPI_GUID, nullptr},
    {kMarkerPpiFlags, &BOARD_INDEX3_PPI_GUID, nullptr},
    {kMarkerPpiFlags, &BOARD_INDEX4_PPI_GUID, nullptr},
    {kMarkerPpiFlags, &BOARD_INDEX5_PPI_GUID, nullptr},
    {kMarkerPpiFlags, &BOARD_INDEX6_PPI_GUID, nullptr},
};
