// Device snapshots for the account: every register of every device the board has, with the
// register map that decodes it, and the changes between two snapshots, field by field.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "account.h"
#include "sim/board/board.h"

namespace boardsim {

// A register of the snapshot, with the named registers its bits hold ("PMCSR" in bits 15:0 of
// the dword at 0xA4, "PMDATA" in bits 31:24).
struct Span {
  std::string name;
  unsigned shift;
  unsigned bits;
  const sim::RegisterDecl* decl = nullptr; // the register's declaration, for its fields
  bool number = false; // one value (a code, a count) without a declaration: shown in hex
};

// The registers of every device the board has, laid out once per board: one slot per register,
// in the order the account lists changes, each with the names that decode it. A snapshot is then
// just the values, slot by slot, and a change is a slot whose value differs; words are built only
// for those.
class DeviceSnapshots {
public:
  // The values of one moment: one per slot, and the board signals (which appear when first set).
  // A register kept in memory a module can write (the board data areas, found through pointers
  // in the board's data protocol) may not be readable at all: such a slot's value is 0 and why it
  // could not be read is kept by slot.
  struct State {
    std::vector<uint32_t> values;
    std::map<uint32_t, uint32_t> signals;
    std::map<size_t, std::string> unreadable;
  };

  // Every device's registers, or those of the devices named (as the account names them: "root
  // port 4", "LAN", "board data ...") when `devices` is not empty.
  explicit DeviceSnapshots(sim::Board& board, std::span<const std::string> devices = {});

  // Every register of the board's devices now.
  State Take() const;
  // The registers whose value differs, with the fields that changed.
  std::vector<Change> Changes(const State& before, const State& after) const;

  // One register, or one field of it, now: the device as the account names it ("root port 4"),
  // the register by a name its bits hold ("PMCSR") or by its offset ("[DC]"), and the field
  // after a dot ("PMCSR.PME_En"), all without regard to case. nullopt and `error` set when
  // nothing has that name, or the register cannot be read.
  struct Reading {
    uint64_t value = 0;
    const sim::FieldDecl* field = nullptr; // for the names of the field's values
    std::string name;                      // as the account names it: "LAN PMCSR.PME_En"
  };
  std::optional<Reading> Read(const std::string& device, const std::string& name,
                              std::string& error) const;

private:
  // Where a slot's value comes from.
  enum class From { kConfig, kAnswers, kSource, kBoardData };
  struct Slot {
    std::string key; // device and register: the order of the account's changes
    std::string device;
    std::string reg;
    std::vector<Span> spans;
    unsigned bits; // the register's width
    From from;
    const sim::PciFunction* function = nullptr; // kConfig, kAnswers
    unsigned offset = 0; // kConfig: the dword; kSource: the first value of the source; kBoardData:
                         // the field's index
    // What the account's change gives as numbers: the function's place, the register's offset.
    std::optional<PciPlace> pci;
    std::optional<uint32_t> reg_offset;
  };
  // Adds a slot; one already added under the same name (by_key) gives way to it.
  void Add(Slot slot, std::unordered_map<std::string, unsigned>& by_key);

  sim::Board& board_;
  std::vector<Slot> slots_;
  std::vector<const sim::RegisterSource*> sources_;
  std::vector<unsigned> source_first_; // each source's first value in the read-out buffer
  unsigned source_values_ = 0;
};

// Every PCI function with where it sits: bus 0 by its location, a function behind a bridge by
// the bridge's secondary bus now.
std::vector<std::pair<PciPlace, sim::PciFunction*>> PlacedFunctions(sim::Board& board);
// The same, each place as the account writes it: "0:28.3".
std::vector<std::pair<std::string, sim::PciFunction*>> AllFunctions(sim::Board& board);
// Every PCI function of the board that answers configuration cycles now, where it sits.
std::set<const sim::PciFunction*> ReachableFunctions(sim::Board& board);

} // namespace boardsim
