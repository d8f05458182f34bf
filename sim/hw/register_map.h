// A device's registers, each declared once: where it sits, how wide it is, its name, its
// power-on value, whether it is one number (an identifier, an address) and its fields. A field is
// a run of bits with a name (or none, for bits that only have a behaviour), the names of its
// values where it has them, and what a write does to it:
//   read-only        writes leave it;
//   read-write       it takes the written value;
//   write-one-to-clear   a written one clears a bit, a written zero leaves it;
//   self-clearing    a written one acts (the write reports it to the device) and reads back 0;
// and a field may be gated: writes to it are dropped unless another field holds a given value.
// The register machinery (ConfigSpace, and every register block built on it) takes its write
// behaviour from these declarations, the models their offsets and masks, the trace its names and
// the account its decoding. The declarations are the simulator's own, written from the
// hardware's side, independent of the firmware's register headers, so that each checks the other.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sim {

enum class FieldKind : uint8_t {
  kReadOnly,
  kReadWrite,
  kWriteOneToClear,
  kSelfClearing,
};

// Writes to a gated field reach it only while the register at `offset` holds `value` in the bits
// of `mask`.
struct FieldGate {
  unsigned offset;
  unsigned size; // bytes
  uint64_t mask;
  uint64_t value;
};

struct FieldDecl {
  const char* name; // null: bits with a behaviour but no name of their own
  unsigned lsb;
  unsigned width; // bits
  FieldKind kind = FieldKind::kReadOnly;
  std::span<const char* const> values = {}; // names of the field's values, when it has them
  std::optional<FieldGate> gate = std::nullopt;

  // The field's bits within its register.
  constexpr uint64_t Mask() const {
    return (width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1) << lsb;
  }
  // The field's value in a register value, and a field value placed in the register's bits.
  constexpr uint64_t Of(uint64_t reg) const { return (reg & Mask()) >> lsb; }
  constexpr uint64_t Place(uint64_t value) const { return (value << lsb) & Mask(); }
};

// Bits with a behaviour and no name.
constexpr FieldDecl Bits(unsigned lsb, unsigned width, FieldKind kind) {
  return {.name = nullptr, .lsb = lsb, .width = width, .kind = kind};
}

// Field f, taking writes only while gate holds.
constexpr FieldDecl Gated(FieldDecl f, const FieldGate& gate) {
  f.gate = gate;
  return f;
}

struct RegisterDecl {
  unsigned offset;
  unsigned size; // bytes
  const char* name;
  std::span<const FieldDecl> fields = {};
  std::optional<uint64_t> reset = std::nullopt; // the power-on value, when the register has one
  // The register's bits are one number (an identifier, an address, a bus number, a pointer): a
  // change shows as the value before and after, in hex, not bit by bit.
  bool number = false;

  // The bits of the fields of one kind.
  constexpr uint64_t BitsOf(FieldKind kind) const {
    uint64_t bits = 0;
    for (const FieldDecl& f : fields) {
      bits |= f.kind == kind ? f.Mask() : 0;
    }
    return bits;
  }
  constexpr uint64_t Writable() const { return BitsOf(FieldKind::kReadWrite); }
  constexpr uint64_t WriteOneToClear() const { return BitsOf(FieldKind::kWriteOneToClear); }
  constexpr uint64_t SelfClearing() const { return BitsOf(FieldKind::kSelfClearing); }
  // A gate on field `f` of this register holding `value`.
  constexpr FieldGate When(const FieldDecl& f, uint64_t value) const {
    return {offset, size, f.Mask(), f.Place(value)};
  }
};

// Register r, whose bits are one number.
constexpr RegisterDecl Number(RegisterDecl r) {
  r.number = true;
  return r;
}

// Whole registers of plain storage: every bit read-write, no name.
inline constexpr FieldDecl kStorage8[] = {Bits(0, 8, FieldKind::kReadWrite)};
inline constexpr FieldDecl kStorage16[] = {Bits(0, 16, FieldKind::kReadWrite)};
inline constexpr FieldDecl kStorage32[] = {Bits(0, 32, FieldKind::kReadWrite)};

// What one write did beyond storing the written bits, for the device to act on.
struct WriteEffect {
  unsigned offset = 0;
  unsigned width = 0;
  uint32_t cleared = 0; // bits, in the access's positions, that a written one cleared
  uint32_t pulsed = 0;  // self-clearing bits written as one
  bool dropped = false; // the access reached gated bits while their gate was closed

  // One of the masks above as bits of register r; zero where the access missed r.
  uint64_t In(const RegisterDecl& r, uint32_t bits) const;
  uint64_t ClearedIn(const RegisterDecl& r) const { return In(r, cleared); }
  uint64_t PulsedIn(const RegisterDecl& r) const { return In(r, pulsed); }
  bool Reaches(const RegisterDecl& r) const {
    return offset < r.offset + r.size && r.offset < offset + width;
  }
};

// Up to 256 bytes of registers with per-bit behaviour: read-write bits take the written value,
// write-one-to-clear bits are cleared by a one, self-clearing bits report a written one and keep
// reading 0, gated bits take writes only while their gate holds, every other bit is read-only.
// PCI configuration space, and the I/O register blocks of the chipset and the LAN controller.
class ConfigSpace {
public:
  static constexpr unsigned kSize = 256;

  // Refuses an access of width 1, 2 or 4 that does not lie inside the space.
  static void Check(unsigned offset, unsigned width);

  // Reads and writes as a configuration cycle or a processor access sees them. offset need not
  // be aligned; width is 1, 2 or 4 and the access must not cross the end of the space. Gates are
  // judged by the registers as they were before the write.
  uint32_t Read(unsigned offset, unsigned width) const;
  WriteEffect Write(unsigned offset, unsigned width, uint32_t value);

  // Board set-up and test inspection: set or get raw bits, ignoring the behaviour.
  void Set(unsigned offset, unsigned width, uint32_t value);
  uint32_t Get(unsigned offset, unsigned width) const { return Read(offset, width); }
  // A declared register's value (up to 8 bytes), and one of its fields.
  uint64_t Value(const RegisterDecl& r) const;
  uint64_t FieldOf(const RegisterDecl& r, const FieldDecl& f) const { return f.Of(Value(r)); }

  // Which bits of [offset, offset + width) a write changes, clears with a one, or pulses. A bit
  // has one kind: declaring one takes the bit from the others.
  void SetWritable(unsigned offset, unsigned width, uint32_t mask) {
    SetKind(writable_, offset, width, mask);
  }
  void SetWriteOneToClear(unsigned offset, unsigned width, uint32_t mask) {
    SetKind(w1c_, offset, width, mask);
  }
  void SetSelfClearing(unsigned offset, unsigned width, uint32_t mask) {
    SetKind(self_clearing_, offset, width, mask);
  }
  // Bits of [offset, offset + width) whose writes are dropped unless `gate` holds.
  void SetGate(unsigned offset, unsigned width, uint32_t mask, const FieldGate& gate);
  // Where gates are judged: this space (the default) or another device's registers.
  void SetGateSource(const ConfigSpace* source) { gate_source_ = source; }

  // Gives the space the behaviour of every declared register: its fields' kinds and gates.
  void Declare(const RegisterDecl& r);
  // Sets a register that declares a power-on value to it.
  void Reset(const RegisterDecl& r);

private:
  void SetKind(std::array<uint8_t, kSize>& kind, unsigned offset, unsigned width, uint32_t mask);
  bool GateOpen(const FieldGate& gate) const;

  std::array<uint8_t, kSize> value_{};
  std::array<uint8_t, kSize> writable_{};
  std::array<uint8_t, kSize> w1c_{};
  std::array<uint8_t, kSize> self_clearing_{};
  std::array<uint8_t, kSize> gated_{};
  std::array<uint8_t, kSize> gate_of_{}; // index into gates_
  std::vector<FieldGate> gates_;
  const ConfigSpace* gate_source_ = nullptr;
};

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

  // Gives `space` the declared behaviour of every register.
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
