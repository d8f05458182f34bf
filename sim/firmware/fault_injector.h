// Service fault knobs: a named service fails with a chosen status for chosen calls, so that a
// test can drive a module down the path it takes when the firmware or the board lets it down.
//
// Every service that consults a knob has its name in FaultKnob: the core's own boot, runtime, SMM
// and PEI services and boot-script recorder, and the services of the board's own protocols (the
// SMM variable protocol and the board protocols), whose interfaces are firmware interfaces
// although the board produces them. A knob named by text is looked up in the one name table; a
// name that is not there is refused with the known ones, since a misspelt knob would inject
// nothing.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "sim/base/trace.h"
#include "uefi/base.h"

namespace sim {

enum class FaultKnob {
  // Boot services.
  kLocateProtocol,
  kHandleProtocol,
  kInstallProtocolInterface,
  kStall,
  // Runtime services.
  kGetVariable,
  kSetVariable,
  // The SMM base protocol and the SMM CPU I/O.
  kRegister,
  kInSmm,
  kGetSmstLocation,
  kSmmIoMemRead,
  kSmmIoMemWrite,
  kSmmIoIoRead,
  kSmmIoIoWrite,
  // PEI services.
  kInstallPpi,
  kLocatePpi,
  kCreateHob,
  // The S3 boot-script save protocol.
  kBootScriptWrite,
  // The board's SMM variable protocol.
  kSmmGetVariable,
  kSmmSetVariable,
  // The board protocols.
  kSetBoardSignal,
  kQueryBoardValue,
  kReadByte,
  kWriteByte,
  kGetDeviceIds,
};

// The knobs' names, as tests and the trace spell them, in FaultKnob order.
inline constexpr std::array<std::string_view, 24> kFaultKnobNames = {
    "LocateProtocol",
    "HandleProtocol",
    "InstallProtocolInterface",
    "Stall",
    "GetVariable",
    "SetVariable",
    "Register",
    "InSmm",
    "GetSmstLocation",
    "SmmIo.Mem.Read",
    "SmmIo.Mem.Write",
    "SmmIo.Io.Read",
    "SmmIo.Io.Write",
    "InstallPpi",
    "LocatePpi",
    "CreateHob",
    "BootScriptWrite",
    "SmmVariable.GetVariable",
    "SmmVariable.SetVariable",
    "BoardSignal.SetBoardSignal",
    "BoardQuery.QueryBoardValue",
    "ByteStore.ReadByte",
    "ByteStore.WriteByte",
    "DeviceId.GetDeviceIds",
};
static_assert(kFaultKnobNames.size() == static_cast<size_t>(FaultKnob::kGetDeviceIds) + 1,
              "one name per knob");

constexpr std::string_view FaultKnobName(FaultKnob knob) {
  return kFaultKnobNames[static_cast<size_t>(knob)];
}

// Every knob, in FaultKnob order.
constexpr std::array<FaultKnob, kFaultKnobNames.size()> AllFaultKnobs() {
  std::array<FaultKnob, kFaultKnobNames.size()> knobs{};
  for (size_t i = 0; i < knobs.size(); ++i) {
    knobs[i] = static_cast<FaultKnob>(i);
  }
  return knobs;
}

// The knob of that name; anything else throws std::invalid_argument naming the known ones.
FaultKnob ParseFaultKnob(std::string_view name);

// A service that a fault knob makes fail: after `skip` calls succeed, the next `times` calls
// (all when negative) return `status` without doing anything.
struct ServiceFault {
  EFI_STATUS status = EFI_DEVICE_ERROR;
  unsigned skip = 0;
  int times = -1;
  unsigned calls = 0;
};

class FaultInjector {
public:
  explicit FaultInjector(Trace& trace) : trace_(trace) {}

  void Fail(FaultKnob knob, EFI_STATUS status, unsigned skip = 0, int times = -1) {
    faults_[knob] = ServiceFault{status, skip, times, 0};
  }
  void Clear() { faults_.clear(); }
  bool Armed() const { return !faults_.empty(); }

  // Consulted by each service at its start: the status to fail with, if a fault applies now.
  std::optional<EFI_STATUS> Injected(FaultKnob knob);
  // The same, and when a fault applies, the call is traced with its arguments as failed.
  std::optional<EFI_STATUS> Faulted(FaultKnob knob, const std::string& args);
  // The same for a service called on every access (the SMM CPU I/O interface): the arguments are
  // put into words only when a fault is registered for it.
  template <class DescribeArgs>
  std::optional<EFI_STATUS> FaultedLazily(FaultKnob knob, DescribeArgs describe_args) {
    if (!Armed()) {
      return std::nullopt;
    }
    return Faulted(knob, describe_args());
  }

private:
  Trace& trace_;
  std::map<FaultKnob, ServiceFault> faults_;
};

} // namespace sim
