// The board's embedded controller (EC), as the host sees it through the ACPI embedded-controller
// interface and through the index/data window into its register file.
//
// Ports (8-bit):
//   0x66 read   EC_SC status: bit 0 OBF (a byte waits at 0x62), bit 1 IBF (the EC has not yet
//               taken the last byte written), bit 3 CMD (that byte went to 0x66).
//   0x66 write  command; 0x62 write: data. Either sets IBF; the EC firmware takes the byte
//               `accept_us` later and clears IBF. A byte written while IBF is still set replaces
//               the one waiting (it is lost, as on the real interface).
//   0x62 read   EC_DATA: the output byte; reading it clears OBF.
// Commands on the 256-byte EC RAM: 0x80 (RD_EC) takes an address and puts that byte in the
// output buffer `answer_us` after taking the address; 0x81 (WR_EC) takes an address, then the
// value. Other commands are taken and ignored.
//
// The mailbox: a non-zero request code written to EC RAM 0xE0 is served `mailbox_us` after the
// EC took it. 0x10 puts the revision at 0xE1; 0x03 and 0x04 put the identification block of
// battery 1 or 2 at 0xE1 in the revision's form: from revision 3 on the first 11 bytes of the
// identification text; below 3, four BCD bytes of its digits (text "CPdddddd-dd": characters
// 2-7 into 0xE1-0xE3, 9-10 into 0xE4). An absent battery's block is zeros. Then 0xE0 returns to
// 0; any other code is simply completed. Before a battery's `known_from_us` its block and its
// marker are zeros.
//
// Window registers, at 0xFD70/0xFD74 (hw/index_window.h), read from the batteries' state:
//   0xC1 BATTERY_PRESENT  bit 0 battery 1, bit 1 battery 2; bits 7:2 as stored in the window.
//   0xD5 BATTERY1_MARKER, 0xD6 BATTERY2_MARKER.
//
// Time is the board's virtual clock: the EC firmware catches up with it at every port access.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/base/clock.h"
#include "sim/hw/index_window.h"
#include "sim/hw/port_bus.h"

namespace sim {

class EmbeddedController : public PortDevice {
public:
  static constexpr uint16_t kDataPort = 0x62;
  static constexpr uint16_t kStatusCommandPort = 0x66;
  static constexpr uint8_t kObf = 0x01;
  static constexpr uint8_t kIbf = 0x02;
  static constexpr uint8_t kCmd = 0x08;
  static constexpr uint8_t kReadCommand = 0x80;
  static constexpr uint8_t kWriteCommand = 0x81;

  static constexpr uint8_t kMailboxRequest = 0xE0;
  static constexpr uint8_t kMailboxResult = 0xE1;
  static constexpr uint8_t kRequestRevision = 0x10;
  static constexpr uint8_t kRequestBattery1 = 0x03;
  static constexpr uint8_t kRequestBattery2 = 0x04;
  static constexpr unsigned kRawIdBytes = 11;

  static constexpr uint8_t kWindowPresence = 0xC1;
  static constexpr uint8_t kWindowMarker1 = 0xD5;
  static constexpr uint8_t kWindowMarker2 = 0xD6;

  struct Battery {
    bool present = false;
    // The identification the EC reports, e.g. "CP999999-01".
    std::string identification;
    // When set, the bytes the EC puts at 0xE1 whatever its revision (an EC firmware whose
    // block is not a well-formed text, or a test that wants given EC RAM bytes).
    std::optional<std::vector<uint8_t>> block;
    uint8_t marker = 0;
    // Virtual time from which the EC knows the battery: it reads a battery's data some time
    // after power-on, and until then reports its identification block and marker as zeros.
    uint64_t known_from_us = 0;
  };

  // Attaches the window registers 0xC1, 0xD5 and 0xD6 to the batteries when window is given.
  EmbeddedController(const VirtualClock& clock, IndexDataWindow* window);

  // ---- Knobs.
  uint8_t revision = 3; // 0: the EC answers the revision request with 0
  // Answers to the next revision requests, one each, before `revision` is answered again: an
  // EC whose answer changes from one request to the next.
  std::vector<uint8_t> revision_answers;
  std::array<Battery, 2> batteries;     // battery 1, battery 2
  uint64_t accept_us = 1;               // from a byte written to IBF clear
  uint64_t answer_us = 1;               // from the address of a read taken to OBF set
  uint64_t mailbox_us = 1'000;          // from the request code taken to the request served
  bool never_clears_ibf = false;        // the firmware takes no byte: IBF stays set once set
  bool never_sets_obf = false;          // read commands are taken but never answered
  bool mailbox_never_completes = false; // requests are taken but never served
  unsigned mailbox_misses = 0;          // the next this many requests are taken, never served
  bool responding = true;               // false: both ports read all ones, writes are lost

  // ---- State, for set-up and inspection (no handshake). Each look first lets the EC firmware
  // catch up with the clock.
  uint8_t Ram(uint8_t address) {
    CatchUp();
    return ram_[address];
  }
  void SetRam(uint8_t address, uint8_t value) { ram_[address] = value; }
  uint8_t Status();
  // Every mailbox request the EC served, in order.
  const std::vector<uint8_t>& ServedRequests() {
    CatchUp();
    return served_;
  }
  // Bytes the EC firmware took from the host (commands and data).
  unsigned BytesTaken() {
    CatchUp();
    return bytes_taken_;
  }

  uint32_t PortRead(uint16_t port, unsigned width) override;
  void PortWrite(uint16_t port, unsigned width, uint32_t value) override;
  std::string_view PortName(uint16_t port) const override;

private:
  enum class Phase { kIdle, kReadAddress, kWriteAddress, kWriteValue };
  static constexpr uint64_t kNever = UINT64_MAX;

  // Runs the EC firmware's events that are due by now, in time order.
  void CatchUp();
  void Take(uint8_t byte, bool command, uint64_t at);
  void Serve(uint8_t code, uint64_t at);
  bool Known(const Battery& battery, uint64_t at) const;
  std::vector<uint8_t> IdentificationBlock(const Battery& battery, uint64_t at) const;
  static uint64_t After(uint64_t at, uint64_t us) { return at + us * 1000; }

  const VirtualClock& clock_;
  std::array<uint8_t, 256> ram_{};

  bool ibf_ = false;
  bool obf_ = false;
  bool cmd_ = false;
  uint8_t input_ = 0;
  uint8_t output_ = 0;
  uint64_t ibf_clear_at_ = kNever;
  uint64_t obf_set_at_ = kNever;
  uint8_t answer_address_ = 0;
  uint64_t mailbox_at_ = kNever;

  Phase phase_ = Phase::kIdle;
  uint8_t address_ = 0;
  std::vector<uint8_t> served_;
  unsigned bytes_taken_ = 0;
};

} // namespace sim
