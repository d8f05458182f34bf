// The card-reader controller: two functions of device 0 on the bus behind its root port, with
// a PCI identity of device 0x8134, vendor 0x1217. Vendor registers beside the header
// (hw/pci.h); function 0's write lock guards the vendor registers of both.
#pragma once

#include "hw/pci.h"

inline constexpr UINT32 kCardReaderIdentity = 0x81341217;

inline constexpr UINT16 kCrSubsystemIdWrite = 0x40;         // function 0: written into its SVID/SID
inline constexpr UINT16 kCrSubsystemIds = kPciSubsystemIds; // function 1: written directly
inline constexpr UINT16 kCrConfig90 = 0x90;
inline constexpr UINT32 kCr90Bits1To0 = Bits(1, 0);
inline constexpr UINT32 kCr90Bit8 = Bit(8);
inline constexpr UINT16 kCrPmcsr = 0xA4; // the fields of hw/pci.h
inline constexpr UINT16 kCrLock = 0xD0;  // function 0
inline constexpr UINT32 kCrWriteLock = Bit(31);
inline constexpr UINT16 kCrConfigD8 = 0xD8;
inline constexpr UINT32 kCrD8Bit30 = Bit(30);
inline constexpr UINT16 kCrConfigDC = 0xDC;
inline constexpr UINT32 kCrDCBit0 = Bit(0);
inline constexpr UINT32 kCrDCBit6 = Bit(6);
inline constexpr UINT16 kCrConfigE8 = 0xE8;
inline constexpr UINT32 kCrE8Bits3To2 = Bits(3, 2);
inline constexpr UINT16 kCrConfigF0 = 0xF0;
inline constexpr UINT32 kCrF0Bits14To12 = Bits(14, 12);
inline constexpr UINT16 kCrConfigF4 = 0xF4;
inline constexpr UINT32 kCrF4Bit1 = Bit(1);
inline constexpr UINT32 kCrF4Bits13To10 = Bits(13, 10);
inline constexpr UINT32 kCrF4Bits19To18 = Bits(19, 18);
