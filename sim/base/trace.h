// The trace: every port, configuration and MMIO access and every service call the board sees,
// in order, with width, address, value and the decoded register name where the model knows it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sim {

enum class TraceKind : uint8_t {
  kPortRead,
  kPortWrite,
  kConfigRead, // a PCI configuration cycle, decoded by the host bridge
  kConfigWrite,
  kMmioRead,
  kMmioWrite,
  kService, // a firmware-core, board-protocol or PEI service call
  kNote,    // a mark the simulator itself sets (image load, entry start and end, SMI)
};

// How an access reached the hardware: the processor's own port instructions (a direct access
// from a boot-time image) or the SMM CPU I/O interface.
enum class AccessPath : uint8_t { kDirect, kSmmIo, kBoard };

// What an access's detail says, kept as a code and put into words when the event is rendered.
enum class AccessDetail : uint8_t {
  kNone,
  kUnclaimed,   // no device decodes the port or address
  kAbsent,      // a configuration cycle to a function that does not answer
  kSwitchedOff, // a configuration cycle to a function the chipset has switched off
  kChange,      // a configuration write: the dword before and after it
  kDropped,     // the note that ends a full trace: `value` counts the events after it
};

// One event, a plain record: names are views of text that lives as long as the board (a device's
// own register names, or the trace's text store for service calls and notes), and the rest is
// numbers, so recording costs a copy and the words are built only when someone reads them.
struct TraceEvent {
  uint64_t time_ns = 0;
  TraceKind kind = TraceKind::kNote;
  AccessPath path = AccessPath::kBoard;
  unsigned width = 0;   // bytes: 1, 2, 4 (8 for 64-bit memory)
  uint64_t address = 0; // port, physical address, or for configuration cycles the CfgAddress
                        // form (0x80000000 | bus << 16 | dev << 11 | fn << 8 | reg)
  uint64_t value = 0;
  std::string_view name; // decoded register or service name, e.g. "0:28.3 PMCSR" or
                         // "LocateProtocol"
  std::string_view text; // a service call's arguments and result, a note's detail
  AccessDetail access = AccessDetail::kNone;
  uint32_t before = 0; // kChange: the configuration dword before and after the write
  uint32_t after = 0;
  std::string_view image; // the image that was running, when one was
  // A real image's access or service call: the address of the instruction that made it (for a
  // service call, the address the call returns to), where that lies (image and offset) and the
  // instruction's text.
  uint64_t pc = 0;
  const char* where = nullptr;
  const char* instruction = nullptr;

  // Service arguments and result, a note's detail, or what became of an access ("unclaimed",
  // "absent", "0x00000000 -> 0x80000000").
  std::string Detail() const;
};

const char* TraceKindName(TraceKind kind);

class Trace {
public:
  // The most events a trace keeps (about 110 MB of records). A whole life of the default board
  // records 1,135 events; the largest of the boards whose devices never answer, 177,917
  // (docs/examples/no-ec-board.json): the cap leaves five times that. A module looping on a port
  // or a service records up to a million per call before its bounds end it. Past the cap the
  // trace keeps counting: the last event kept is a note that says how many came after it.
  static constexpr size_t kMaxEvents = 1'000'000;

  Trace();
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  void Record(const TraceEvent& event);
  // A service call or note: its name and detail are kept in the trace's text store.
  void RecordText(TraceKind kind, std::string_view name, std::string_view detail,
                  AccessPath path = AccessPath::kBoard);
  // The same for an event laid out by the caller (its kind, image, instruction).
  void RecordText(TraceEvent event, std::string_view name, std::string_view detail);
  const std::vector<TraceEvent>& Events() const { return events_; }
  void Clear();
  // The events kept, the note of a full trace included.
  size_t Size() const { return events_.size(); }
  // Events recorded after the trace filled up: counted, not kept.
  uint64_t Dropped() const { return dropped_; }
  bool Full() const { return events_.size() >= kMaxEvents; }

  // Filled in by the board before each record: virtual time and the running image.
  std::function<uint64_t()> now;
  std::function<std::string_view()> current_image;
  // The path of the processor access in progress; the port and memory buses set it for the
  // length of an access, so that events a device records meanwhile (a configuration cycle
  // decoded by the host bridge) carry it too.
  AccessPath current_path = AccessPath::kBoard;
  // The real-image instruction whose access or service call is in progress (set by the CPU
  // back-end); its texts live as long as the board.
  uint64_t current_pc = 0;
  const char* current_where = nullptr;
  const char* current_instruction = nullptr;

  // Formats one event as a line of text; a real image's access ends with the instruction.
  static std::string Format(const TraceEvent& event);

private:
  static std::string FormatAccess(const TraceEvent& event);
  std::string_view Keep(std::string_view text);
  // A service's or note's name: one of a few, kept once for the trace's life.
  std::string_view KeepName(std::string_view name);
  // Whether `event` may be kept; counts it in the full trace's note when not.
  bool Keeps(const TraceEvent& event);
  std::vector<TraceEvent> events_;
  uint64_t dropped_ = 0;
  std::deque<std::string> texts_; // never moves a string it holds
  // Looked up by view, without a string made for the lookup.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  std::unordered_set<std::string, NameHash, std::equal_to<>> names_;
};

// Names a device builds once per key and keeps for as long as the device lives, so that the
// trace can hold views of them. Small keys (register offsets) are looked up by index.
class NameCache {
public:
  template <class Make>
  std::string_view Get(uint64_t key, Make make) const {
    if (key < kDirectKeys) {
      if (key >= direct_.size()) {
        direct_.resize(key + 1);
      }
      std::string_view& name = direct_[key];
      if (name.data() == nullptr) {
        name = names_.emplace_back(make());
      }
      return name;
    }
    auto it = large_.find(key);
    if (it == large_.end()) {
      it = large_.emplace(key, names_.emplace_back(make())).first;
    }
    return it->second;
  }

private:
  static constexpr uint64_t kDirectKeys = 0x1000;
  mutable std::deque<std::string> names_; // never moves a string it holds
  mutable std::vector<std::string_view> direct_;
  mutable std::unordered_map<uint64_t, std::string_view> large_;
};

// CfgAddress form of a configuration location.
constexpr uint32_t CfgAddress(unsigned bus, unsigned device, unsigned function, unsigned reg) {
  return 0x80000000u | (bus << 16) | (device << 11) | (function << 8) | (reg & 0xFF);
}

} // namespace sim
