#include "snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace boardsim {
namespace {

void Put(DeviceState& state, const std::string& device, const std::string& reg, uint32_t value,
         std::vector<Span> spans = {}) {
  unsigned bits = 0;
  for (const Span& span : spans) {
    bits = std::max(bits, span.shift + span.bits);
  }
  const unsigned width = bits == 0 || bits > 16 ? 32u : bits > 8 ? 16u : 8u;
  state[device + " " + reg] = Register{device, reg, value, std::move(spans), width};
}

std::string FieldValue(const sim::FieldDecl& f, uint32_t v) {
  if (v < f.values.size()) {
    return f.values[v];
  }
  return f.width == 1 ? fmt::format("{}", v) : fmt::format("0x{:X}", v);
}

// The fields and bits that differ between two values of a register.
std::vector<std::string> Decode(const std::vector<Span>& spans, uint32_t before, uint32_t after) {
  std::vector<std::string> out;
  for (const Span& span : spans) {
    const uint32_t mask = span.bits == 32 ? 0xFFFFFFFF : (1u << span.bits) - 1;
    const uint32_t b = (before >> span.shift) & mask;
    const uint32_t a = (after >> span.shift) & mask;
    if (a == b) {
      continue;
    }
    uint32_t named = 0;
    if (span.decl != nullptr) {
      for (const sim::FieldDecl& f : span.decl->fields) {
        const uint32_t fmask = f.width == 32 ? 0xFFFFFFFF : (1u << f.width) - 1;
        const uint32_t fb = (b >> f.lsb) & fmask;
        const uint32_t fa = (a >> f.lsb) & fmask;
        named |= fmask << f.lsb;
        if (fb != fa) {
          out.push_back(fmt::format("{}.{} {} -> {}", span.name, f.name, FieldValue(f, fb),
                                    FieldValue(f, fa)));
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
std::vector<std::pair<std::string, sim::PciFunction*>> AllFunctions(sim::Board& board) {
  std::vector<std::pair<std::string, sim::PciFunction*>> all;
  for (const auto& [location, f] : board.hw.pci.Attached()) {
    if (f == nullptr) {
      continue;
    }
    all.emplace_back(fmt::format("0:{}.{}", location.first, location.second), f);
    if (auto* bridge = f->AsBridge()) {
      for (const auto& [child_location, child] : bridge->Children()) {
        all.emplace_back(fmt::format("{}:{}.{}", bridge->SecondaryBus(), child_location.first,
                                     child_location.second),
                         child);
      }
    }
  }
  return all;
}

// Every PCI function of the board, whether it answers now or not. This board's bridges forward
// no bus above 15.
std::set<const sim::PciFunction*> ReachableFunctions(sim::Board& board) {
  std::set<const sim::PciFunction*> reachable;
  for (unsigned bus = 0; bus < 16; ++bus) {
    for (unsigned dev = 0; dev < 32; ++dev) {
      for (unsigned fn = 0; fn < 8; ++fn) {
        const sim::PciFunction* f = board.hw.pci.Route(bus, dev, fn);
        if (f != nullptr && f->present) {
          reachable.insert(f);
        }
      }
    }
  }
  return reachable;
}

DeviceState SnapshotDevices(sim::Board& board) {
  DeviceState state;
  const std::set<const sim::PciFunction*> reachable = ReachableFunctions(board);
  for (const auto& entry : AllFunctions(board)) {
    sim::PciFunction* f = entry.second;
    // A function is named by what it is, not by where it sits: a bridge's bus numbers may move.
    const std::string device = f->Name();
    for (unsigned reg = 0; reg < sim::ConfigSpace::kSize; reg += 4) {
      std::vector<Span> spans = SpansOf(*f, reg);
      std::string names;
      for (const Span& s : spans) {
        names += (names.empty() ? " " : "/") + s.name;
      }
      if (spans.empty()) {
        spans.push_back({"", 0, 32});
      }
      Put(state, device, fmt::format("[{:02X}]{}", reg, names), f->Config().Get(reg, 4),
          std::move(spans));
    }
    Put(state, device, "answers configuration cycles", reachable.count(f) != 0,
        {{"answers", 0, 1}});
  }
  for (const sim::RegisterSource* source : board.RegisterSources()) {
    for (const sim::RegisterValue& r : source->RegisterValues()) {
      Put(state, source->SourceName(), r.label, r.value, {{r.name, 0, r.bits, r.decl}});
    }
  }
  // The board data fields the modules read and write in place.
  for (const sim::BoardDataField& f : sim::kBoardDataFields) {
    uint32_t value = 0;
    std::memcpy(&value, board.BoardDataArea(f.area) + f.offset, f.width);
    Put(state, fmt::format("board data {}", f.area), fmt::format("[{:X}] {}", f.offset, f.name),
        value, {{f.name, 0, 8 * f.width}});
  }
  if (board.board_signal != nullptr) {
    for (const auto& [signal, level] : board.board_signal->Levels()) {
      Put(state, "board signal", fmt::format("{}", signal), level,
          {{fmt::format("signal {}", signal), 0, 32}});
    }
  }
  return state;
}

std::vector<Change> Changes(const DeviceState& before, const DeviceState& after) {
  std::vector<Change> changes;
  for (const auto& [key, reg] : after) {
    const auto it = before.find(key);
    if (it != before.end() && it->second.value == reg.value) {
      continue;
    }
    Change c{reg.device, reg.reg, std::nullopt, reg.value, {}, reg.bits};
    if (it != before.end()) {
      c.before = it->second.value;
      c.decoded = Decode(reg.spans, it->second.value, reg.value);
    }
    changes.push_back(std::move(c));
  }
  for (const auto& [key, reg] : before) {
    if (after.count(key) == 0) {
      changes.push_back({reg.device, reg.reg, reg.value, std::nullopt, {}, reg.bits});
    }
  }
  return changes;
}

} // namespace boardsim
