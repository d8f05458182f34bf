// A boardsim run: the order of life on one board — PEI, DXE dispatch by dependency expression
// with the SMM drivers' two runs, then the runtime events of a script — recorded as an account.
#pragma once

#include <vector>

#include "account.h"
#include "events.h"
#include "sim/board/board.h"
#include "sim/firmware/dispatch.h"

namespace boardsim {

struct SimulateOptions {
  // Every access and service call kept in the account's sections.
  bool trace = false;
  // The devices' registers compared before and after each section. Without it the account keeps
  // results, entries, notes and counts but lists no register changes: a sweep of many boards
  // that looks only at outcomes runs several times faster.
  bool changes = true;
  // By dependency expression, as a firmware core dispatches; kAll starts every module whatever
  // its expression says, to try an entry on a board that lacks what it needs.
  sim::DispatchMode dispatch = sim::DispatchMode::kByDependency;
  // The modules the volume carries (sim::VolumeFor of those asked for); empty: all of them.
  std::vector<std::string> volume;
  // With changes, only these devices' registers (as the account names them: "root port 4"), when
  // not empty; the s3 event still compares every register.
  std::vector<std::string> changes_of;
  // When set, the run builds its account here as it goes, so a debugger that holds the run can
  // print the sections finished so far; Simulate still returns the whole account.
  Account* progress = nullptr;
};

// Runs everything on board and returns the account.
Account Simulate(sim::Board& board, const std::vector<Event>& events,
                 const SimulateOptions& options);

} // namespace boardsim
