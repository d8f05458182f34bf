/*
 * Lets GDB debug the simulated module code over its remote serial protocol, on a loopback TCP
 * socket. The CPU calls BeforeInstruction ahead of an instruction; it waits for GDB the first time
 * and later looks for a reason to stop. On a stop, Serve holds the emulation on the calling
 * thread, reading packets and answering them through Handle, until one of them resumes the target.
 * Breakpoints, stepping and the watched trace events are state kept here, compared before the
 * instruction runs. Finish tells GDB that the run has ended.
 */
#include "sim/cpu/gdb_stub.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "pecoff/pe_image.h"
#include "sim/base/names.h"
#include "sim/base/trace.h"

namespace sim {
namespace {

constexpr int kSigInt = 2;
constexpr int kSigTrap = 5;
// Announced to GDB in hex as PacketSize, and the bound ReadPacket puts on a packet's payload.
constexpr size_t kPacketSize = 0x4000;

// Bytes go out in memory order, as GDB wants registers and memory: a 32-bit 0x1234 on a
// little-endian host becomes "34120000".
std::string Hex(const uint8_t* bytes, size_t size) {
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

bool Unhex(const std::string& text, std::vector<uint8_t>& out) {
  if (text.size() % 2 != 0) {
    return false;
  }
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    // sscanf alone would skip a blank or take a sign, so " 5" or "+5" would pass for a byte; both
    // characters must be hex digits.
    if (std::sscanf(text.c_str() + i, "%2x", &value) != 1 || !std::isxdigit(text[i]) ||
        !std::isxdigit(text[i + 1])) {
      return false;
    }
    out.push_back(static_cast<uint8_t>(value));
  }
  return true;
}

// Sixteen digits at most, so std::stoull can neither overflow nor throw; `value` is left alone on
// failure.
bool ParseHex(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 16 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(c) != 0; })) {
    return false;
  }
  value = std::stoull(text, nullptr, 16);
  return true;
}

// "ADDR,LEN" (the rest of the text after the separator is left in `rest`).
bool AddressAndLength(const std::string& text, uint64_t& address, uint64_t& length) {
  const size_t comma = text.find(',');
  if (comma == std::string::npos) {
    return false;
  }
  // The length ends at a ':' or ';' if there is one: "1000,4:deadbeef" gives address 0x1000 and
  // length 4, and the caller finds the data itself.
  const size_t end = text.find_first_of(":;", comma);
  return ParseHex(text.substr(0, comma), address) &&
         ParseHex(text.substr(comma + 1, end == std::string::npos ? end : end - comma - 1), length);
}

// A part of a qXfer object: "m" and the bytes while more follow, "l" and the last of them.
std::string XferPart(const std::string& object, const std::string& offset_and_length) {
  uint64_t offset = 0;
  uint64_t length = 0;
  if (!AddressAndLength(offset_and_length, offset, length)) {
    return "E01";
  }
  if (offset >= object.size()) {
    return "l";
  }
  // substr cuts the length at the object's end. Of 10 bytes, offset 0 and length 4 give "m" and 4
  // bytes; offset 8 and length 4 give "l" and 2.
  const std::string part = object.substr(offset, length);
  return (offset + part.size() < object.size() ? "m" : "l") + part;
}

// Monitor arguments: words, or text in double quotes.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
    } else if (text[i] == '"') {
      // Quotes keep blanks inside one word and are dropped themselves; without a closing quote the
      // word runs to the end of the text.
      const size_t end = text.find('"', i + 1);
      words.push_back(text.substr(i + 1, end == std::string::npos ? end : end - i - 1));
      i = end == std::string::npos ? text.size() : end + 1;
    } else {
      const size_t end = text.find(' ', i);
      words.push_back(text.substr(i, end == std::string::npos ? end : end - i));
      i = end == std::string::npos ? text.size() : end;
    }
  }
  return words;
}

// The lowest RVA of a section of the image: where GDB puts the one segment of a PE file.
uint64_t FirstSectionRva(const std::string& companion) {
  std::optional<std::vector<uint8_t>> bytes = pecoff::ReadFile(companion);
  if (!bytes) {
    // With no readable image or no sections, the library is reported at its load base itself.
    return 0;
  }
  const pecoff::ParseResult parsed = pecoff::ParseImage(std::move(*bytes));
  if (!parsed.image || parsed.image->sections.empty()) {
    return 0;
  }
  uint64_t lowest = UINT64_MAX;
  for (const pecoff::Section& s : parsed.image->sections) {
    lowest = std::min<uint64_t>(lowest, s.virtualAddress);
  }
  return lowest;
}

} // namespace

// The order of registers_ is the register numbering GDB uses: the target description, the g and G
// packets and the index in p and P all follow it. Inserting or moving an entry shifts the numbers
// after it.
GdbStub::GdbStub(CpuMode mode, uint16_t port, Trace& trace) : mode_(mode), trace_(trace) {
  if (mode == CpuMode::kX64) {
    const char* general[] = {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp",
                             "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
    const int ids[] = {UC_X86_REG_RAX, UC_X86_REG_RBX, UC_X86_REG_RCX, UC_X86_REG_RDX,
                       UC_X86_REG_RSI, UC_X86_REG_RDI, UC_X86_REG_RBP, UC_X86_REG_RSP,
                       UC_X86_REG_R8,  UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11,
                       UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};
    for (size_t i = 0; i < 16; ++i) {
      registers_.push_back({general[i], 64, ids[i], i == 6 || i == 7 ? "data_ptr" : "int64", ""});
    }
    registers_.push_back({"rip", 64, UC_X86_REG_RIP, "code_ptr", ""});
  } else {
    // GDB's 32-bit order differs from its 64-bit one: ecx and edx come before ebx here, and the
    // stack registers are numbers 4 and 5.
    const char* general[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
    const int ids[] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                       UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
    for (size_t i = 0; i < 8; ++i) {
      registers_.push_back({general[i], 32, ids[i], i == 4 || i == 5 ? "data_ptr" : "int32", ""});
    }
    registers_.push_back({"eip", 32, UC_X86_REG_EIP, "code_ptr", ""});
  }
  registers_.push_back({"eflags", 32, UC_X86_REG_EFLAGS, "int32", ""});
  const char* segments[] = {"cs", "ss", "ds", "es", "fs", "gs"};
  const int segment_ids[] = {UC_X86_REG_CS, UC_X86_REG_SS, UC_X86_REG_DS,
                             UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS};
  for (size_t i = 0; i < 6; ++i) {
    registers_.push_back({segments[i], 32, segment_ids[i], "int32", ""});
  }
  const int fp_ids[] = {UC_X86_REG_FP0, UC_X86_REG_FP1, UC_X86_REG_FP2, UC_X86_REG_FP3,
                        UC_X86_REG_FP4, UC_X86_REG_FP5, UC_X86_REG_FP6, UC_X86_REG_FP7};
  for (size_t i = 0; i < 8; ++i) {
    static const char* names[] = {"st0", "st1", "st2", "st3", "st4", "st5", "st6", "st7"};
    registers_.push_back({names[i], 80, fp_ids[i], "i387_ext", "float"});
  }
  registers_.push_back({"fctrl", 32, UC_X86_REG_FPCW, "int", "float"});
  registers_.push_back({"fstat", 32, UC_X86_REG_FPSW, "int", "float"});
  registers_.push_back({"ftag", 32, UC_X86_REG_FPTAG, "int", "float"});
  // Registers with no Unicorn id (-1) still need their place in the layout: they read as zero, and
  // a write to them is accepted and dropped.
  for (const char* name : {"fiseg", "fioff", "foseg", "fooff", "fop"}) {
    registers_.push_back({name, 32, -1, "int", "float"});
  }
  const unsigned xmm = mode == CpuMode::kX64 ? 16 : 8;
  for (unsigned i = 0; i < xmm; ++i) {
    static const char* names[] = {"xmm0",  "xmm1",  "xmm2",  "xmm3", "xmm4",  "xmm5",
                                  "xmm6",  "xmm7",  "xmm8",  "xmm9", "xmm10", "xmm11",
                                  "xmm12", "xmm13", "xmm14", "xmm15"};
    // The last field puts a register in the SSE feature of the target description. Those entries
    // stay at the end of the list, because TargetXml writes that feature after the core one.
    registers_.push_back(
        {names[i], 128, UC_X86_REG_XMM0 + static_cast<int>(i), "vec128", "vector", true});
  }
  registers_.push_back({"mxcsr", 32, UC_X86_REG_MXCSR, "i386_mxcsr", "vector", true});

  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) {
    throw std::runtime_error(fmt::format("cannot open a socket: {}", std::strerror(errno)));
  }
  const int on = 1;
  // Lets a new run bind the port while connections of an earlier one are still in TIME_WAIT.
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener_, 1) != 0) {
    // The error text is taken before close, which may change errno. The socket is closed by hand
    // because the destructor does not run for an object whose constructor throws.
    const std::string why = std::strerror(errno);
    close(listener_);
    throw std::runtime_error(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, why));
  }
  socklen_t length = sizeof(address);
  // With port 0 the system picks a free one; port_ is the port really bound, which Accept prints.
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

// Added commands are looked up before the built-in ones, except for help, so one of the same name
// takes the built-in's place.
void GdbStub::AddMonitorCommand(std::string name, std::string help, MonitorCommand run) {
  added_commands_.push_back({std::move(name), std::move(help), std::move(run)});
}

GdbStub::~GdbStub() {
  if (peer_ >= 0) {
    close(peer_);
  }
  if (listener_ >= 0) {
    close(listener_);
  }
}

// Blocks until GDB connects. attached_ stays set after a detach, so the run does not wait for a
// second connection.
void GdbStub::Accept() {
  fmt::print(stderr, "boardsim: waiting for gdb on 127.0.0.1:{} (gdb: target remote :{})\n", port_,
             port_);
  peer_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer_ < 0) {
    throw std::runtime_error(fmt::format("accepting gdb: {}", std::strerror(errno)));
  }
  attached_ = true;
}

void GdbStub::BeforeInstruction(Cpu& cpu, uc_struct* uc, uint64_t pc) {
  if (finished_) {
    return;
  }
  // Refreshed at each call, since the packet handlers read registers and memory through the engine
  // that is about to run this instruction.
  cpu_ = &cpu;
  uc_ = uc;
  pc_ = pc;
  if (!attached_) {
    Accept();
    // GDB lists the libraries it finds on attaching but reads their symbols only at a library
    // event: the first instruction after it resumes reports every image as new.
    libraries_seen_ = 0;
    // No stop reply on attaching: GDB has resumed nothing yet and asks for the state itself with
    // '?'.
    Serve("");
    return;
  }
  if (peer_ < 0) {
    return; // GDB detached: the run goes on alone
  }
  int signal = 0;
  // Breakpoints are compared with the address and not patched into the code, so memory GDB reads
  // shows the module's own bytes.
  if (stepping_ || breakpoints_.contains(pc)) {
    signal = kSigTrap;
  } else if (TraceMatches()) {
    signal = kSigTrap;
  } else if (cpu.LoadedCode().size() != libraries_seen_) {
    signal = kSigTrap; // GDB reloads the library list and goes on by itself
  } else if (InterruptPending()) {
    signal = kSigInt;
  }
  if (signal != 0) {
    Serve(StopReply(signal));
  }
}

// Polls without waiting, so a running target is not held up. The byte is only peeked at first:
// Ctrl-C (0x03) is taken off the stream, while the start of a packet stays there for ReadPacket.
bool GdbStub::InterruptPending() {
  pollfd p{peer_, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) {
    return false;
  }
  char byte = 0;
  if (recv(peer_, &byte, 1, MSG_PEEK) == 1 && byte == 0x03) {
    recv(peer_, &byte, 1, 0);
    return true;
  }
  return false;
}

// Also marks the images as seen, so a load is reported once. A breakpoint stop after a new image
// loaded reads "T05thread:1;library:;".
std::string GdbStub::StopReply(int signal) {
  std::string reply = fmt::format("T{:02x}thread:1;", signal);
  if (cpu_ != nullptr && cpu_->LoadedCode().size() != libraries_seen_) {
    libraries_seen_ = cpu_->LoadedCode().size();
    reply += "library:;";
  }
  return reply;
}

// Holds the target while GDB talks, until it resumes it.
void GdbStub::Serve(const std::string& stop_reply) {
  // A step lasts one instruction: the flag is cleared at the stop and set again only by the next
  // step packet.
  stepping_ = false;
  // A stop reply answers a resume, so it is sent only when GDB is waiting for one.
  if (running_ && !stop_reply.empty()) {
    SendPacket(stop_reply);
    running_ = false;
  }
  std::string packet;
  while (ReadPacket(packet)) {
    std::optional<std::string> reply = Handle(packet);
    if (!reply) {
      running_ = true;
      return;
    }
    SendPacket(*reply);
  }
  // The connection ended or a packet was too long. With peer_ at -1, BeforeInstruction returns
  // early and the run goes on without a debugger.
  close(peer_);
  peer_ = -1;
}

// Leaves the payload in `packet` with framing and escapes removed, and acknowledges it. False
// means the stream cannot be used further, and Serve then closes it.
bool GdbStub::ReadPacket(std::string& packet) {
  packet.clear();
  char byte = 0;
  // Skip to the start of a packet (acknowledgements, a stray interrupt).
  do {
    if (recv(peer_, &byte, 1, 0) != 1) {
      return false;
    }
  } while (byte != '$');
  while (true) {
    if (recv(peer_, &byte, 1, 0) != 1) {
      return false;
    }
    if (byte == '#') {
      break;
    }
    // An escaped byte is sent XORed with 0x20: '}' and 0x03 stand for '#'. It is decoded after the
    // test for '#', so it does not end the packet.
    if (byte == '}') {
      if (recv(peer_, &byte, 1, 0) != 1) {
        return false;
      }
      byte ^= 0x20;
    }
    packet.push_back(byte);
    if (packet.size() > kPacketSize) {
      return false;
    }
  }
  char checksum[2];
  // TCP may deliver the two digits apart; MSG_WAITALL waits for both.
  if (recv(peer_, checksum, 2, MSG_WAITALL) != 2) {
    return false;
  }
  send(peer_, "+", 1, MSG_NOSIGNAL);
  return true;
}

void GdbStub::SendPacket(const std::string& payload) {
  if (peer_ < 0) {
    return;
  }
  uint8_t sum = 0;
  std::string escaped;
  for (char c : payload) {
    // Besides the framing characters, '*' is escaped because GDB reads it in a reply as the start
    // of a run-length count.
    if (c == '$' || c == '#' || c == '}' || c == '*') {
      escaped += '}';
      escaped += static_cast<char>(c ^ 0x20);
    } else {
      escaped += c;
    }
  }
  // The checksum covers the text as sent, escapes included, modulo 256. For "OK" that is 0x4F +
  // 0x4B = 0x9A, framed as "$OK#9a".
  for (char c : escaped) {
    sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  }
  const std::string framed = fmt::format("${}#{:02x}", escaped, sum);
  // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
  // end the process.
  send(peer_, framed.data(), framed.size(), MSG_NOSIGNAL);
  char ack = 0;
  recv(peer_, &ack, 1, 0); // '+'; the stub does not resend
}

// Does its work once, and none after GDB killed the target, which sets finished_ too.
void GdbStub::Finish(int status) {
  if (finished_) {
    return;
  }
  finished_ = true;
  if (peer_ >= 0) {
    if (running_) {
      // The exit report is a stop reply as well, due only while the target runs. It carries the
      // low 8 bits of the status: 3 gives "W03", 256 gives "W00".
      SendPacket(fmt::format("W{:02x}", status & 0xFF));
    }
    // GDB closes the connection once it has heard.
    std::string packet;
    while (ReadPacket(packet)) {
      SendPacket(packet == "k" || packet.starts_with("vKill") ? "OK" : "E01");
      if (packet == "k" || packet.starts_with("vKill") || packet == "D") {
        break;
      }
    }
  }
}

// The elements carry no register numbers, so GDB counts them in order of appearance, core before
// SSE. The vector types come before the registers because the xmm entries refer to vec128.
std::string GdbStub::TargetXml() const {
  const bool x64 = mode_ == CpuMode::kX64;
  std::string core;
  std::string sse;
  for (const Register& r : registers_) {
    (r.sse ? sse : core) +=
        fmt::format("<reg name=\"{}\" bitsize=\"{}\" type=\"{}\"{}/>", r.name, r.bits, r.type,
                    *r.group != '\0' ? fmt::format(" group=\"{}\"", r.group) : "");
  }
  return fmt::format(
      "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\"><target>"
      "<architecture>{}</architecture>"
      "<feature name=\"org.gnu.gdb.i386.core\">{}</feature>"
      "<feature name=\"org.gnu.gdb.i386.sse\">"
      "<vector id=\"v4f\" type=\"ieee_single\" count=\"4\"/>"
      "<vector id=\"v2d\" type=\"ieee_double\" count=\"2\"/>"
      "<vector id=\"v16i8\" type=\"int8\" count=\"16\"/>"
      "<vector id=\"v8i16\" type=\"int16\" count=\"8\"/>"
      "<vector id=\"v4i32\" type=\"int32\" count=\"4\"/>"
      "<vector id=\"v2i64\" type=\"int64\" count=\"2\"/>"
      "<union id=\"vec128\"><field name=\"v4_float\" type=\"v4f\"/>"
      "<field name=\"v2_double\" type=\"v2d\"/><field name=\"v16_int8\" type=\"v16i8\"/>"
      "<field name=\"v8_int16\" type=\"v8i16\"/><field name=\"v4_int32\" type=\"v4i32\"/>"
      "<field name=\"v2_int64\" type=\"v2i64\"/><field name=\"uint128\" type=\"uint128\"/>"
      "</union>"
      "<flags id=\"i386_mxcsr\" size=\"4\"><field name=\"IE\" start=\"0\" end=\"0\"/></flags>"
      "{}</feature></target>",
      x64 ? "i386:x86-64" : "i386", core, sse);
}

std::string GdbStub::LibrariesXml() const {
  std::string out = "<library-list>";
  if (cpu_ != nullptr) {
    std::set<std::string> named;
    for (const Cpu::Code& code : cpu_->LoadedCode()) {
      // Only images of the debugged processor mode that have source lines are listed; GDB would
      // have no symbols to read for the others.
      if (code.mode != mode_ || code.lines == nullptr) {
        continue;
      }
      // GDB takes two libraries of one name for one: a second copy of an image (an SMM
      // driver's SMRAM copy) is named by another spelling of the same path.
      std::string name = code.lines->Path();
      const size_t slash = name.rfind('/');
      // Adds "/." before the last slash until the name is new: "/fw/A.efi", then "/fw/./A.efi",
      // then "/fw/././A.efi". A path without a slash keeps its name.
      while (!named.insert(name).second && slash != std::string::npos) {
        name.insert(slash, "/.");
      }
      // GDB wants the address of the first section, not of the headers: an image at 0x10000 whose
      // lowest section has RVA 0x240 is reported at 0x10240.
      out += fmt::format("<library name=\"{}\"><segment address=\"0x{:x}\"/></library>", name,
                         code.rva_base + FirstSectionRva(code.lines->Path()));
    }
  }
  return out + "</library-list>";
}

std::string GdbStub::ReadRegister(size_t index) {
  const Register& r = registers_[index];
  // Sixteen bytes hold the widest register, an xmm. Starting from zero pads what Unicorn fills
  // only in part, such as a selector reported as 32 bits.
  uint8_t bytes[16] = {};
  if (r.id >= 0 && uc_ != nullptr) {
    uc_reg_read(uc_, r.id, bytes);
  }
  return Hex(bytes, r.bits / 8);
}

std::string GdbStub::ReadRegisters() {
  std::string out;
  for (size_t i = 0; i < registers_.size(); ++i) {
    out += ReadRegister(i);
  }
  return out;
}

// The value must have exactly the register's width: 8 digits for eflags, 20 for st0. A register
// without a Unicorn id reports success, or a G packet would fail on reaching it.
bool GdbStub::WriteRegister(size_t index, const std::string& hex) {
  const Register& r = registers_[index];
  std::vector<uint8_t> bytes;
  if (!Unhex(hex, bytes) || bytes.size() != r.bits / 8 || uc_ == nullptr) {
    return false;
  }
  if (r.id < 0) {
    return true;
  }
  uint8_t value[16] = {};
  std::memcpy(value, bytes.data(), bytes.size());
  return uc_reg_write(uc_, r.id, value) == UC_ERR_OK;
}

// trace_seen_ is how far into the trace this has looked. With nothing watched it moves to the end,
// so events from before a break was set do not match later.
bool GdbStub::TraceMatches() {
  if (watched_ports_.empty() && watched_registers_.empty()) {
    trace_seen_ = trace_.Events().size();
    return false;
  }
  const std::vector<TraceEvent>& events = trace_.Events();
  bool hit = false;
  // Goes on after a hit, so several matches recorded since the last check make one stop and not
  // one each.
  for (; trace_seen_ < events.size(); ++trace_seen_) {
    const TraceEvent& e = events[trace_seen_];
    const bool port = e.kind == TraceKind::kPortRead || e.kind == TraceKind::kPortWrite;
    if (port && watched_ports_.contains(static_cast<uint16_t>(e.address))) {
      hit = true;
    }
    if (e.kind != TraceKind::kService && e.kind != TraceKind::kNote) {
      // Register breaks are matched against the trace's own text: device and register are joined
      // by a blank, lowercased, and looked for anywhere in the line.
      const std::string text = Lower(Trace::Format(e));
      for (const std::string& w : watched_registers_) {
        hit = hit || text.find(w) != std::string::npos;
      }
    }
  }
  return hit;
}

std::string GdbStub::Monitor(const std::string& command) {
  const std::vector<std::string> words = Words(command);
  if (words.empty() || words[0] == "help") {
    std::string help =
        "monitor break-port PORT             stop after the next access to an I/O port\n"
        "monitor break-register DEVICE REG   stop after the next access to a device register,\n"
        "                                    named as the trace names it (\"LAN\" PMCSR)\n"
        "monitor clear-breaks                forget the port and register breaks\n"
        "monitor trace [N]                   the last N trace lines (20)\n";
    for (const AddedCommand& c : added_commands_) {
      help += fmt::format("monitor {:<27}{}\n", c.name, c.help);
    }
    return help;
  }
  for (const AddedCommand& c : added_commands_) {
    if (words[0] == c.name) {
      return c.run(std::vector<std::string>(words.begin() + 1, words.end()));
    }
  }
  if (words[0] == "break-port" && words.size() == 2) {
    uint64_t port = 0;
    // The number is hex with or without the prefix: "80" and "0x80" both name port 0x80.
    const std::string text = words[1].starts_with("0x") ? words[1].substr(2) : words[1];
    if (!ParseHex(text, port) || port > 0xFFFF) {
      return "break-port wants a port number in hex (0xCF8)\n";
    }
    watched_ports_.insert(static_cast<uint16_t>(port));
    // Counts from the command on, so accesses already in the trace do not stop the run.
    trace_seen_ = trace_.Events().size();
    return fmt::format("stopping after accesses to port 0x{:X}\n", port);
  }
  if (words[0] == "break-register" && words.size() == 3) {
    watched_registers_.push_back(Lower(words[1] + " " + words[2]));
    trace_seen_ = trace_.Events().size();
    return fmt::format("stopping after accesses to {} {}\n", words[1], words[2]);
  }
  if (words[0] == "clear-breaks") {
    watched_ports_.clear();
    watched_registers_.clear();
    return "port and register breaks cleared\n";
  }
  if (words[0] == "trace") {
    size_t count = 20;
    if (words.size() == 2) {
      count = std::strtoul(words[1].c_str(), nullptr, 10);
    }
    const std::vector<TraceEvent>& events = trace_.Events();
    std::string out;
    // The count is cut to the trace's size, or the unsigned start would wrap. With 50 events and a
    // count of 20 it begins at 30; with 5 events, at 0.
    for (size_t i = events.size() - std::min(count, events.size()); i < events.size(); ++i) {
      out += Trace::Format(events[i]) + "\n";
    }
    return out.empty() ? "the trace is empty (run boardsim with --trace)\n" : out;
  }
  return fmt::format("unknown monitor command \"{}\"; monitor help lists them\n", command);
}

// Returns the reply to send; an empty one tells GDB that the packet is not supported. No value at
// all means that the target resumes, and makes Serve return. The whole-name tests come before the
// single-letter ones.
std::optional<std::string> GdbStub::Handle(const std::string& packet) {
  if (packet.empty()) {
    return "";
  }
  const char kind = packet[0];
  const std::string rest = packet.substr(1);
  if (packet.starts_with("qSupported")) {
    return fmt::format("PacketSize={:x};qXfer:features:read+;qXfer:libraries:read+;swbreak+;"
                       "hwbreak+;vContSupported+",
                       kPacketSize);
  }
  if (packet.starts_with("qXfer:features:read:target.xml:")) {
    return XferPart(TargetXml(), packet.substr(std::strlen("qXfer:features:read:target.xml:")));
  }
  if (packet.starts_with("qXfer:libraries:read::")) {
    return XferPart(LibrariesXml(), packet.substr(std::strlen("qXfer:libraries:read::")));
  }
  // "1" says that GDB attached to something already running, so on quitting it detaches rather
  // than kills.
  if (packet == "qAttached") {
    return "1";
  }
  if (packet == "qC") {
    return "QC1";
  }
  if (packet == "qfThreadInfo") {
    return "m1";
  }
  if (packet == "qsThreadInfo") {
    return "l";
  }
  if (packet.starts_with("qRcmd,")) {
    std::vector<uint8_t> bytes;
    if (!Unhex(packet.substr(6), bytes)) {
      return "E01";
    }
    // Long output goes ahead in console packets; the reply is the rest of it, hex-encoded, which
    // GDB prints before it ends the command.
    std::string output = Monitor(std::string(bytes.begin(), bytes.end()));
    // An empty reply would read as an unsupported command, so a command without output answers
    // with a newline.
    if (output.empty()) {
      output = "\n";
    }
    // Hex doubles the size: 0x1000 bytes of text make 0x2000 digits, which with the "O" stay below
    // kPacketSize.
    const size_t chunk = kPacketSize / 4;
    const auto* text = reinterpret_cast<const uint8_t*>(output.data());
    size_t sent = 0;
    // Stops while at least one byte is left for the closing reply: 0x2000 bytes go out as one
    // console packet and a reply of 0x1000 bytes.
    for (; output.size() - sent > chunk; sent += chunk) {
      SendPacket("O" + Hex(text + sent, chunk));
    }
    return Hex(text + sent, output.size() - sent);
  }
  // There is one thread, so whichever GDB selects is accepted. No-acknowledgement mode is
  // declined, since ReadPacket and SendPacket both rely on the '+'.
  if (kind == 'H' || packet == "QStartNoAckMode") {
    return kind == 'H' ? "OK" : "";
  }
  if (kind == '?') {
    // Built without StopReply, which would mark new images as seen before GDB is ready for the
    // library event.
    return fmt::format("T{:02x}thread:1;", kSigTrap);
  }
  if (kind == 'g') {
    return ReadRegisters();
  }
  if (kind == 'G') {
    size_t at = 0;
    for (size_t i = 0; i < registers_.size(); ++i) {
      // Four bits to a digit, so a 64-bit register takes 16. The values follow each other in
      // registers_ order, and those before a failing one are already written.
      const size_t digits = registers_[i].bits / 4;
      if (at + digits > rest.size() || !WriteRegister(i, rest.substr(at, digits))) {
        return "E01";
      }
      at += digits;
    }
    return "OK";
  }
  if (kind == 'p' || kind == 'P') {
    const size_t equals = rest.find('=');
    uint64_t index = 0;
    // The number is hex: in 64-bit mode "p10" asks for entry 16, rip, after the sixteen general
    // registers.
    if (!ParseHex(rest.substr(0, equals), index) || index >= registers_.size()) {
      return "E01";
    }
    if (kind == 'p') {
      return ReadRegister(index);
    }
    return equals != std::string::npos && WriteRegister(index, rest.substr(equals + 1)) ? "OK"
                                                                                        : "E01";
  }
  if (kind == 'm') {
    uint64_t address = 0;
    uint64_t length = 0;
    // Each byte takes two digits, so half a packet is the most one reply can carry.
    if (!AddressAndLength(rest, address, length) || length > kPacketSize / 2 || uc_ == nullptr) {
      return "E01";
    }
    std::vector<uint8_t> bytes(length);
    if (uc_mem_read(uc_, address, bytes.data(), length) != UC_ERR_OK) {
      // E14 reports memory that the engine cannot read or write, E01 a request that is malformed
      // or out of range.
      return "E14";
    }
    return Hex(bytes.data(), bytes.size());
  }
  if (kind == 'M') {
    uint64_t address = 0;
    uint64_t length = 0;
    std::vector<uint8_t> bytes;
    const size_t colon = rest.find(':');
    if (!AddressAndLength(rest, address, length) || colon == std::string::npos ||
        !Unhex(rest.substr(colon + 1), bytes) || bytes.size() != length || uc_ == nullptr) {
      return "E01";
    }
    return uc_mem_write(uc_, address, bytes.data(), length) == UC_ERR_OK ? "OK" : "E14";
  }
  // Software (0) and hardware (1) breakpoints share one list, as neither changes memory.
  // Watchpoints, types 2 to 4, fall through to the empty reply.
  if ((kind == 'Z' || kind == 'z') && (rest.starts_with("0,") || rest.starts_with("1,"))) {
    uint64_t address = 0;
    uint64_t length = 0;
    if (!AddressAndLength(rest.substr(2), address, length)) {
      return "E01";
    }
    if (kind == 'Z') {
      breakpoints_.insert(address);
    } else {
      breakpoints_.erase(address);
    }
    return "OK";
  }
  if (packet == "vCont?") {
    return "vCont;c;C;s;S";
  }
  if (packet.starts_with("vCont;")) {
    // The first action names what this one thread does.
    const char action = packet.size() > 6 ? packet[6] : 'c';
    // Only recorded here: BeforeInstruction sees it at the next instruction and stops there.
    stepping_ = action == 's' || action == 'S';
    return std::nullopt;
  }
  if (kind == 'c' || kind == 'C') {
    stepping_ = false;
    return std::nullopt;
  }
  if (kind == 's' || kind == 'S') {
    stepping_ = true;
    return std::nullopt;
  }
  if (kind == 'D') {
    // Sent from here because Serve sends nothing once it gets no value back, and the connection is
    // closed next.
    SendPacket("OK");
    close(peer_);
    peer_ = -1;
    breakpoints_.clear();
    return std::nullopt;
  }
  if (kind == 'k' || packet.starts_with("vKill")) {
    // The run goes on to its end without the debugger: the account is still printed.
    breakpoints_.clear();
    // Makes BeforeInstruction and Finish return at once; the connection stays open until the
    // destructor closes it.
    finished_ = true;
    return std::nullopt;
  }
  return "";
}

} // namespace sim
