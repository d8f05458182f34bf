// A GDB remote stub for the module code of one processor mode on the real back-end: GDB attaches
// over TCP (127.0.0.1 only) before the first instruction of that mode runs, and reads and writes
// registers and memory, sets software and hardware breakpoints, single-steps, continues and
// interrupts. The loaded images are GDB's libraries, each named by its debug companion and placed
// where it was loaded, so GDB takes their symbols with no address arithmetic; a newly loaded
// image (an SMM driver's SMRAM copy) is announced at the next stop. Monitor commands add what GDB
// cannot say: stop after an access to a port, or to a device register as the trace names it, and
// the last lines of the trace, and what the program running the stub adds (the account so far).
//
// One x86 register layout per session (GDB cannot change it within one): x86-64 for the DXE and
// SMM drivers, i386 for the PEI module.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/cpu/cpu.h"

namespace sim {

class Trace;

class GdbStub final : public Cpu::Debugger {
public:
  // Listens on 127.0.0.1:`port` (0: a port the system picks; Port() tells which). Throws
  // std::runtime_error when it cannot.
  GdbStub(CpuMode mode, uint16_t port, Trace& trace);
  ~GdbStub() override;
  GdbStub(const GdbStub&) = delete;
  GdbStub& operator=(const GdbStub&) = delete;

  uint16_t Port() const { return port_; }
  // Waits for GDB here rather than at the first instruction (for a run that never reaches one).
  void BeforeInstruction(Cpu& cpu, uc_struct* uc, uint64_t pc) override;
  // The run is over: GDB hears that the program exited with `status`, and the stub lets go.
  void Finish(int status);

  // A monitor command the program running the stub adds ("account"): `run` gets the words after
  // the command's name and returns the text GDB prints; `help` is its line in monitor help.
  using MonitorCommand = std::function<std::string(const std::vector<std::string>& words)>;
  void AddMonitorCommand(std::string name, std::string help, MonitorCommand run);

  // The protocol, apart from the socket, for the stub's own tests: one packet's payload in, the
  // reply out (nullopt: the target resumes and replies when it stops).
  std::optional<std::string> Handle(const std::string& packet);

private:
  struct Register {
    const char* name;
    unsigned bits;
    int id; // the emulator's register, or -1 for one it does not model (reads as zero)
    const char* type;
    const char* group; // GDB's register group, "" for the general registers
    bool sse = false;  // in the SSE feature rather than the core one
  };

  void Accept();
  void Serve(const std::string& stop_reply);
  bool ReadPacket(std::string& packet); // false when GDB has gone
  void SendPacket(const std::string& payload);
  bool InterruptPending();
  std::string StopReply(int signal);
  std::string TargetXml() const;
  std::string LibrariesXml() const;
  std::string ReadRegisters();
  std::string ReadRegister(size_t index);
  bool WriteRegister(size_t index, const std::string& hex);
  std::string Monitor(const std::string& command);
  bool TraceMatches();

  CpuMode mode_;
  uint16_t port_ = 0;
  int listener_ = -1;
  int peer_ = -1;
  Trace& trace_;
  std::vector<Register> registers_;

  // The state of the target while GDB holds it.
  Cpu* cpu_ = nullptr;
  uc_struct* uc_ = nullptr;
  uint64_t pc_ = 0;
  bool attached_ = false;
  bool finished_ = false;
  bool stepping_ = false;
  bool running_ = false; // GDB waits for a stop reply
  std::set<uint64_t> breakpoints_;
  size_t libraries_seen_ = 0; // images GDB has been told of
  size_t trace_seen_ = 0;     // trace events the watch has looked at
  std::set<uint16_t> watched_ports_;
  std::vector<std::string> watched_registers_; // "device register", lower case
  struct AddedCommand {
    std::string name;
    std::string help;
    MonitorCommand run;
  };
  std::vector<AddedCommand> added_commands_;
};

} // namespace sim
