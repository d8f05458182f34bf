#include "snapshot.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>

#include "sim/base/arena.h"
#include "sim/base/names.h"

namespace boardsim {
namespace {

// The width a register is shown with: its spans' extent, rounded up to 8, 16 or 32 bits.
unsigned WidthOf(const std::vector<Span>& spans) {
  unsigned bits = 0;
  for (const Span& span : spans) {
    bits = std::max(bits, span.shift + span.bits);
  }
  return bits == 0 || bits > 16 ? 32u : bits > 8 ? 16u : 8u;
}

// A value of `bits` bits in hex, with as many digits as the bits take: "0x1217", "0x03".
std::string Hex(uint32_t v, unsigned bits) {
  return fmt::format("0x{:0{}X}", v, (bits + 3) / 4);
}

// A field's value: its name where the field names its values, 0 or 1 for a flag, hex otherwise.
std::string FieldValue(const sim::FieldDecl& f, uint32_t v) {
  if (v < f.values.size()) {
    return f.values[v];
  }
  return f.width == 1 ? fmt::format("{}", v) : Hex(v, f.width);
}

// The fields and bits that differ between two values of a register. A register that is one
// number shows as that number; a field that fills its register and bears its name stands for it.
std::vector<std::string> Decode(const std::vector<Span>& spans, uint32_t before, uint32_t after) {
  std::vector<std::string> out;
  for (const Span& span : spans) {
    const uint32_t mask = span.bits == 32 ? 0xFFFFFFFF : (1u << span.bits) - 1;
    const uint32_t b = (before >> span.shift) & mask;
    const uint32_t a = (after >> span.shift) & mask;
    if (a == b) {
      continue;
    }
    if (span.number || (span.decl != nullptr && span.decl->number)) {
      out.push_back(fmt::format("{} {} -> {}", span.name, Hex(b, span.bits), Hex(a, span.bits)));
      continue;
    }
    uint32_t named = 0;
    if (span.decl != nullptr) {
      for (const sim::FieldDecl& f : span.decl->fields) {
        if (f.name == nullptr) {
          continue; // bits with a behaviour but no name are listed as bits
        }
        const uint32_t fmask = f.width == 32 ? 0xFFFFFFFF : (1u << f.width) - 1;
        const uint32_t fb = (b >> f.lsb) & fmask;
        const uint32_t fa = (a >> f.lsb) & fmask;
        named |= fmask << f.lsb;
        if (fb != fa) {
          const bool whole = f.lsb == 0 && f.width == span.bits && span.name == f.name;
          out.push_back(fmt::format("{} {} -> {}", whole ? span.name : span.name + "." + f.name,
                                    FieldValue(f, fb), FieldValue(f, fa)));
        }
      }
    }
    // Bits without a name, together on one line.
    std::string set;
    std::string cleared;
    for (unsigned bit = 0; bit < span.bits; ++bit) {
      const uint32_t m = 1u << bit;
      if ((named & m) == 0 && ((a ^ b) & m) != 0) {
        std::string& list = (a & m) != 0 ? set : cleared;
        list += fmt::format("{}{}", list.empty() ? "" : ", ", bit);
      }
    }
    if (!set.empty() || !cleared.empty()) {
      out.push_back(fmt::format("{}{}{}{}", span.name.empty() ? "" : span.name + ": ",
                                set.empty() ? "" : "bits set " + set,
                                !set.empty() && !cleared.empty() ? "; " : "",
                                cleared.empty() ? "" : "bits cleared " + cleared));
    }
  }
  return out;
}

// Whether a function answers configuration cycles, as a register of one field.
constexpr const char* kNoYes[] = {"no", "yes"};
constexpr sim::FieldDecl kAnswersFields[] = {{"answers", 0, 1, sim::FieldKind::kReadOnly, kNoYes}};
constexpr sim::RegisterDecl kAnswers{0, 1, "answers", kAnswersFields};

std::vector<Span> SpansOf(const sim::PciFunction& f, unsigned reg) {
  std::vector<Span> spans;
  for (unsigned i = 0; i < 4; ++i) {
    const sim::RegisterDecl* decl = f.Registers().At(reg + i);
    if (decl == nullptr) {
      continue;
    }
    if (!spans.empty() && spans.back().decl == decl) {
      spans.back().bits += 8;
    } else {
      spans.push_back({decl->name, 8 * i, 8, decl});
    }
  }
  return spans;
}

} // namespace

// Every PCI function with where it sits: bus 0 by its location, a function behind a bridge by
// the bridge's secondary bus now.
std::vector<std::pair<PciPlace, sim::PciFunction*>> PlacedFunctions(sim::Board& board) {
  std::vector<std::pair<PciPlace, sim::PciFunction*>> all;
  for (const auto& [location, f] : board.hw.pci.Attached()) {
    if (f == nullptr) {
      continue;
    }
    all.emplace_back(PciPlace{0, location.first, location.second}, f);
    if (auto* bridge = f->AsBridge()) {
      for (const auto& [child_location, child] : bridge->Children()) {
        all.emplace_back(
            PciPlace{bridge->SecondaryBus(), child_location.first, child_location.second}, child);
      }
    }
  }
  return all;
}

std::vector<std::pair<std::string, sim::PciFunction*>> AllFunctions(sim::Board& board) {
  std::vector<std::pair<std::string, sim::PciFunction*>> all;
  for (const auto& [place, f] : PlacedFunctions(board)) {
    all.emplace_back(fmt::format("{}:{}.{}", place.bus, place.device, place.function), f);
  }
  return all;
}

// Every PCI function of the board that answers configuration cycles now: each one routed at the
// one location where it sits.
std::set<const sim::PciFunction*> ReachableFunctions(sim::Board& board) {
  std::set<const sim::PciFunction*> reachable;
  const sim::PciHostBridge& pci = board.hw.pci;
  for (const auto& [location, f] : pci.Attached()) {
    if (f == nullptr) {
      continue;
    }
    if (pci.Route(0, location.first, location.second) == f) {
      reachable.insert(f);
    }
    if (const sim::PciBridge* bridge = f->AsBridge()) {
      for (const auto& [child_location, child] : bridge->Children()) {
        if (child != nullptr && pci.Route(bridge->SecondaryBus(), child_location.first,
                                          child_location.second) == child) {
          reachable.insert(child);
        }
      }
    }
  }
  return reachable;
}

DeviceSnapshots::DeviceSnapshots(sim::Board& board, std::span<const std::string> devices)
    : board_(board) {
  const auto wanted = [devices](const std::string& device) {
    return devices.empty() || std::find(devices.begin(), devices.end(), device) != devices.end();
  };
  std::unordered_map<std::string, unsigned> by_key;
  for (const auto& [place, f] : PlacedFunctions(board)) {
    // A function is named by what it is, not by where it sits: a bridge's bus numbers may move.
    const std::string& device = f->Name();
    if (!wanted(device)) {
      continue;
    }
    for (unsigned reg = 0; reg < sim::ConfigSpace::kSize; reg += 4) {
      std::vector<Span> spans = SpansOf(*f, reg);
      std::string names;
      for (const Span& s : spans) {
        names += (names.empty() ? " " : "/") + s.name;
      }
      if (spans.empty()) {
        spans.push_back({"", 0, 32});
      }
      Add({.device = device,
           .reg = fmt::format("[{:02X}]{}", reg, names),
           .spans = std::move(spans),
           .from = From::kConfig,
           .function = f,
           .offset = reg,
           .pci = place,
           .reg_offset = reg},
          by_key);
    }
    Add({.device = device,
         .reg = "answers configuration cycles",
         .spans = {{kAnswers.name, 0, 1, &kAnswers}},
         .from = From::kAnswers,
         .function = f,
         .pci = place},
        by_key);
  }
  for (const sim::RegisterSource* source : board.RegisterSources()) {
    const std::string device = source->SourceName();
    if (!wanted(device)) {
      continue;
    }
    sources_.push_back(source);
    source_first_.push_back(source_values_);
    for (sim::RegisterSlot& r : source->RegisterSlots()) {
      Add({.device = device,
           .reg = std::move(r.label),
           .spans = {{std::move(r.name), 0, r.bits, r.decl}},
           .from = From::kSource,
           .offset = source_values_++},
          by_key);
    }
  }
  // The board data fields the modules read and write in place.
  for (unsigned i = 0; i < std::size(sim::kBoardDataFields); ++i) {
    const sim::BoardDataField& f = sim::kBoardDataFields[i];
    if (!wanted(fmt::format("board data {}", f.area))) {
      continue;
    }
    Add({.device = fmt::format("board data {}", f.area),
         .reg = fmt::format("[{:X}] {}", f.offset, f.name),
         .spans = {{f.name, 0, 8 * f.width, nullptr, !f.flags}},
         .from = From::kBoardData,
         .offset = i,
         .reg_offset = f.offset},
        by_key);
  }
}

void DeviceSnapshots::Add(Slot slot, std::unordered_map<std::string, unsigned>& by_key) {
  slot.key = slot.device + " " + slot.reg;
  slot.bits = WidthOf(slot.spans);
  // Two registers under one name are one register of the account: the later one stands.
  const auto [it, added] = by_key.emplace(slot.key, slots_.size());
  if (!added) {
    slots_[it->second] = std::move(slot);
    return;
  }
  slots_.push_back(std::move(slot));
}

DeviceSnapshots::State DeviceSnapshots::Take() const {
  State state;
  state.values.resize(slots_.size());
  std::vector<uint32_t> source_values(source_values_);
  for (size_t i = 0; i < sources_.size(); ++i) {
    sources_[i]->ReadRegisters(source_values.data() + source_first_[i]);
  }
  const std::set<const sim::PciFunction*> reachable = ReachableFunctions(board_);
  for (size_t i = 0; i < slots_.size(); ++i) {
    const Slot& slot = slots_[i];
    uint32_t& value = state.values[i];
    switch (slot.from) {
    case From::kConfig:
      value = slot.function->Config().Get(slot.offset, 4);
      break;
    case From::kAnswers:
      value = reachable.count(slot.function) != 0;
      break;
    case From::kSource:
      value = source_values[slot.offset];
      break;
    case From::kBoardData: {
      // The area's address is a field of the board data protocol, which any module may
      // overwrite: the field is read only when it lies in the arena.
      const sim::BoardDataField& f = sim::kBoardDataFields[slot.offset];
      const uint8_t* area = board_.BoardDataArea(f.area);
      // The area from its start to the field's end, so that a wild start cannot wrap past it.
      if (board_.arena.Contains(area, f.offset + f.width)) {
        std::memcpy(&value, area + f.offset, f.width);
      } else {
        value = 0;
        state.unreadable.emplace(
            i, fmt::format("not read: the board data protocol gives area {} at 0x{:X}, outside the "
                           "simulator's memory",
                           f.area, reinterpret_cast<uintptr_t>(area)));
      }
      break;
    }
    }
  }
  if (board_.board_signal != nullptr) {
    state.signals = board_.board_signal->Levels();
  }
  return state;
}

namespace {

using sim::Lower;

uint32_t Bits(uint32_t value, unsigned shift, unsigned bits) {
  return (value >> shift) & (bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1);
}

} // namespace

std::optional<DeviceSnapshots::Reading> DeviceSnapshots::Read(const std::string& device,
                                                              const std::string& name,
                                                              std::string& error) const {
  const size_t dot = name.find('.');
  const std::string reg = Lower(name.substr(0, dot));
  const std::string field = dot == std::string::npos ? "" : Lower(name.substr(dot + 1));
  std::set<std::string> devices;
  bool device_known = false;
  for (size_t i = 0; i < slots_.size(); ++i) {
    const Slot& slot = slots_[i];
    devices.insert(slot.device);
    if (Lower(slot.device) != Lower(device)) {
      continue;
    }
    device_known = true;
    // By offset, the whole register; by name, the bits that name holds.
    const Span* span = nullptr;
    unsigned shift = 0;
    unsigned bits = slot.bits;
    if (reg.starts_with('[') ? Lower(slot.reg).starts_with(reg) : Lower(slot.reg) == reg) {
      span = slot.spans.size() == 1 ? &slot.spans[0] : nullptr;
    } else {
      const auto it = std::find_if(slot.spans.begin(), slot.spans.end(),
                                   [&reg](const Span& s) { return Lower(s.name) == reg; });
      if (it == slot.spans.end()) {
        continue;
      }
      span = &*it;
      shift = it->shift;
      bits = it->bits;
    }
    const State state = Take();
    if (const auto lost = state.unreadable.find(i); lost != state.unreadable.end()) {
      error = fmt::format("{} {}: {}", slot.device, slot.reg, lost->second);
      return std::nullopt;
    }
    Reading reading{Bits(state.values[i], shift, bits), nullptr,
                    fmt::format("{} {}", slot.device, name.substr(0, dot))};
    if (field.empty()) {
      return reading;
    }
    if (span != nullptr && span->decl != nullptr) {
      for (const sim::FieldDecl& f : span->decl->fields) {
        if (f.name != nullptr && Lower(f.name) == field) {
          reading.value = Bits(static_cast<uint32_t>(reading.value), f.lsb, f.width);
          reading.field = &f;
          reading.name += std::string(".") + f.name;
          return reading;
        }
      }
    }
    error = fmt::format("{} {} has no field {}", slot.device, name.substr(0, dot),
                        name.substr(dot + 1));
    return std::nullopt;
  }
  error = device_known ? fmt::format("{} has no register {}", device, name.substr(0, dot))
                       : fmt::format("this board has no device \"{}\" (devices: {})", device,
                                     fmt::join(devices, ", "));
  return std::nullopt;
}

std::vector<Change> DeviceSnapshots::Changes(const State& before, const State& after) const {
  // Changed registers, then in the order of their names (below).
  std::vector<std::pair<std::string, Change>> changed;
  for (size_t i = 0; i < slots_.size(); ++i) {
    const Slot& slot = slots_[i];
    const auto lost_before = before.unreadable.find(i);
    const auto lost_after = after.unreadable.find(i);
    const bool readable_before = lost_before == before.unreadable.end();
    const bool readable_after = lost_after == after.unreadable.end();
    if (!readable_before || !readable_after) {
      // A register that could not be read at the start or the end: the values that were read,
      // and why the others were not.
      Change c{slot.device, slot.reg, std::nullopt, std::nullopt,   {},
               slot.bits,   {},       slot.pci,     slot.reg_offset};
      if (readable_before) {
        c.before = before.values[i];
      } else {
        c.decoded.push_back("before: " + lost_before->second);
      }
      if (readable_after) {
        c.after = after.values[i];
      } else {
        c.decoded.push_back("after: " + lost_after->second);
      }
      // Every section that ends with a register it could not read says so.
      changed.emplace_back(slot.key, std::move(c));
      continue;
    }
    if (before.values[i] != after.values[i]) {
      changed.emplace_back(slot.key, Change{slot.device,
                                            slot.reg,
                                            before.values[i],
                                            after.values[i],
                                            Decode(slot.spans, before.values[i], after.values[i]),
                                            slot.bits,
                                            {},
                                            slot.pci,
                                            slot.reg_offset});
    }
  }
  for (const auto& [signal, level] : after.signals) {
    const auto it = before.signals.find(signal);
    if (it != before.signals.end() && it->second == level) {
      continue;
    }
    // A signal is numbered in hex, as the ports and registers are.
    const std::string reg = fmt::format("0x{:X}", signal);
    Change c{"board signal", reg, std::nullopt, level, {}, 32, {}, std::nullopt, signal};
    if (it != before.signals.end()) {
      c.before = it->second;
      c.decoded = {fmt::format("level {} -> {}", it->second, level)};
    }
    changed.emplace_back(fmt::format("board signal {:08X}", signal), std::move(c));
  }
  std::stable_sort(changed.begin(), changed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Nothing goes: the registers are the board's for its life, and a board signal, once set,
  // keeps a level.
  std::vector<Change> changes;
  for (auto& [key, change] : changed) {
    changes.push_back(std::move(change));
  }
  return changes;
}

} // namespace boardsim
