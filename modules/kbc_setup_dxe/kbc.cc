// The keyboard controller's host interface: status and command at port 0x64, data at port 0x60.
// A byte written to either port sits in the input buffer until the controller takes it; status
// bit 1 (IBF) stays set until then, and nothing else may be written meanwhile.
#include "hw/kbc.h"
#include "cpu/port_io.h"
#include "kbc_setup_dxe.h"
#include "startup/module_lib.h"

namespace {

constexpr UINT32 kKbcPollMicroseconds = 30;

EFI_STATUS KbcWriteByte(UINT16 Port, UINT8 Byte, UINT32 BudgetMicroseconds) {
  if (EFI_ERROR(KbcWaitInputEmpty(BudgetMicroseconds))) {
    return EFI_TIMEOUT;
  }
  PortOut8(Port, Byte);
  return KbcWaitInputEmpty(BudgetMicroseconds);
}

} // namespace

EFI_STATUS KbcWaitInputEmpty(UINT32 BudgetMicroseconds) {
  // 64 bits, so that a budget near the top of the 32-bit range cannot wrap the count.
  UINT64 elapsed = 0;
  while (elapsed < BudgetMicroseconds) {
    if ((PortIn8(kKbcStatusCommand) & kKbcStatusIbf) == 0) {
      return EFI_SUCCESS;
    }
    LibBootServices->Stall(kKbcPollMicroseconds);
    elapsed += kKbcPollMicroseconds;
  }
  return EFI_TIMEOUT;
}

EFI_STATUS KbcWriteCommand(UINT8 Command, UINT32 BudgetMicroseconds) {
  return KbcWriteByte(kKbcStatusCommand, Command, BudgetMicroseconds);
}

EFI_STATUS KbcWriteData(UINT8 Data) {
  return KbcWriteByte(kKbcData, Data, kKbcBudgetMicroseconds);
}

EFI_STATUS KbcSendConfig(UINT8 Value) {
  if (EFI_ERROR(KbcWriteCommand(kKbcCommandConfig, kKbcBudgetMicroseconds))) {
    return EFI_DEVICE_ERROR;
  }
  if (EFI_ERROR(KbcWriteData(kKbcConfigSelect))) {
    return EFI_DEVICE_ERROR;
  }
  if (EFI_ERROR(KbcWriteData(Value))) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}
