/*
 * Works back from the recorded trace of a module call to the one thing that best explains its
 * error. FailureCause runs the checks in order: ExhaustedDeviceWait, then a walk back over the
 * service calls for one with the returned status, then UnansweredRead, then the latest call that
 * failed with another status. The public functions share one half-open index range and image
 * label, cut the range to the events present, and only read the trace. The helpers before them
 * classify single events or put them into words, so a wait and an unanswered read name their
 * register in the same form.
 */
#include "cause.h"

#include <fmt/format.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "account.h"
#include "sim/base/names.h"
#include "sim/board/board_file.h"
#include "sim/hw/chipset_config.h"
#include "sim/hw/hardware.h"

namespace boardsim {
namespace {

// A device wait: the same register read again and again with the same value, with nothing but
// the PM timer (the stall between polls) read in between. Fewer reads than this in a row are an
// ordinary poll that found the device ready.
constexpr size_t kWaitReads = 64;

bool IsRead(sim::TraceKind kind) {
  return kind == sim::TraceKind::kPortRead || kind == sim::TraceKind::kConfigRead ||
         kind == sim::TraceKind::kMmioRead;
}

// Service calls and other event kinds are not accesses, so ExhaustedWait steps over them and they
// do not break a run of reads.
bool IsAccess(sim::TraceKind kind) {
  return IsRead(kind) || kind == sim::TraceKind::kPortWrite ||
         kind == sim::TraceKind::kConfigWrite || kind == sim::TraceKind::kMmioWrite;
}

// Matches reads only: a write to the timer's port counts as an ordinary access and ends the
// current run.
bool IsPmTimer(const sim::TraceEvent& e) {
  return e.kind == sim::TraceKind::kPortRead && e.address == sim::kPmTimerPort;
}

// A stretch of equal reads, held as pointers to trace events rather than copies, so it is usable
// only while those events stay in place. With zero reads both pointers are null, so check the
// count before following them.
struct Run {
  const sim::TraceEvent* first = nullptr;
  const sim::TraceEvent* last = nullptr;
  size_t reads = 0;
};

// Width counts too: a byte read and a dword read at one address are different registers here, and
// switching between them starts a new run.
bool SameRegister(const sim::TraceEvent& a, const sim::TraceEvent& b) {
  return a.kind == b.kind && a.address == b.address && a.width == b.width;
}

// The longest run of identical reads that the call was still in when it gave up: the last run
// of its register in the range, as long as no other value came after it.
Run ExhaustedWait(const sim::Trace& trace, size_t first, size_t last, std::string_view image) {
  const auto& events = trace.Events();
  Run best;
  Run run;
  Run timer; // the PM timer's own run: a frozen timer is a wait of its own
  // Keeps a finished run if it has at least 64 reads and beats the best so far; of two equally
  // long runs the one closed first stays. A run must pass through here before it is overwritten,
  // or it is lost.
  auto close = [&best](const Run& r) {
    if (r.reads >= kWaitReads && r.reads > best.reads) {
      best = r;
    }
  };
  for (size_t i = first; i < last && i < events.size(); ++i) {
    const sim::TraceEvent& e = events[i];
    // Events of another image are skipped without ending the run, so interleaved code does not
    // split a wait.
    if ((!image.empty() && e.image != image) || !IsAccess(e.kind)) {
      continue;
    }
    // Timer reads between polls leave the device run alone. If a status port reads 0x80 100 times
    // with one timer read after each poll, run reaches 100 while timer stays at 1.
    if (IsPmTimer(e)) {
      if (timer.reads > 0 && timer.last->value == e.value) {
        ++timer.reads;
        timer.last = &e;
      } else {
        close(timer);
        timer = {&e, &e, 1};
      }
      continue;
    }
    // Another access ends the timer's run, so a timer showing the same value across two quick
    // polls is not taken for a frozen one.
    close(timer);
    timer = {};
    if (IsRead(e.kind) && run.reads > 0 && SameRegister(*run.first, e) &&
        run.first->value == e.value) {
      ++run.reads;
      run.last = &e;
      continue;
    }
    // A changed value, another register or a write ends the run. A read then starts the next run
    // at 1, while a write leaves it empty, so polls before and after a write are not added
    // together.
    close(run);
    run = IsRead(e.kind) ? Run{&e, &e, 1} : Run{};
  }
  // The range can end in the middle of a wait, so both open runs still have to be offered.
  close(run);
  close(timer);
  return best;
}

std::string RegisterText(const sim::TraceEvent& e) {
  switch (e.kind) {
  case sim::TraceKind::kPortRead:
    return fmt::format("port 0x{:04X}{}", e.address,
                       e.name.empty() ? "" : fmt::format(" ({})", e.name));
  case sim::TraceKind::kConfigRead:
    // Unpacks bus, device, function and register offset from one address: 0xE6A0 gives bus 0,
    // device 28 (0xE6A0 >> 11), function 6 and offset A0, printed as 0:28.6 [A0].
    return fmt::format("{}:{}.{} [{:02X}]{}", (e.address >> 16) & 0xFF, (e.address >> 11) & 0x1F,
                       (e.address >> 8) & 0x7, e.address & 0xFF,
                       e.name.empty() ? "" : fmt::format(" ({})", e.name));
  default:
    return fmt::format("0x{:08X}{}", e.address, e.name.empty() ? "" : fmt::format(" ({})", e.name));
  }
}

bool Unanswered(const sim::TraceEvent& e) {
  return e.access == sim::AccessDetail::kAbsent || e.access == sim::AccessDetail::kSwitchedOff ||
         e.access == sim::AccessDetail::kUnclaimed;
}

// What the default board has at a root port's place (device 28), for a place that does not
// answer on this one: read from its board file, since only one board is powered at a time.
std::string OnTheDefaultBoard(unsigned device, unsigned function) {
  // Parsed on the first call and kept for later ones. Being const, it cannot gain a missing key
  // through operator[], so the optional devices below are tested with contains before they are
  // indexed.
  static const nlohmann::json reference = nlohmann::json::parse(sim::DefaultBoardJson());
  if (device != sim::ChipsetConfigBlock::kRootPortDevice) {
    return {};
  }
  for (const nlohmann::json& port : reference["pci"]["root_ports"]) {
    // PCI functions run from 0 to 7, so the default of 8 keeps an entry without a function number
    // from matching.
    if (port.value("function", 8u) != function) {
      continue;
    }
    std::string text = fmt::format("the default board has {} there", port.value("name", ""));
    for (const auto& [device_key, device_name] :
         {std::pair{"lan", "the LAN controller"}, std::pair{"card_reader", "the card reader"}}) {
      if (reference.contains(device_key) &&
          reference[device_key].value("root_port", 8u) == function) {
        text += fmt::format(", with {} behind it", device_name);
      }
    }
    return text;
  }
  return {};
}

// Why a read returned all ones: nothing answered it.
std::string UnansweredText(const sim::TraceEvent& e) {
  if (e.kind != sim::TraceKind::kConfigRead) {
    return fmt::format("{} 0x{:0{}X} reads all ones: no device decodes it",
                       e.kind == sim::TraceKind::kPortRead ? "port" : "address", e.address,
                       e.kind == sim::TraceKind::kPortRead ? 4 : 8);
  }
  const unsigned bus = (e.address >> 16) & 0xFF;
  const unsigned device = (e.address >> 11) & 0x1F;
  const unsigned function = (e.address >> 8) & 0x7;
  const std::string place = fmt::format("{}:{}.{}", bus, device, function);
  // Tested before the lookup: the switched-off state is explanation enough, and the default board
  // is not consulted for it.
  if (e.access == sim::AccessDetail::kSwitchedOff) {
    return fmt::format("{} reads all ones: the chipset has switched that function off", place);
  }
  // The lookup compares device and function alone, so a device with the same numbers on another
  // bus must not reach it.
  const std::string reference = bus == 0 ? OnTheDefaultBoard(device, function) : std::string();
  return fmt::format("{} reads all ones: no device answers there{}", place,
                     reference.empty() ? "" : fmt::format(" ({})", reference));
}

// A service call's result: "LocateProtocol (BOARD_SIGNAL_PROTOCOL) = EFI_NOT_FOUND" gives
// EFI_NOT_FOUND; empty for a call without one or one that succeeded.
std::string_view FailedResult(const sim::TraceEvent& e) {
  const std::string_view text = e.text;
  // Searches from the end, so that an "= " among the call's arguments is not taken for its result.
  const size_t at = text.rfind("= ");
  if (at == std::string_view::npos) {
    return {};
  }
  const std::string_view result = text.substr(at + 2);
  if (!result.starts_with("EFI_") || result.starts_with("EFI_SUCCESS")) {
    return {};
  }
  size_t end = 0;
  // Stops at the first character that is neither a capital nor an underscore, which drops trailing
  // text. The cast is needed because isupper is undefined for negative char values.
  while (end < result.size() &&
         (std::isupper(static_cast<unsigned char>(result[end])) || result[end] == '_')) {
    ++end;
  }
  return result.substr(0, end);
}

} // namespace

std::optional<Cause> ExhaustedDeviceWait(const sim::Trace& trace, size_t first, size_t last,
                                         std::string_view image) {
  const Run wait = ExhaustedWait(trace, first, last, image);
  if (wait.reads == 0) {
    return std::nullopt;
  }
  // The value is the same at both ends of the run. The duration spans the first to the last read,
  // so it leaves out whatever followed the final poll. The text pads the value to two hex digits
  // per byte: width 4 prints eight.
  Cause c{.kind = "device-wait",
          .subject = RegisterText(*wait.first),
          .value = wait.last->value,
          .reads = wait.reads,
          .duration_ns = wait.last->time_ns - wait.first->time_ns};
  c.text = fmt::format("a device wait ended on its bound: {} read {} times in a row over {}, "
                       "always 0x{:0{}X}{}",
                       c.subject, wait.reads, Microseconds(*c.duration_ns), wait.last->value,
                       wait.last->width * 2,
                       Unanswered(*wait.first) ? " (" + UnansweredText(*wait.first) + ")" : "");
  return c;
}

std::optional<Cause> UnansweredRead(const sim::Trace& trace, size_t first, size_t last,
                                    std::string_view image) {
  const auto& events = trace.Events();
  // Walks back from the end, so the latest match wins. Indexing with i - 1 keeps the unsigned
  // counter from wrapping when first is 0, and an empty range skips the loop.
  for (size_t i = std::min(last, events.size()); i > first; --i) {
    const sim::TraceEvent& e = events[i - 1];
    if ((image.empty() || e.image == image) && IsRead(e.kind) && Unanswered(e)) {
      return Cause{.kind = "unanswered-read",
                   .subject = RegisterText(e),
                   .value = e.value,
                   .text = UnansweredText(e)};
    }
  }
  return std::nullopt;
}

Cause FailureCause(const sim::Trace& trace, size_t first, size_t last, std::string_view image,
                   EFI_STATUS status) {
  // Tried first, so a wait that gave up wins even when a call also failed with the returned
  // status.
  if (std::optional<Cause> wait = ExhaustedDeviceWait(trace, first, last, image)) {
    return *wait;
  }
  const auto& events = trace.Events();
  const std::string returned = sim::StatusName(status);
  const sim::TraceEvent* last_failed = nullptr;
  // Looks for the latest call with the returned status and remembers the latest failure of another
  // kind. If call A gave EFI_NOT_FOUND, then B gave EFI_UNSUPPORTED, and the module returned
  // EFI_NOT_FOUND, B goes into last_failed and the walk goes on to A.
  for (size_t i = std::min(last, events.size()); i > first; --i) {
    const sim::TraceEvent& e = events[i - 1];
    if (e.kind != sim::TraceKind::kService || (!image.empty() && e.image != image)) {
      continue;
    }
    const std::string_view result = FailedResult(e);
    if (result.empty()) {
      continue;
    }
    if (result == returned) {
      return Cause{
          .kind = "failed-call",
          .subject = std::string(e.name),
          .status = std::string(result),
          .text = fmt::format("the failed call whose status it returned: {} {}", e.name, e.text)};
    }
    if (last_failed == nullptr) {
      last_failed = &e;
    }
  }
  // An unanswered read outranks a failed call with a different status, which serves only as a
  // fallback and is marked not decisive.
  if (std::optional<Cause> read = UnansweredRead(trace, first, last, image)) {
    return *read;
  }
  if (last_failed != nullptr) {
    return Cause{.kind = "last-failed-call",
                 .subject = std::string(last_failed->name),
                 .status = std::string(FailedResult(*last_failed)),
                 .text = fmt::format("last failed call (not the status it returned): {} {}",
                                     last_failed->name, last_failed->text),
                 .decisive = false};
  }
  return Cause{.kind = "unexplained",
               .text =
                   std::string(kNothingExplains) + ": no device wait gave up and no call failed",
               .decisive = false};
}

} // namespace boardsim
