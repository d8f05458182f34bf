// The PEI and DXE dispatchers: a module starts once its dependency expression is true against
// the PPIs (PEI) or protocols (DXE) installed so far. Each pass evaluates every waiting module's
// expression against what is installed when the pass begins, then starts those that are true in
// volume order; passes repeat until one starts nothing. A module whose expression never becomes
// true is not started, and the outcome says what it still waits for.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "sim/firmware/platform_modules.h"
#include "uefi/base.h"

namespace sim {

class FirmwareCore;

struct DepexEvaluation {
  bool value = false;
  // A program this dispatcher does not run: an opcode the phase does not allow (BEFORE, AFTER
  // and SOR order drivers against each other and are not modelled; the PEI phase has none of
  // them), a stack that does not hold one value at END, a program without END.
  std::string error;
  std::vector<EFI_GUID> absent; // the GUIDs it pushes that are not installed, in program order
};

// Evaluates `program` with installed() answering whether a GUID is installed.
DepexEvaluation EvaluateDepex(std::span<const uint8_t> program, bool pei,
                              const std::function<bool(const EFI_GUID&)>& installed);

enum class DispatchMode {
  kByDependency, // as a firmware core does
  kAll,          // every module, in volume order, whatever its expression says
};

struct DispatchOutcome {
  struct Started {
    const PlatformModule* module;
    unsigned pass;
    bool expression_true; // false only in DispatchMode::kAll
    DepexEvaluation evaluation;
  };
  struct Waiting {
    const PlatformModule* module;
    DepexEvaluation evaluation; // at the end of the last pass
  };
  std::vector<Started> started; // in the order they were started
  std::vector<Waiting> not_dispatched;
};

// Runs one phase's dispatcher over `modules` (those of the phase: the PEI module for PEI, the
// DXE and SMM drivers for DXE). start() loads and starts one module.
DispatchOutcome Dispatch(const FirmwareCore& core, std::span<const PlatformModule* const> modules,
                         bool pei, DispatchMode mode,
                         const std::function<void(const DispatchOutcome::Started&)>& start);

// The platform's modules of one phase (the PEI module, or the DXE and SMM drivers) whose images
// are built, in volume order; the names of those that are not go to not_built when given. A
// non-empty `volume` narrows the platform's modules to those named there.
std::vector<const PlatformModule*> PhaseModules(const FirmwareCore& core, bool pei,
                                                std::vector<std::string>* not_built = nullptr,
                                                std::span<const std::string> volume = {});

// The volume a build for some modules alone carries: the named modules and, in turn, every
// module whose description produces a GUID their dependency expressions push. Volume order;
// an unknown name is left out (the caller checks names against PlatformModules()).
std::vector<std::string> VolumeFor(std::span<const std::string> names);

// Loads and starts one module as its phase's dispatcher does.
void StartModule(FirmwareCore& core, const PlatformModule& module);

// Starts the platform's built modules as a firmware core does: the PEI dispatcher, then the DXE
// dispatcher, each by dependency expression.
void BootPlatform(FirmwareCore& core);

} // namespace sim
