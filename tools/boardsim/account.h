// The account of a boardsim run: what each module entry and each runtime event did to the board.
// One account is built per run and rendered three ways — readable text, JSON, and a timeline in
// the Chrome trace-event format — so every form holds the same facts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/cpu/call_outcome.h"

namespace boardsim {

// Where a PCI function sits: bus 0 by its slot, a function behind a root port on the port's
// secondary bus as the account found it when it laid out the board's registers.
struct PciPlace {
  unsigned bus = 0;
  unsigned device = 0;
  unsigned function = 0;
  bool operator==(const PciPlace&) const = default;
};

// One register that an entry or event changed. A register value is at most 32 bits.
struct Change {
  std::string device; // "0:28.3 root port 4", "GPIO", "LAN I/O", "board data 2"
  std::string reg;    // "[A4] PMCSR/PMCSR_BSE/PMDATA", "0x34", "[148] BatteryMatchFlags"
  std::optional<uint32_t> before; // nothing: the register did not exist before
  std::optional<uint32_t> after;  // nothing: it does not exist any more
  // The fields and bits that moved, by name: "PMCSR.PowerState D3hot -> D0", "bit 27 0 -> 1".
  std::vector<std::string> decoded;
  unsigned bits = 32; // the register's width: 8, 16 or 32
  // Who changed it last, where a section is made of steps (an S3 cycle): "power loss",
  // "PrepareForSleep(3)"; empty otherwise.
  std::string by;
  // The register as numbers, for programs that check an account: a configuration register's
  // function, and the register's offset in its device (a configuration dword, a board data
  // field's byte, a board signal's number). Nothing where the register has none: a device's own
  // register file, whether a function answers configuration cycles.
  std::optional<PciPlace> pci;
  std::optional<uint32_t> offset;
  bool operator==(const Change&) const = default;
};

// A trace line: one access or service call, in order.
struct TraceLine {
  uint64_t time_ns = 0;
  std::string image; // the image running, when one was
  std::string text;  // the decoded access, as the text account prints it
  // The same as a record, for programs.
  std::string kind;                // "io-read", "cfg-write", "mem-read", "service", "note"
  std::string path;                // an access: "direct", "smm" (the SMM CPU I/O service), "board"
  unsigned width = 0;              // an access: bytes
  std::optional<uint64_t> port;    // io-read, io-write
  std::optional<uint64_t> address; // mem-read, mem-write
  std::optional<PciPlace> pci;     // cfg-read, cfg-write, with the register's offset:
  std::optional<unsigned> offset;
  std::optional<uint64_t> value;
  std::string device; // as the account names it, where the board knows which device answered
  std::string reg;    // the register's names ("PMCSR"), or a service's or note's name
  std::string
      detail; // "absent", "switched off", "unclaimed"; a service call's arguments and result
  std::optional<uint32_t> before; // a configuration write: the dword before and after it
  std::optional<uint32_t> after;
  // A real image's access or service call: the instruction that made it (for a service call,
  // the call), as image and RVA, with function and source line where a companion gives them.
  std::optional<uint64_t> pc;
  std::string code_image;
  std::optional<uint64_t> rva;
  std::string function;
  std::string file;
  unsigned line = 0;
  std::string inlined_into;
  bool operator==(const TraceLine&) const = default;
};

// One image entry run by a dispatch (an SMM driver's dispatch runs two: the boot-time copy and
// the copy the SMM core loaded into SMRAM).
struct EntryRun {
  std::string image; // "LanSleepSmm", "LanSleepSmm (SMRAM)"
  std::string status;
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;
  size_t accesses = 0; // port, configuration and memory accesses
  size_t calls = 0;    // service calls
  // How the entry ended: returned, or a real image's fault or spent instruction budget.
  sim::CallOutcome::End end = sim::CallOutcome::End::kReturned;
  // The error is the designed end of an SMM driver's boot-time copy: once the SMM core has run
  // its SMRAM copy, the boot-time copy returns an error so that it is unloaded.
  bool expected_error = false;
  bool operator==(const EntryRun&) const = default;
};

// One call into module code that a runtime event made (a handler, or one step of an S3 cycle),
// with how it ended and, when it returned from a function that has a result, that result.
struct ModuleCall {
  std::string what; // "PrepareForSleep(3)", "Restore"
  sim::CallOutcome::End end = sim::CallOutcome::End::kReturned;
  std::optional<uint64_t> value;
  bool operator==(const ModuleCall&) const = default;
};

// SMM code reaching outside SMRAM: code or data something less trusted than SMM can replace.
struct CallOutLine {
  uint64_t time_ns = 0;
  std::string kind;      // "boot-service", "call", "fetch", "data"
  std::string caller;    // the image whose code made it, or "SMM core"
  std::string caller_at; // real images: the instruction, as image+RVA
  uint64_t target = 0;
  std::string target_name; // "BOARD_SIGNAL_PROTOCOL.SetBoardSignal", "memory write at ..."
  bool in_entry = false;   // made by an SMRAM image's entry rather than in an SMI
  std::string text;        // in words
  bool operator==(const CallOutLine&) const = default;
};

// Why a module call failed, or what a wait that gave up did to its answer: a record for programs,
// whose text is the note the text account shows.
struct Cause {
  // "device-wait": a register read again and again with one value until the bound;
  // "failed-call": the failed service call whose status the call returned;
  // "unanswered-read": a read that returned all ones because nothing answered it;
  // "entry-finding": a call refused on what its module's entry found (an unanswered read);
  // "last-failed-call": a service call failed, but the call returned another status;
  // "unexplained": nothing in the call's trace explains it.
  std::string kind;
  std::string image;   // the entry's image ("LanSleepSmm (SMRAM)"), or empty for a runtime call
  std::string call;    // the module function a runtime event called ("Restore"), or empty
  std::string subject; // the register or port, the PCI place, or the service call, where it has one
  std::optional<uint64_t> value; // the value read
  std::optional<uint64_t> reads; // device-wait: reads in a row
  std::optional<uint64_t> duration_ns;
  std::string status;   // failed-call, last-failed-call: the call's result
  std::string text;     // in words
  bool decisive = true; // the text account prefixes it with "cause: "
  std::string Note() const { return decisive ? "cause: " + text : text; }
  bool operator==(const Cause&) const = default;
};

// One field of a runtime event's result for machines: a number or a text.
struct ResultField {
  std::string key;
  std::optional<uint64_t> number;
  std::string text;
  bool operator==(const ResultField&) const = default;
};

// One module dispatch (PEI or DXE) or one runtime event.
struct Section {
  std::string phase;  // "PEI", "DXE", "Runtime"
  std::string title;  // "BoardPpiPei", "sleep 3"
  std::string module; // the module that ran or was called; empty for a board-only event
  std::string what;   // a sentence on what happened, for runtime events
  std::vector<EntryRun> entries;
  std::optional<std::string> result; // a runtime call's result: "EFI_SUCCESS", "answer 1"
  // A runtime event as JSON gives it: the event and its arguments, then what came back
  // ({"event": "battery", "type": 0, "answer": 2}).
  std::vector<ResultField> result_fields;
  std::vector<std::string> installed; // protocols, PPIs
  std::vector<std::string> hobs;
  std::vector<std::string> variables;
  std::vector<std::string> boot_script;
  std::vector<std::string> smis;
  std::vector<std::string> keyboard_controller;
  std::vector<std::string> byte_store;
  std::vector<std::string> notes;     // other facts: Config decoded, the controller's location
  std::vector<Cause> causes;          // each also one of the notes, in words
  std::vector<CallOutLine> call_outs; // SMM code reaching outside SMRAM, each also a note
  // An S3 cycle: the registers the suspend took and nothing gave back ("card reader fn0 [2C]
  // SVID/SID"), each last changed by the power loss or by a restore step that wrote another value.
  std::vector<std::string> lost;
  std::vector<Change> changes;
  // The calls into module code a runtime event made, in order (a dispatch's are its entries).
  std::vector<ModuleCall> module_calls;
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;
  size_t accesses = 0;
  size_t calls = 0;
  std::vector<TraceLine> trace; // filled only when the trace is asked for
  bool operator==(const Section&) const = default;
};

// A module the dispatcher started, in the order it started them.
struct Dispatched {
  std::string module;
  std::string phase; // "PEI", "DXE"
  unsigned pass = 1;
  bool expression_true = true; // false: started only because every module was asked for
  bool operator==(const Dispatched&) const = default;
};

// A module the dispatcher did not start, and why.
struct NotDispatched {
  struct Waiting {
    std::string name;   // "BOARD_SIGNAL_PROTOCOL"
    std::string reason; // "the board does not provide it (\"missing\" in the board file)"
    bool operator==(const Waiting&) const = default;
  };
  std::string module;
  std::string phase;
  std::string error; // a dependency program this dispatcher cannot run
  std::vector<Waiting> waits_for;
  bool operator==(const NotDispatched&) const = default;
};

// Where the real back-end placed an image: its RVA 0 (for the PEI module, which runs in place
// from flash, the base its TE header stands for), its size, its file and its debug companion.
struct ImageLoad {
  std::string image; // "LanSleepSmm (SMRAM)"
  uint64_t base = 0;
  uint64_t size = 0;
  std::string file;
  std::string companion; // empty when the image has none beside it
  bool operator==(const ImageLoad&) const = default;
};

// An expect line of the script, where it stood in the script, and how it came out.
struct ExpectOutcome {
  std::string text; // the line as written
  bool held = false;
  std::string expected; // "== 0x1"
  std::string got;      // "0x0", or why nothing could be compared
  bool operator==(const ExpectOutcome&) const = default;
};

// The version of the JSON account's layout (docs/account.schema.json): raised whenever a field
// changes its meaning or goes away.
inline constexpr int kJsonSchema = 1;

// A span or moment of virtual time as the text account writes every time: microseconds, to the
// nanosecond ("80.000 us").
std::string Microseconds(uint64_t ns);

struct Account {
  std::string board;
  std::string board_description;
  std::string images; // the back-end: "host" or "real"
  std::string image_dir;
  std::vector<std::string> devices; // the board's devices at power-on
  std::vector<std::string> not_built;
  std::string dispatch;            // "dependency" or "all"
  std::vector<std::string> volume; // the modules the volume carries when not all of them
  std::vector<Dispatched> dispatched;
  std::vector<NotDispatched> not_dispatched;
  std::vector<Section> sections;
  std::vector<ImageLoad> loads; // real back-end only, in load order
  std::vector<ExpectOutcome> expectations;
  size_t hobs = 0;
  size_t boot_script_entries = 0;
  uint64_t virtual_time_ns = 0;
  size_t trace_events = 0;
  size_t call_outs = 0; // SMM code reaching outside SMRAM, each noted in its section
  bool operator==(const Account&) const = default;
};

// What is rendered: a module name narrows the account to that module's sections.
struct RenderOptions {
  bool trace = false;
  std::string module;
};

std::string RenderText(const Account& account, const RenderOptions& options);
std::string RenderJson(const Account& account, const RenderOptions& options);
// The Chrome trace-event format: every module entry and every handler call as a complete event
// on the virtual clock (microseconds), one track per module, with its access and call counts.
std::string RenderTimeline(const Account& account, const RenderOptions& options);

} // namespace boardsim
