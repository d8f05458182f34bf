// The GDB stub's protocol without a socket or a running CPU: what GDB reads before it resumes the
// target (the target description, the register block), monitor commands, and malformed packets.
#include "sim/cpu/gdb_stub.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "sim/base/trace.h"

namespace sim {
namespace {

std::string Hex(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    static const char digits[] = "0123456789abcdef";
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string Reply(GdbStub& stub, const std::string& packet) {
  const std::optional<std::string> reply = stub.Handle(packet);
  EXPECT_TRUE(reply.has_value()) << packet << " resumed the target";
  return reply.value_or("");
}

// A qXfer object read as GDB reads it, a part at a time.
std::string ReadObject(GdbStub& stub, const std::string& prefix, size_t part) {
  std::string object;
  for (int parts = 0; parts < 1000; ++parts) {
    const std::string reply = Reply(stub, prefix + fmt::format("{:x},{:x}", object.size(), part));
    if (reply.empty() || (reply[0] != 'm' && reply[0] != 'l')) {
      ADD_FAILURE() << prefix << " at " << object.size() << ": " << reply;
      return object;
    }
    object += reply.substr(1);
    if (reply[0] == 'l') {
      return object;
    }
  }
  ADD_FAILURE() << prefix << " never ended";
  return object;
}

std::string Monitor(GdbStub& stub, const std::string& command) {
  return Unhex(Reply(stub, "qRcmd," + Hex(command)));
}

// GDB refuses a 'g' reply whose length differs from the registers the target description lists,
// and numbers registers in the order they are listed: the description, the register block and
// single-register reads must agree for both layouts.
TEST(GdbStubTest, TargetDescriptionMatchesTheRegisterBlock) {
  struct Layout {
    CpuMode mode;
    const char* architecture;
    const char* first;
  };
  for (const Layout& layout :
       {Layout{CpuMode::kX64, "i386:x86-64", "rax"}, Layout{CpuMode::kIa32, "i386", "eax"}}) {
    SCOPED_TRACE(layout.architecture);
    Trace trace;
    GdbStub stub(layout.mode, 0, trace);
    EXPECT_NE(stub.Port(), 0);
    EXPECT_NE(
        Reply(stub, "qSupported:multiprocess+;xmlRegisters=i386").find("qXfer:features:read+"),
        std::string::npos);
    // Small parts: an offset past the first part must continue the document, not restart it.
    const std::string xml = ReadObject(stub, "qXfer:features:read:target.xml:", 0x40);
    EXPECT_EQ(xml, ReadObject(stub, "qXfer:features:read:target.xml:", 0x10000));
    EXPECT_NE(xml.find(fmt::format("<architecture>{}</architecture>", layout.architecture)),
              std::string::npos)
        << xml;
    const std::regex reg(R"re(<reg name="([a-z0-9_]+)" bitsize="([0-9]+)")re");
    std::vector<std::pair<std::string, unsigned>> registers;
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), reg); it != std::sregex_iterator();
         ++it) {
      registers.emplace_back((*it)[1].str(), static_cast<unsigned>(std::stoul((*it)[2].str())));
    }
    ASSERT_FALSE(registers.empty()) << xml;
    EXPECT_EQ(registers[0].first, layout.first);
    size_t digits = 0;
    for (size_t i = 0; i < registers.size(); ++i) {
      EXPECT_EQ(Reply(stub, fmt::format("p{:x}", i)).size(), registers[i].second / 4)
          << registers[i].first;
      digits += registers[i].second / 4;
    }
    EXPECT_EQ(Reply(stub, "g").size(), digits);
    EXPECT_EQ(Reply(stub, fmt::format("p{:x}", registers.size())), "E01");
  }
}

TEST(GdbStubTest, MonitorCommandsAnswerAsText) {
  Trace trace;
  GdbStub stub(CpuMode::kX64, 0, trace);
  std::vector<std::string> heard;
  stub.AddMonitorCommand("account", "the account so far", [&heard](const auto& words) {
    heard = words;
    return std::string("Board \"default\"\n");
  });
  const std::string help = Monitor(stub, "help");
  for (const char* command : {"break-port", "break-register", "clear-breaks", "trace", "account"}) {
    EXPECT_NE(help.find(std::string("monitor ") + command), std::string::npos) << help;
  }
  EXPECT_EQ(Monitor(stub, "account \"LAN controller\" PMCSR"), "Board \"default\"\n");
  EXPECT_EQ(heard, (std::vector<std::string>{"LAN controller", "PMCSR"}));

  EXPECT_EQ(Monitor(stub, "break-port 0xCF8"), "stopping after accesses to port 0xCF8\n");
  EXPECT_EQ(Monitor(stub, "break-port CF8"), "stopping after accesses to port 0xCF8\n");
  EXPECT_EQ(Monitor(stub, "break-port 0x10000"), "break-port wants a port number in hex (0xCF8)\n");
  EXPECT_EQ(Monitor(stub, "break-register \"root port 4\" PMCSR"),
            "stopping after accesses to root port 4 PMCSR\n");
  EXPECT_EQ(Monitor(stub, "trace 5"), "the trace is empty (run boardsim with --trace)\n");
  EXPECT_EQ(Monitor(stub, "frobnicate"),
            "unknown monitor command \"frobnicate\"; monitor help lists them\n");

  // An account longer than one packet: the reply carries the end of it, the part before goes
  // to GDB's console first, and nothing is cut from either.
  const std::string long_text(40000, 'x');
  stub.AddMonitorCommand("long", "", [&long_text](const auto&) { return long_text; });
  const std::string reply = Reply(stub, "qRcmd," + Hex("long"));
  EXPECT_LT(reply.size(), 2 * long_text.size());
  EXPECT_EQ(Unhex(reply), long_text.substr(long_text.size() - reply.size() / 2));
}

TEST(GdbStubTest, MalformedPacketsAreRefusedWithoutATarget) {
  Trace trace;
  GdbStub stub(CpuMode::kX64, 0, trace);
  const std::pair<const char*, const char*> cases[] = {
      {"m1000", "E01"},        // no length
      {"m1000,zz", "E01"},     // a length that is not hex
      {"m1000,4", "E01"},      // no target memory while no CPU is held
      {"m1000,100000", "E01"}, // longer than a packet
      {"M1000,2:abcd", "E01"}, // no target memory
      {"M1000,4:ab", "E01"},   // fewer bytes than the length
      {"pzz", "E01"},          // not a register number
      {"P0=00", "E01"},        // a value of the wrong width
      {"qRcmd,6", "E01"},      // half a byte of command
      {"qXfer:features:read:target.xml:zz", "E01"},
      {"Z0,abc", "E01"},       // no kind
      {"Z2,1000,4", ""},       // write watchpoints are not offered
      {"vMustReplyEmpty", ""}, // unknown packets get the empty reply
  };
  for (const auto& [packet, reply] : cases) {
    EXPECT_EQ(Reply(stub, packet), reply) << packet;
  }
  EXPECT_EQ(Reply(stub, "Z0,401000,1"), "OK");
  EXPECT_EQ(Reply(stub, "z0,401000,1"), "OK");
  EXPECT_EQ(stub.Handle("c"), std::nullopt);
}

} // namespace
} // namespace sim
