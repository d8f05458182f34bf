// The processor's port input and output instructions: the one seam between module code and the
// machine. In a firmware image they are the IN and OUT instructions; in a host image they are
// calls into the board simulator's port bus.
#pragma once

#include "uefi/base.h"

#if defined(PLATFORM_HOST_IMAGE)

// Provided by the board simulator that loads the host image. Width is in bytes: 1, 2 or 4.
extern "C" UINT32 HostPortIn(UINT16 Port, UINT8 Width);
extern "C" void HostPortOut(UINT16 Port, UINT8 Width, UINT32 Value);

inline UINT8 PortIn8(UINT16 Port) {
  return static_cast<UINT8>(HostPortIn(Port, 1));
}
inline UINT16 PortIn16(UINT16 Port) {
  return static_cast<UINT16>(HostPortIn(Port, 2));
}
inline UINT32 PortIn32(UINT16 Port) {
  return HostPortIn(Port, 4);
}
inline void PortOut8(UINT16 Port, UINT8 Value) {
  HostPortOut(Port, 1, Value);
}
inline void PortOut16(UINT16 Port, UINT16 Value) {
  HostPortOut(Port, 2, Value);
}
inline void PortOut32(UINT16 Port, UINT32 Value) {
  HostPortOut(Port, 4, Value);
}

#else

inline UINT8 PortIn8(UINT16 Port) {
  UINT8 value;
  __asm__ volatile("inb %w1, %b0" : "=a"(value) : "Nd"(Port));
  return value;
}

inline UINT16 PortIn16(UINT16 Port) {
  UINT16 value;
  __asm__ volatile("inw %w1, %w0" : "=a"(value) : "Nd"(Port));
  return value;
}

inline UINT32 PortIn32(UINT16 Port) {
  UINT32 value;
  __asm__ volatile("inl %w1, %0" : "=a"(value) : "Nd"(Port));
  return value;
}

inline void PortOut8(UINT16 Port, UINT8 Value) {
  __asm__ volatile("outb %b0, %w1" : : "a"(Value), "Nd"(Port));
}

inline void PortOut16(UINT16 Port, UINT16 Value) {
  __asm__ volatile("outw %w0, %w1" : : "a"(Value), "Nd"(Port));
}

inline void PortOut32(UINT16 Port, UINT32 Value) {
  __asm__ volatile("outl %0, %w1" : : "a"(Value), "Nd"(Port));
}

#endif
