// The codes the board reports and the configuration bit each one selects.
#include "kbc_setup_dxe.h"

const CODE_BIT_ROW CodeBitTable[kCodeBitRows] = {
    {0x0413, 0x80},
    {0x0412, 0x40},
    {0x0411, 0x20},
    {0x0410, 0x10},
};

void MapCodeToBit(UINT16* Code, UINT8* Flag) {
  for (const CODE_BIT_ROW& row : CodeBitTable) {
    if (row.Code == *Code) {
      *Code = row.BitValue;
      *Flag = 1;
      return;
    }
  }
}
