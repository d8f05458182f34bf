// A device's register map: one declaration per register — where it sits, how wide it is, its
// name, its power-on value, which bits a write changes and which a one clears, and its fields
// with the names of their values. The model takes its reset values and write masks from it, the
// trace names accesses from it and the account decodes register changes with it. The declarations
// are the simulator's own, written from the hardware's side, independent of the firmware's register
// headers, so that each checks the other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

struct FieldDecl {
  const char* name;
  unsigned lsb;
  unsigned width;                       // bits
  std::vector<const char*> values = {}; // names of the field's values, when it has them
};

struct RegisterDecl {
  unsigned offset;
  unsigned size; // bytes
  const char* name;
  std::vector<FieldDecl> fields = {};
  std::optional<uint64_t> reset = std::nullopt; // the power-on value, when the map gives it
  uint64_t writable = 0;                        // bits a write changes
  uint64_t w1c = 0;                             // bits a written one clears
};

class ConfigSpace;

class RegisterMap {
public:
  RegisterMap(std::vector<RegisterDecl> registers) : registers_(std::move(registers)) {}
  // A map that extends `base`: a register here wins over one of base at the same bytes.
  RegisterMap(const RegisterMap& base, std::vector<RegisterDecl> registers);

  // The register that holds byte `offset`, or null.
  const RegisterDecl* At(unsigned offset) const;
  // Its name, empty when no register holds the byte.
  std::string NameAt(unsigned offset) const;
  // The register called `name`, or null.
  const RegisterDecl* Named(const std::string& name) const;

  const std::vector<RegisterDecl>& Registers() const { return registers_; }

  // Gives `space` the declared write masks (writable, then write-one-to-clear).
  void ApplyMasks(ConfigSpace& space) const;
  // Sets every register that declares a power-on value to it.
  void ApplyReset(ConfigSpace& space) const;

private:
  std::vector<RegisterDecl> registers_;
};

// One register as a snapshot of the device shows it: where it is ("+54 WAKECTL"), how many bits
// it has, its name and the declaration that decodes it (null where the device has none).
struct RegisterSlot {
  std::string label;
  unsigned bits;
  std::string name;
  const RegisterDecl* decl = nullptr;
};

// A device outside PCI configuration space whose registers the account follows: every device
// answers the same questions, so the account needs no knowledge of any one of them. The list of
// registers is the same for the device's life; reading their values builds no text, so that a
// snapshot before and after every step costs little.
class RegisterSource {
public:
  virtual ~RegisterSource() = default;
  virtual std::string SourceName() const = 0;
  virtual std::vector<RegisterSlot> RegisterSlots() const = 0;
  // The value of each register of RegisterSlots now, in the same order (at most 32 bits each).
  virtual void ReadRegisters(uint32_t* values) const = 0;
};

// The configuration header: bytes 0x00-0x3F of a type-0 function, and of a type-1 bridge.
const RegisterMap& Type0HeaderMap();
const RegisterMap& Type1HeaderMap();

// The PCI power-management capability's registers at `capability` (PMCAP, PMC, PMCSR with its
// fields, PMCSR_BSE, PMDATA).
std::vector<RegisterDecl> PowerManagementRegisters(unsigned capability);

} // namespace sim
