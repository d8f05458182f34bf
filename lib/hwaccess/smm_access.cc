#include "hwaccess/smm_access.h"

#include "startup/module_lib.h"

constinit UINT32 RootPortFunction = 0;

namespace {

EFI_SMM_CPU_IO_INTERFACE* SmmCpuIo() {
  return &LibSmst->SmmIo;
}

void IoReadThrough(EFI_SMM_IO_WIDTH Width, UINT16 Port, void* Buffer) {
  SmmCpuIo()->Io.Read(SmmCpuIo(), Width, Port, 1, Buffer);
}

void IoWriteThrough(EFI_SMM_IO_WIDTH Width, UINT16 Port, void* Buffer) {
  SmmCpuIo()->Io.Write(SmmCpuIo(), Width, Port, 1, Buffer);
}

void SelectConfigAddress(UINT32 CfgAddress) {
  IoWrite32(kPciConfigAddressPort, CfgAddress);
}

} // namespace

UINT8 IoRead8(UINT16 Port) {
  UINT8 value = 0;
  IoReadThrough(SMM_IO_UINT8, Port, &value);
  return value;
}

void IoWrite8(UINT16 Port, UINT8 Value) {
  IoWriteThrough(SMM_IO_UINT8, Port, &Value);
}

UINT16 IoRead16(UINT16 Port) {
  UINT16 value = 0;
  IoReadThrough(SMM_IO_UINT16, Port, &value);
  return value;
}

void IoWrite16(UINT16 Port, UINT16 Value) {
  IoWriteThrough(SMM_IO_UINT16, Port, &Value);
}

UINT32 IoRead32(UINT16 Port) {
  UINT32 value = 0;
  IoReadThrough(SMM_IO_UINT32, Port, &value);
  return value;
}

void IoWrite32(UINT16 Port, UINT32 Value) {
  IoWriteThrough(SMM_IO_UINT32, Port, &Value);
}

UINT8 PciCfgRead8(UINT32 CfgAddress) {
  SelectConfigAddress(CfgAddress);
  return IoRead8(kPciConfigDataPort);
}

void PciCfgWrite8(UINT32 CfgAddress, UINT8 Value) {
  SelectConfigAddress(CfgAddress);
  IoWrite8(kPciConfigDataPort, Value);
}

UINT16 PciCfgRead16(UINT32 CfgAddress) {
  SelectConfigAddress(CfgAddress);
  return IoRead16(kPciConfigDataPort);
}

void PciCfgWrite16(UINT32 CfgAddress, UINT16 Value) {
  SelectConfigAddress(CfgAddress);
  IoWrite16(kPciConfigDataPort, Value);
}

UINT32 PciCfgRead32(UINT32 CfgAddress) {
  SelectConfigAddress(CfgAddress);
  return IoRead32(kPciConfigDataPort);
}

void PciCfgWrite32(UINT32 CfgAddress, UINT32 Value) {
  SelectConfigAddress(CfgAddress);
  IoWrite32(kPciConfigDataPort, Value);
}

UINT32 MmioRead32(UINT64 Address) {
  UINT32 value = 0;
  SmmCpuIo()->Mem.Read(SmmCpuIo(), SMM_IO_UINT32, Address, 1, &value);
  return value;
}

void MmioWrite32(UINT64 Address, UINT32 Value) {
  SmmCpuIo()->Mem.Write(SmmCpuIo(), SMM_IO_UINT32, Address, 1, &Value);
}

UINT32 RootPortSecondaryBus() {
  const UINT32 rootPort = kRootPortCfgBase + (RootPortFunction << 8);
  if (PciCfgRead32(rootPort) == kAbsentFunction) {
    return 0;
  }
  const UINT32 busNumbers = PciCfgRead32(rootPort + kBridgeBusNumbersRegister);
  return (busNumbers >> kSecondaryBusShift) & kBusNumberMask;
}
