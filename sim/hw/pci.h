// PCI: configuration spaces, functions, bridges (the PCH root ports) and the host bridge that
// decodes configuration mechanism #1 at ports 0xCF8/0xCFC.
//
// Routing is by the hardware's own rules: bus 0 functions answer type-0 cycles on bus 0; a
// bridge forwards a cycle for bus N when secondary <= N <= subordinate in its bus-number
// register (0x18), as a type-0 cycle when N is its secondary bus and onward otherwise. A device
// behind a root port therefore answers on whatever bus the port's register says, and nowhere
// while the port holds bus 0 or does not forward (a root port in D3hot). A function that is
// absent, hidden (function-disable) or unreachable reads all ones.
//
// Trace: a processor access to the data port that produces a configuration cycle records a
// kConfigRead/kConfigWrite event while the port bus handles the access, so the configuration
// event comes first and the port event (recorded when the port access completes) right after it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "sim/base/trace.h"
#include "sim/hw/port_bus.h"
#include "sim/hw/register_map.h"

namespace sim {

class PciBridge;
class PciIoTarget;

// Where the configuration header's registers sit: both header types, a type-0 function's and a
// type-1 bridge's own.
struct PciHeader {
  static constexpr unsigned kVendorDevice = 0x00;
  static constexpr unsigned kVendorId = 0x00;
  static constexpr unsigned kDeviceId = 0x02;
  static constexpr unsigned kCommand = 0x04;
  static constexpr unsigned kStatus = 0x06;
  static constexpr unsigned kClass = 0x0A; // sub-class (7:0), base class (15:8)
  static constexpr unsigned kHeaderType = 0x0E;
  static constexpr unsigned kBar0 = 0x10;
  static constexpr uint32_t kBarIoSpace = 1u << 0;               // a BAR's I/O space indicator
  static constexpr unsigned kBusNumbers = 0x18;                  // type 1
  static constexpr unsigned kSecondaryBus = 0x19;                // type 1
  static constexpr unsigned kSubordinateBus = 0x1A;              // type 1
  static constexpr unsigned kIoBaseLimit = 0x1C;                 // type 1
  static constexpr unsigned kIoLimit = 0x1D;                     // type 1
  static constexpr unsigned kMemoryBaseLimit = 0x20;             // type 1
  static constexpr unsigned kPrefetchableMemoryBaseLimit = 0x24; // type 1
  static constexpr unsigned kSubsystemIds = 0x2C;                // type 0
  static constexpr unsigned kCapabilitiesPointer = 0x34;
};

// The header registers whose fields the models use.
struct PciCommand {
  static constexpr FieldDecl IoSpace{"IO_EN", 0, 1, FieldKind::kReadWrite};
  static constexpr FieldDecl MemorySpace{"MEM_EN", 1, 1, FieldKind::kReadWrite};
  static constexpr FieldDecl BusMaster{"BME", 2, 1, FieldKind::kReadWrite};
  static constexpr FieldDecl ParityErrorResponse{"PERR_EN", 6, 1, FieldKind::kReadWrite};
  static constexpr FieldDecl SerrEnable{"SERR_EN", 8, 1, FieldKind::kReadWrite};
  static constexpr FieldDecl InterruptDisable{"INTX_DIS", 10, 1, FieldKind::kReadWrite};
  static constexpr FieldDecl kFields[] = {
      IoSpace, MemorySpace, BusMaster, ParityErrorResponse, SerrEnable, InterruptDisable};
  static constexpr RegisterDecl Reg{PciHeader::kCommand, 2, "CMD", kFields};
};

// Status (and a bridge's secondary status): master data parity error, signaled target abort,
// received target abort, received master abort, signaled system error (on the secondary side:
// received system error), detected parity error, each cleared by a one. A function with
// capabilities sets the list bit at power-on.
struct PciStatus {
  static constexpr FieldDecl CapabilitiesList{"CAP_LIST", 4, 1};
  static constexpr FieldDecl MasterDataParityError{"MDPE", 8, 1, FieldKind::kWriteOneToClear};
  static constexpr FieldDecl SignaledTargetAbort{"STA", 11, 1, FieldKind::kWriteOneToClear};
  static constexpr FieldDecl ReceivedTargetAbort{"RTA", 12, 1, FieldKind::kWriteOneToClear};
  static constexpr FieldDecl ReceivedMasterAbort{"RMA", 13, 1, FieldKind::kWriteOneToClear};
  static constexpr FieldDecl SignaledSystemError{"SSE", 14, 1, FieldKind::kWriteOneToClear};
  static constexpr FieldDecl ReceivedSystemError{"RSE", 14, 1, FieldKind::kWriteOneToClear};
  static constexpr FieldDecl DetectedParityError{"DPE", 15, 1, FieldKind::kWriteOneToClear};
  static constexpr FieldDecl kFields[] = {
      CapabilitiesList,    MasterDataParityError, SignaledTargetAbort, ReceivedTargetAbort,
      ReceivedMasterAbort, SignaledSystemError,   DetectedParityError};
  static constexpr FieldDecl kSecondaryFields[] = {MasterDataParityError, SignaledTargetAbort,
                                                   ReceivedTargetAbort,   ReceivedMasterAbort,
                                                   ReceivedSystemError,   DetectedParityError};
  static constexpr RegisterDecl Reg{PciHeader::kStatus, 2, "STS", kFields};
};

// A bridge's windows: an I/O base or limit byte carries address bits 15:12 in bits 7:4 (the low
// nibble 0: 16-bit I/O addressing); a memory or prefetchable base or limit word carries address
// bits 31:20 in bits 15:4 (the low nibble 0: 32-bit addressing).
struct PciBridgeWindow {
  static constexpr FieldDecl IoAddress = Bits(4, 4, FieldKind::kReadWrite);
  static constexpr FieldDecl MemoryAddress = Bits(4, 12, FieldKind::kReadWrite);
  static constexpr unsigned kIoShift = 12;
  static constexpr unsigned kMemoryShift = 20;
};

class PciFunction {
public:
  // name is used in trace decoding ("LAN", "card reader fn0", ...).
  PciFunction(std::string name, uint16_t vendor_id, uint16_t device_id);
  virtual ~PciFunction() = default;

  const std::string& Name() const { return name_; }
  ConfigSpace& Config() { return config_; }
  const ConfigSpace& Config() const { return config_; }

  // A configuration cycle that reached this function. Device models override these to react to
  // writes (a power-state change, a write lock) and may call the base for the plain behaviour.
  virtual uint32_t ConfigRead(unsigned offset, unsigned width);
  virtual void ConfigWrite(unsigned offset, unsigned width, uint32_t value);

  // What else the function is, asked on every routed cycle: a bridge with functions behind it, a
  // decoder of processor I/O ports.
  virtual PciBridge* AsBridge() { return nullptr; }
  virtual const PciBridge* AsBridge() const { return nullptr; }
  virtual PciIoTarget* AsIoTarget() { return nullptr; }

  // The function's register map; this base has the standard type-0 header.
  virtual const RegisterMap& Registers() const { return Type0HeaderMap(); }
  // Decoded name of the register that holds byte offset, e.g. "PMCSR" for both bytes of it;
  // empty when unknown.
  std::string RegisterName(unsigned offset) const { return Registers().NameAt(offset); }
  // The names of the registers an access of width bytes at offset reaches, joined with '/'
  // ("VID/DID" for a dword at 0x00).
  std::string RegisterNames(unsigned offset, unsigned width) const;
  // "root port 4 PMCSR": the function's name and the registers an access reaches, built once per
  // offset and width and kept for the trace.
  std::string_view AccessName(unsigned offset, unsigned width) const;

  // Board set-up of a base address register at offset (0x10, 0x14, ...): a 16-bit I/O BAR or a
  // 32-bit non-prefetchable memory BAR decoding size bytes (a power of two). The address bits
  // above the size are writable, the rest read-only, so sizing by writing all ones works.
  void DefineIoBar(unsigned offset, uint32_t size);
  void DefineMemoryBar(unsigned offset, uint32_t size);

  // An absent function reads all ones and ignores writes (a board knob).
  bool present = true;

protected:
  // A model's identity at power-on: its class code (base class 15:8, sub-class 7:0) and, when it
  // has capabilities, the first one (the status register's list bit and the pointer).
  void SetClassCode(uint16_t class_code) { config_.Set(PciHeader::kClass, 2, class_code); }
  void ListCapabilities(uint8_t first);

private:
  std::string name_;
  ConfigSpace config_;
  NameCache access_names_;
};

// A PCI-to-PCI bridge (type-1 header): a PCH root port. Its bus-number register (0x18) decides
// on which bus the devices behind it answer. Command (0x04) bits 0/1 enable I/O and memory
// forwarding; I/O base/limit (0x1C) and memory base/limit (0x20) give the windows forwarded.
class PciBridge : public PciFunction {
public:
  PciBridge(std::string name, uint16_t vendor_id, uint16_t device_id);

  // Places a function behind the bridge, at device/function of its secondary bus.
  void AttachBehind(unsigned device, unsigned function, PciFunction* child);
  PciFunction* ChildAt(unsigned device, unsigned function) const;

  uint8_t SecondaryBus() const;
  uint8_t SubordinateBus() const;

  // Whether the bridge passes cycles to its secondary side at all. A plain bridge always does;
  // a model with power management does not while it is out of D0 (PCI PM: a bridge in D3hot
  // answers only its own configuration space).
  virtual bool ForwardsDownstream() const { return true; }

  // Whether the bridge forwards an I/O or memory access at address downstream: it forwards at
  // all, its window covers the address and the matching command enable bit is set.
  bool ForwardsIo(uint16_t port) const;
  bool ForwardsMemory(uint64_t address) const;

  const RegisterMap& Registers() const override { return Type1HeaderMap(); }
  PciBridge* AsBridge() override { return this; }
  const PciBridge* AsBridge() const override { return this; }

  const std::map<std::pair<unsigned, unsigned>, PciFunction*>& Children() const {
    return children_;
  }

  // A PCI Express port: its link reaches one component, so a type-0 cycle on the secondary bus
  // reaches device 0 only and devices 1..31 read all ones. Clear it for a conventional bridge.
  bool pcie_link = true;

private:
  std::map<std::pair<unsigned, unsigned>, PciFunction*> children_;
};

// Decodes configuration mechanism #1. The address port (0xCF8) holds a whole dword: enable bit
// 31, bus 23:16, device 15:11, function 10:8, register 7:2 (bits 1:0 are kept but do not select
// bytes). A data access at 0xCFC + k, k = 0..3, reaches byte k of the selected dword onward; an
// 8- or 16-bit access at 0xCFC reaches the dword's lowest byte or word. With the enable bit
// clear, data accesses go nowhere (read all ones). A data access that runs past 0xCFF and any
// access to 0xCF8 other than a dword produce no cycle either (read all ones, writes dropped).
class PciHostBridge : public PortDevice {
public:
  explicit PciHostBridge(Trace& trace) : trace_(trace) {}

  // Places a function on bus 0.
  void Attach(unsigned device, unsigned function, PciFunction* fn);

  // A function hidden by the chipset's function-disable register answers nothing, and nothing
  // behind it answers either.
  void SetHidden(unsigned device, unsigned function, bool hidden);
  bool IsHidden(unsigned device, unsigned function) const;

  // The function a configuration cycle for bus:device.function would reach now, or null.
  PciFunction* Route(unsigned bus, unsigned device, unsigned function) const;
  // Why a cycle Route finds no function for reads all ones: the function is switched off
  // (hidden by the chipset), or nothing answers there.
  AccessDetail Unanswered(unsigned bus, unsigned device, unsigned function) const;

  // Configuration cycles from the board itself (not traced as processor accesses).
  uint32_t ConfigRead(unsigned bus, unsigned device, unsigned function, unsigned offset,
                      unsigned width);
  void ConfigWrite(unsigned bus, unsigned device, unsigned function, unsigned offset,
                   unsigned width, uint32_t value);

  // The bus-0 function at device/function if it is present and not hidden, else null.
  PciFunction* AnsweringAt(unsigned device, unsigned function) const;
  // Every function attached to bus 0, as (device, function), whether it answers now or not.
  const std::map<std::pair<unsigned, unsigned>, PciFunction*>& Attached() const { return bus0_; }

  uint32_t PortRead(uint16_t port, unsigned width) override;
  void PortWrite(uint16_t port, unsigned width, uint32_t value) override;
  std::string_view PortName(uint16_t port) const override;

  uint32_t AddressRegister() const { return address_; }

private:
  // Where a data access at 0xCFC + byte reaches, when it produces a configuration cycle.
  struct Target {
    unsigned bus;
    unsigned device;
    unsigned function;
    unsigned offset;
  };
  bool Decode(unsigned byte, unsigned width, Target& target) const;

  Trace& trace_;
  uint32_t address_ = 0;
  std::map<std::pair<unsigned, unsigned>, PciFunction*> bus0_;
  // By device * 8 + function: what routing asks on every cycle.
  std::array<PciFunction*, 256> slots_{};
  std::array<bool, 256> hidden_{};
};

} // namespace sim
