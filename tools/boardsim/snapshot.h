// Device snapshots for the account: every register of every device the board has, with the
// register map that decodes it, and the changes between two snapshots, field by field.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "account.h"
#include "board/board.h"

namespace boardsim {

// A register of the snapshot, with the named registers its bits hold ("PMCSR" in bits 15:0 of
// the dword at 0xA4, "PMDATA" in bits 31:24).
struct Span {
  std::string name;
  unsigned shift;
  unsigned bits;
  const sim::RegisterDecl* decl = nullptr; // the register's declaration, for its fields
};

struct Register {
  std::string device;
  std::string reg;
  uint32_t value;
  std::vector<Span> spans;
  unsigned bits; // the register's width
};

using DeviceState = std::map<std::string, Register>;

// Every register of the board's devices now.
DeviceState SnapshotDevices(sim::Board& board);
// The registers whose value differs, with the fields that changed.
std::vector<Change> Changes(const DeviceState& before, const DeviceState& after);
// Every PCI function with where it sits: bus 0 by its location, a function behind a bridge by
// the bridge's secondary bus now.
std::vector<std::pair<std::string, sim::PciFunction*>> AllFunctions(sim::Board& board);
// Every PCI function of the board that answers configuration cycles now.
std::set<const sim::PciFunction*> ReachableFunctions(sim::Board& board);

} // namespace boardsim
