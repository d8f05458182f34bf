// The access family as the probes publish it, on whichever back-end the probe links.
#include "hwaccess/hw_access.h"
#include "probe_protocols.h"

namespace {

// A location the address port cannot carry is refused without touching the bus: a read or a
// read-modify-write yields all ones of its width, as from a function that does not answer, and a
// write does nothing.
UINT32 RefusedValue(UINT8 Width) {
  // A width other than 1 or 2 counts as 4, which matches the final branch of the width dispatches
  // below.
  return Width == 1 ? 0xFF : Width == 2 ? 0xFFFF : 0xFFFFFFFF;
}

// Picks the accessor by width in bytes, so one published entry stands for three library calls.
UINT32 EFIAPI ProbePciCfgRead(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register,
                              UINT8 Width) {
  // Checked before the location is built, so that a refused one never reaches the PciCfg calls.
  // Bus is not part of the check.
  if (!PciLocation::Encodable(Device, Function, Register)) {
    return RefusedValue(Width);
  }
  const PciLocation location = {Bus, Device, Function, Register};
  return Width == 1   ? PciCfgRead8(location)
         : Width == 2 ? PciCfgRead16(location)
                      : PciCfgRead32(location);
}

void EFIAPI ProbePciCfgWrite(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register, UINT8 Width,
                             UINT32 Value) {
  if (!PciLocation::Encodable(Device, Function, Register)) {
    return;
  }
  const PciLocation location = {Bus, Device, Function, Register};
  if (Width == 1) {
    // The cast keeps only the low bits that fit the width: a Value of 0x1234 with Width 1 writes
    // 0x34.
    PciCfgWrite8(location, static_cast<UINT8>(Value));
  } else if (Width == 2) {
    PciCfgWrite16(location, static_cast<UINT16>(Value));
  } else {
    PciCfgWrite32(location, Value);
  }
}

// Both masks are cut to the access width before the library call, so with Width 1 an AndMask of
// 0xFFFFFF0F acts as 0x0F and its upper bits have no effect.
UINT32 EFIAPI ProbePciCfgAndThenOr(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register,
                                   UINT8 Width, UINT32 AndMask, UINT32 OrMask) {
  if (!PciLocation::Encodable(Device, Function, Register)) {
    return RefusedValue(Width);
  }
  const PciLocation location = {Bus, Device, Function, Register};
  return Width == 1
             ? PciCfgAndThenOr8(location, static_cast<UINT8>(AndMask), static_cast<UINT8>(OrMask))
         : Width == 2 ? PciCfgAndThenOr16(location, static_cast<UINT16>(AndMask),
                                          static_cast<UINT16>(OrMask))
                      : PciCfgAndThenOr32(location, AndMask, OrMask);
}

// The port functions have no refusal path like the PCI ones: the UINT16 parameter already limits
// the port to 0xFFFF, and the access is passed straight on.
UINT32 EFIAPI ProbeIoRead(UINT16 Port, UINT8 Width) {
  return Width == 1 ? IoRead8(Port) : Width == 2 ? IoRead16(Port) : IoRead32(Port);
}

void EFIAPI ProbeIoWrite(UINT16 Port, UINT8 Width, UINT32 Value) {
  if (Width == 1) {
    IoWrite8(Port, static_cast<UINT8>(Value));
  } else if (Width == 2) {
    IoWrite16(Port, static_cast<UINT16>(Value));
  } else {
    IoWrite32(Port, Value);
  }
}

// Masks are narrowed as in ProbePciCfgAndThenOr, and the library's result is returned to the
// caller.
UINT32 EFIAPI ProbeIoAndThenOr(UINT16 Port, UINT8 Width, UINT32 AndMask, UINT32 OrMask) {
  return Width == 1 ? IoAndThenOr8(Port, static_cast<UINT8>(AndMask), static_cast<UINT8>(OrMask))
         : Width == 2
             ? IoAndThenOr16(Port, static_cast<UINT16>(AndMask), static_cast<UINT16>(OrMask))
             : IoAndThenOr32(Port, AndMask, OrMask);
}

// Passes through to the library, giving it the EFIAPI calling convention that the published
// table's pointers require.
UINT32 EFIAPI ProbeRootPortSecondaryBus(UINT8 RootPortFunction) {
  return RootPortSecondaryBus(RootPortFunction);
}

// Calls the library's own Or wrappers rather than going through PciCfgAndThenOr with an all-ones
// mask, so that a test reaches the wrappers themselves.
UINT32 EFIAPI ProbePciCfgOr(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register, UINT8 Width,
                            UINT32 OrMask) {
  if (!PciLocation::Encodable(Device, Function, Register)) {
    return RefusedValue(Width);
  }
  const PciLocation location = {Bus, Device, Function, Register};
  return Width == 1   ? PciCfgOr8(location, static_cast<UINT8>(OrMask))
         : Width == 2 ? PciCfgOr16(location, static_cast<UINT16>(OrMask))
                      : PciCfgOr32(location, OrMask);
}

// The And counterpart of ProbePciCfgOr, with the same refusal. For Width 2 a mask of 0xFFFF00FF is
// cut to 0x00FF.
UINT32 EFIAPI ProbePciCfgAnd(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register, UINT8 Width,
                             UINT32 AndMask) {
  if (!PciLocation::Encodable(Device, Function, Register)) {
    return RefusedValue(Width);
  }
  const PciLocation location = {Bus, Device, Function, Register};
  return Width == 1   ? PciCfgAnd8(location, static_cast<UINT8>(AndMask))
         : Width == 2 ? PciCfgAnd16(location, static_cast<UINT16>(AndMask))
                      : PciCfgAnd32(location, AndMask);
}

// OrMask bits above the width are dropped: 0x180 with Width 1 sets only 0x80.
UINT32 EFIAPI ProbeIoOr(UINT16 Port, UINT8 Width, UINT32 OrMask) {
  return Width == 1   ? IoOr8(Port, static_cast<UINT8>(OrMask))
         : Width == 2 ? IoOr16(Port, static_cast<UINT16>(OrMask))
                      : IoOr32(Port, OrMask);
}

UINT32 EFIAPI ProbeIoAnd(UINT16 Port, UINT8 Width, UINT32 AndMask) {
  return Width == 1   ? IoAnd8(Port, static_cast<UINT8>(AndMask))
         : Width == 2 ? IoAnd16(Port, static_cast<UINT16>(AndMask))
                      : IoAnd32(Port, AndMask);
}

} // namespace

// The declaration in probe_protocols.h gives this const object external linkage, which lets the
// probes take its address. The entries must follow the member order of PROBE_HW_ACCESS. PciCfgOr
// and PciCfgAnd share one signature, as do IoOr and IoAnd, so the compiler would not notice a
// swapped pair.
constinit const PROBE_HW_ACCESS ProbeHwAccess = {
    .PciCfgRead = ProbePciCfgRead,
    .PciCfgWrite = ProbePciCfgWrite,
    .PciCfgAndThenOr = ProbePciCfgAndThenOr,
    .IoRead = ProbeIoRead,
    .IoWrite = ProbeIoWrite,
    .IoAndThenOr = ProbeIoAndThenOr,
    .RootPortSecondaryBus = ProbeRootPortSecondaryBus,
    .PciCfgOr = ProbePciCfgOr,
    .PciCfgAnd = ProbePciCfgAnd,
    .IoOr = ProbeIoOr,
    .IoAnd = ProbeIoAnd,
};
