/*
 * Models the controller's firmware as three pending deadlines: taking the input byte, answering a
 * read command and serving the mailbox. Nothing runs in the background; port accesses and the
 * inspection calls that use CatchUp first replay what has fallen due, then act on the result. A
 * byte the host writes goes through Take, which follows the command protocol and may set the
 * answer or mailbox deadline, and a due mailbox request goes on to Serve. The window handlers
 * stand apart from this and look at the batteries and the clock directly.
 */
#include "sim/hw/embedded_controller.h"

#include <algorithm>

namespace sim {
namespace {

constexpr uint8_t kPresentBit[2] = {0x01, 0x02};
constexpr unsigned kDigitBlockBytes = 4;
// Text positions of the digits packed two to a byte: "CPdddddd-dd".
constexpr unsigned kDigitPositions[2 * kDigitBlockBytes] = {2, 3, 4, 5, 6, 7, 9, 10};

uint8_t Nibble(const std::string& text, unsigned position) {
  // Positions past the end of a short text count as digit 0.
  return position < text.size() ? static_cast<uint8_t>((text[position] - '0') & 0x0F) : 0;
}

} // namespace

EmbeddedController::EmbeddedController(const VirtualClock& clock, IndexDataWindow* window)
    : clock_(clock) {
  if (window == nullptr) {
    return;
  }
  window->SetName(kWindowPresence, "BATTERY_PRESENT");
  window->SetName(kWindowMarker1, "BATTERY1_MARKER");
  window->SetName(kWindowMarker2, "BATTERY2_MARKER");
  // The handlers keep pointers to this object and the window, so neither may move or go away while
  // they can still be called. They look at the batteries on each read, so later changes to the
  // knobs show at once.
  window->SetReadHandler(kWindowPresence, [this, window] {
    uint8_t value = window->Get(kWindowPresence) & static_cast<uint8_t>(~0x03);
    for (unsigned i = 0; i < batteries.size(); ++i) {
      if (batteries[i].present) {
        value |= kPresentBit[i];
      }
    }
    return value;
  });
  window->SetReadHandler(kWindowMarker1, [this] {
    return Known(batteries[0], clock_.Now()) ? batteries[0].marker : uint8_t{0};
  });
  window->SetReadHandler(kWindowMarker2, [this] {
    return Known(batteries[1], clock_.Now()) ? batteries[1].marker : uint8_t{0};
  });
}

uint8_t EmbeddedController::Status() {
  CatchUp();
  return static_cast<uint8_t>((obf_ ? kObf : 0) | (ibf_ ? kIbf : 0) | (cmd_ ? kCmd : 0));
}

// Runs one event per pass, the earliest first, and hands on the time it was due rather than the
// present time, so follow-up delays do not depend on when the host looks. With the default delays,
// a read address written at 0 ns is taken at 1000 and answered at 2000, even if the next look
// comes at 5000.
void EmbeddedController::CatchUp() {
  const uint64_t now = clock_.Now();
  for (;;) {
    const uint64_t ibf_at = ibf_ && !never_clears_ibf ? ibf_clear_at_ : kNever;
    const uint64_t next = std::min({ibf_at, obf_set_at_, mailbox_at_});
    // The kNever test also keeps the comparisons below from matching a deadline that is not set.
    if (next == kNever || next > now) {
      return;
    }
    if (next == ibf_at) {
      ibf_ = false;
      ibf_clear_at_ = kNever;
      ++bytes_taken_;
      Take(input_, cmd_, next);
    } else if (next == obf_set_at_) {
      obf_set_at_ = kNever;
      if (!never_sets_obf) {
        // The RAM byte is fetched when the answer is due, not when the address was taken, and
        // replaces any output byte still unread.
        output_ = ram_[answer_address_];
        obf_ = true;
      }
    } else {
      mailbox_at_ = kNever;
      // The deadline is already cleared, so a request skipped here or counted as a miss stays in
      // RAM unserved until the host writes a non-zero code again.
      if (mailbox_never_completes || ram_[kMailboxRequest] == 0) {
        continue;
      }
      if (mailbox_misses > 0) {
        --mailbox_misses;
      } else {
        Serve(ram_[kMailboxRequest], next);
      }
    }
  }
}

void EmbeddedController::Take(uint8_t byte, bool command, uint64_t at) {
  // A command byte is accepted in any phase and abandons a half-finished sequence.
  if (command) {
    if (byte == kReadCommand) {
      phase_ = Phase::kReadAddress;
    } else if (byte == kWriteCommand) {
      phase_ = Phase::kWriteAddress;
    } else {
      phase_ = Phase::kIdle;
    }
    return;
  }
  switch (phase_) {
  case Phase::kIdle:
    break;
  case Phase::kReadAddress:
    answer_address_ = byte;
    obf_set_at_ = After(at, answer_us);
    phase_ = Phase::kIdle;
    break;
  case Phase::kWriteAddress:
    address_ = byte;
    phase_ = Phase::kWriteValue;
    break;
  case Phase::kWriteValue:
    ram_[address_] = byte;
    // Writing a new code before the old one is served restarts the delay, and only the code then
    // in RAM is served.
    if (address_ == kMailboxRequest && byte != 0) {
      mailbox_at_ = After(at, mailbox_us);
    }
    phase_ = Phase::kIdle;
    break;
  }
}

void EmbeddedController::Serve(uint8_t code, uint64_t at) {
  if (code == kRequestRevision && !revision_answers.empty()) {
    ram_[kMailboxResult] = revision_answers.front();
    revision_answers.erase(revision_answers.begin());
  } else if (code == kRequestRevision) {
    ram_[kMailboxResult] = revision;
  } else if (code == kRequestBattery1 || code == kRequestBattery2) {
    const std::vector<uint8_t> block = IdentificationBlock(batteries[code - kRequestBattery1], at);
    // The bound matters for a battery's own block, which may have any length: 31 bytes fit between
    // 0xE1 and the end of RAM.
    for (size_t i = 0; i < block.size() && kMailboxResult + i < ram_.size(); ++i) {
      ram_[kMailboxResult + i] = block[i];
    }
  }
  // Codes with no handling above are recorded and completed too.
  served_.push_back(code);
  ram_[kMailboxRequest] = 0;
}

bool EmbeddedController::Known(const Battery& battery, uint64_t at) const {
  return at >= battery.known_from_us * 1000;
}

std::vector<uint8_t> EmbeddedController::IdentificationBlock(const Battery& battery,
                                                             uint64_t at) const {
  // The form follows the revision knob, even while revision_answers is reporting something else.
  const bool raw = revision >= 3;
  std::vector<uint8_t> block(raw ? kRawIdBytes : kDigitBlockBytes);
  if (!battery.present || !Known(battery, at)) {
    return block;
  }
  if (battery.block) {
    return *battery.block;
  }
  const std::string& text = battery.identification;
  if (raw) {
    std::copy_n(text.begin(), std::min<size_t>(text.size(), kRawIdBytes), block.begin());
    return block;
  }
  for (unsigned i = 0; i < kDigitBlockBytes; ++i) {
    // "CP123456-78" becomes 0x12, 0x34, 0x56, 0x78.
    block[i] = static_cast<uint8_t>(Nibble(text, kDigitPositions[2 * i]) << 4 |
                                    Nibble(text, kDigitPositions[2 * i + 1]));
  }
  return block;
}

uint32_t EmbeddedController::PortRead(uint16_t port, unsigned /*width*/) {
  if (!responding) {
    return 0xFF;
  }
  if (port == kStatusCommandPort) {
    return Status();
  }
  CatchUp();
  obf_ = false;
  return output_;
}

void EmbeddedController::PortWrite(uint16_t port, unsigned /*width*/, uint32_t value) {
  if (!responding) {
    return;
  }
  // Must come before the new byte is stored: a waiting byte whose time has passed is taken here,
  // while one not yet due is overwritten.
  CatchUp();
  input_ = static_cast<uint8_t>(value);
  cmd_ = port == kStatusCommandPort;
  ibf_ = true;
  ibf_clear_at_ = After(clock_.Now(), accept_us);
}

std::string_view EmbeddedController::PortName(uint16_t port) const {
  return port == kStatusCommandPort ? "EC_SC" : "EC_DATA";
}

} // namespace sim
