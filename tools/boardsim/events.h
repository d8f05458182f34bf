// Event scripts: the runtime events boardsim plays after PEI and DXE, one per line (or separated
// by ';'), '#' starting a comment. The built-in default script (tools/boardsim/default.events)
// walks an S3 entry with the LAN controller armed for wake, the resume with the card reader's
// restore and the power policy, the battery queries, and the S4 and S5 entries.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace boardsim {

enum class EventKind {
  kSleep,      // sleep <type>: PrepareForSleep(type) in an SMI
  kPolicy,     // policy: ApplyPowerPolicy in an SMI
  kRestore,    // restore: the card reader's Restore in an SMI
  kBattery,    // battery <type>: QueryBatteryMatch(type), a boot-time caller
  kDeviceFlag, // device-flag: a boot-time caller reads DEVICE_FLAG_PROTOCOL
  kResume,     // resume: power comes back after S3; the S3 boot script is replayed
  kLanPme,     // lan-pme on|off: the operating system's driver arms or disarms the wake
  kLanWake,    // lan-wake: the LAN controller sees a wake event (PME status)
  kSetup,      // setup <offset> <value>: a Setup byte changes, as the setup menu would do it
  kBoardData,  // board-data <area> <offset> <value>: a board data byte changes
  kAdvance,    // advance <microseconds>: virtual time passes
  kS3,         // s3: a whole S3 cycle, suspend to resume, and what it lost
  kExpect,     // expect ...: what the script expects of the board at that point
};

// What an expect line states. Names are matched without regard to case.
//   expect DEVICE REGISTER[.FIELD] == VALUE   a register or one of its fields, named as the
//                                              account prints them ("expect LAN PMCSR.PME_En
//                                              == 1", "expect root port 4 [DC] != 0")
//   expect dispatched MODULE                   the dispatcher started the module
//   expect result EVENT == VALUE               the result of the last EVENT so far ("expect
//                                              result restore == EFI_SUCCESS", "expect result
//                                              battery == 1" for its answer)
// `!=` may stand for `==`; VALUE is a number or, for a field with named values, a name (D3hot).
struct Expectation {
  enum class Kind { kRegister, kDispatched, kResult };
  Kind kind = Kind::kRegister;
  std::string subject; // the device, the module, or the event's word
  std::string name;    // REGISTER or REGISTER.FIELD
  bool equal = true;
  std::string value; // as written
};

struct Event {
  EventKind kind;
  std::string text; // the event as written, normalised ("sleep 3")
  std::string word; // "sleep"
  // The arguments by name, as the account's result shows them: a number ({"type", 3}), or a
  // word where the event takes one (lan-pme's {"pme", "on"}).
  struct Argument {
    std::string name;
    std::optional<uint64_t> number;
    std::string word;
  };
  std::vector<Argument> arguments;
  uint64_t a = 0;
  uint64_t b = 0;
  uint64_t c = 0;
  Expectation expect = {}; // kExpect
};

// An event script that cannot be used: the message names the script, the line and the problem.
class ScriptError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

std::vector<Event> ParseEvents(const std::string& text, const std::string& source);
// One -e argument (events separated by ';'): an error names the argument, not a line.
std::vector<Event> ParseEventArgument(const std::string& argument);

// The built-in default script, as shipped in the repository.
const std::string& DefaultEventScript();

// The events and their arguments, for --help.
std::string EventsHelp();

} // namespace boardsim
