// A boardsim run: the order of life on one board — PEI, DXE dispatch with the SMM drivers' two
// runs, then the runtime events of a script — recorded as an account.
#pragma once

#include <vector>

#include "account.h"
#include "board/board.h"
#include "events.h"

namespace boardsim {

// The modules, in the order this board's dispatcher runs them: the PEI module, then the DXE
// drivers and the two SMM drivers. A module whose image is not built is listed as such.
struct ModuleInfo {
  const char* name;
  sim::ImageKind kind;
};
extern const std::vector<ModuleInfo> kModules;

struct SimulateOptions {
  // Every access and service call kept in the account's sections.
  bool trace = false;
  // The devices' registers compared before and after each section. Without it the account keeps
  // results, entries, notes and counts but lists no register changes: a sweep of many boards
  // that looks only at outcomes runs several times faster.
  bool changes = true;
};

// Runs everything on board and returns the account.
Account Simulate(sim::Board& board, const std::vector<Event>& events,
                 const SimulateOptions& options);

} // namespace boardsim
