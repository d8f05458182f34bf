// SMRAM and call-outs: what SMM code reaches outside SMRAM during an SMI is reported with its
// caller and target, on both back-ends where each check exists; what the board produces in SMRAM,
// and the devices' own ranges, are not. Small hand-assembled routines stand in for SMM code where
// a real-image test needs code that reaches out in one particular way.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "board/board_data.h"
#include "protocols/battery_id.h"
#include "protocols/card_reader.h"
#include "protocols/lan_sleep.h"
#include "sim/board/board.h"
#include "sim/board/board_file.h"

namespace {

using json = nlohmann::json;
using sim::Backend;
using sim::CallOut;
using sim::CallOutKind;

json DefaultBoard() {
  return json::parse(sim::DefaultBoardJson());
}

std::unique_ptr<sim::Board> PowerOn(const json& file, Backend backend) {
  std::unique_ptr<sim::Board> board = sim::MakeBoardFromJson(file.dump(), "smram test board");
  if (backend == Backend::kReal) {
    board->core.UseRealImages(PLATFORM_FIRMWARE_DIR);
  }
  return board;
}

// The call-outs of one kind, as "caller -> target" (a target reached from several sites once).
std::set<std::string> Of(const std::vector<CallOut>& call_outs, CallOutKind kind) {
  std::set<std::string> found;
  for (const CallOut& c : call_outs) {
    if (c.kind == kind) {
      found.insert(c.caller + " -> " + c.target_name);
    }
  }
  return found;
}

class SmramTest : public ::testing::TestWithParam<Backend> {
protected:
  Backend backend() const { return GetParam(); }
  bool real() const { return backend() == Backend::kReal; }

  sim::Board& Start(const json& file) {
    board_.reset(); // one board at a time
    board_ = PowerOn(file, backend());
    return *board_;
  }
  sim::Board& board() { return *board_; }

  void Dispatch(const char* name, sim::ImageKind kind = sim::ImageKind::kSmmDriver) {
    const sim::LoadedImage& image = board().core.DispatchDriver(name, kind);
    ASSERT_TRUE(image.entry_outcome.Returned()) << image.entry_outcome.Describe();
  }

  void Sleep(uint32_t type) {
    auto* lan = static_cast<LAN_SLEEP_PROTOCOL*>(board().core.Find(LAN_SLEEP_PROTOCOL_GUID));
    ASSERT_NE(lan, nullptr);
    board().core.Smi("sleep", [&] {
      const sim::CallOutcome outcome = board().core.Call(lan->PrepareForSleep, lan, &type);
      EXPECT_TRUE(outcome.Returned()) << outcome.Describe();
    });
  }

  EFI_STATUS Restore() {
    auto* reader = static_cast<CARD_READER_RESTORE_PROTOCOL*>(
        board().core.Find(CARD_READER_RESTORE_PROTOCOL_GUID));
    EXPECT_NE(reader, nullptr);
    EFI_STATUS status = EFI_ABORTED;
    board().core.Smi("restore", [&] {
      const sim::CallOutcome outcome = board().core.Call(reader->Restore);
      EXPECT_TRUE(outcome.Returned()) << outcome.Describe();
      status = outcome.value;
    });
    return status;
  }

  std::unique_ptr<sim::Board> board_;
};

// The LAN sleep entry drives the board's wake signal. Produced outside SMRAM, the call is a
// call-out of the SMRAM copy, named by protocol and function, and in the trace; on the real
// images the read of the function pointer from the interface is one too. Produced in SMRAM, the
// same sleep entry reaches nothing outside it.
TEST_P(SmramTest, ABoardProtocolOutsideSmramCalledFromAnSmiHandlerIsACallOut) {
  for (const bool in_smram : {false, true}) {
    SCOPED_TRACE(in_smram ? "BOARD_SIGNAL_PROTOCOL in SMRAM" : "outside SMRAM");
    json file = DefaultBoard();
    auto& protocols = file["smram"]["protocols"];
    protocols.erase(std::find(protocols.begin(), protocols.end(), "BOARD_SIGNAL_PROTOCOL"));
    if (in_smram) {
      protocols.push_back("BOARD_SIGNAL_PROTOCOL");
    }
    Start(file);
    Dispatch("LanSleepSmm");
    ASSERT_TRUE(board().core.CallOuts().empty()) << "the entry is not watched by default";
    const auto* signal = board().board_signal->Interface();
    EXPECT_EQ(sim::Arena::InSmram(reinterpret_cast<uint64_t>(signal), sizeof(*signal)), in_smram);
    const size_t first_event = board().trace.Size();
    Sleep(3);
    ASSERT_FALSE(board().board_signal->Calls().empty()) << "the sleep entry drove the signal";

    const auto& call_outs = board().core.CallOuts();
    if (in_smram) {
      EXPECT_TRUE(call_outs.empty()) << call_outs.front().What();
      continue;
    }
    EXPECT_EQ(Of(call_outs, CallOutKind::kCall),
              std::set<std::string>{"LanSleepSmm (SMRAM) -> BOARD_SIGNAL_PROTOCOL.SetBoardSignal"});
    const std::string slot = fmt::format("memory read at 0x{:X} (8 bytes)",
                                         reinterpret_cast<uint64_t>(&signal->SetBoardSignal));
    EXPECT_EQ(Of(call_outs, CallOutKind::kData),
              real() ? std::set<std::string>{"LanSleepSmm (SMRAM) -> " + slot}
                     : std::set<std::string>{});
    for (const CallOut& c : call_outs) {
      EXPECT_FALSE(c.in_entry);
      if (real()) {
        EXPECT_TRUE(c.caller_at.starts_with("LanSleepSmm (SMRAM)+0x")) << c.caller_at;
        EXPECT_TRUE(board().core.InSmram(c.caller_pc));
      } else {
        EXPECT_EQ(c.caller_pc, 0u) << "a host address names no instruction";
      }
    }
    size_t noted = 0;
    for (size_t i = first_event; i < board().trace.Size(); ++i) {
      const sim::TraceEvent& e = board().trace.Events()[i];
      if (e.name == "call-out") {
        ++noted;
        const std::string line = sim::Trace::Format(e);
        EXPECT_NE(line.find("from LanSleepSmm (SMRAM): "), std::string::npos) << line;
        EXPECT_EQ(line.find("  @") != std::string::npos, real()) << line;
      }
    }
    EXPECT_EQ(noted, call_outs.size());
  }
}

// The SMRAM copy's entry runs in SMM too and uses the boot services, as a Framework SMM driver
// must to find protocols and publish its own. Watched on request, those calls are reported as
// entry call-outs; the boot-time copy, not in SMM, makes none.
TEST_P(SmramTest, BootServicesCalledFromSmmAreCallOuts) {
  json file = DefaultBoard();
  file["smram"]["entry_call_outs"] = true;
  Start(file);
  Dispatch("LanSleepSmm");
  const auto& call_outs = board().core.CallOuts();
  const std::set<std::string> boot = Of(call_outs, CallOutKind::kBootService);
  EXPECT_EQ(boot.count("LanSleepSmm (SMRAM) -> EFI_BOOT_SERVICES.LocateProtocol"), 1u);
  EXPECT_EQ(boot.count("LanSleepSmm (SMRAM) -> EFI_BOOT_SERVICES.InstallProtocolInterface"), 1u);
  // The SMM base protocol is the SMM core's boot-time face, outside SMRAM; the SMST's CPU I/O is
  // in SMRAM and the SMM variable protocol is produced there on the default board.
  const std::set<std::string> calls = Of(call_outs, CallOutKind::kCall);
  EXPECT_EQ(calls.count("LanSleepSmm (SMRAM) -> EFI_SMM_BASE_PROTOCOL.GetSmstLocation"), 1u);
  for (const CallOut& c : call_outs) {
    EXPECT_TRUE(c.in_entry);
    EXPECT_EQ(c.caller, "LanSleepSmm (SMRAM)") << c.What();
    EXPECT_EQ(c.target_name.find("SmmIo"), std::string::npos) << c.What();
    EXPECT_EQ(c.target_name.find("SMM_VARIABLE_PROTOCOL"), std::string::npos) << c.What();
  }
}

// A boot-time driver's protocol called in an SMI: the SMM core's call leaves SMRAM, and what
// the driver then calls (a board protocol produced outside SMRAM) is a call-out of its own.
TEST_P(SmramTest, ABootTimeDriversProtocolCalledInAnSmiLeavesSmram) {
  json file = DefaultBoard();
  file["board_data"]["area2"] = {
      {{"offset", offsetof(BOARD_DATA_AREA2, BatteryScanDone)}, {"width", 1}, {"value", 1}}};
  Start(file);
  Dispatch("BatteryIdDxe", sim::ImageKind::kDxeDriver);
  auto* battery = static_cast<BATTERY_ID_PROTOCOL*>(board().core.Find(BATTERY_ID_PROTOCOL_GUID));
  ASSERT_NE(battery, nullptr);
  board().core.Smi("battery", [&] {
    const sim::CallOutcome outcome = board().core.Call(battery->QueryBatteryMatch, uint64_t{1});
    EXPECT_TRUE(outcome.Returned()) << outcome.Describe();
  });
  const auto& call_outs = board().core.CallOuts();
  ASSERT_FALSE(call_outs.empty());
  EXPECT_EQ(call_outs.front().kind, CallOutKind::kFetch);
  EXPECT_EQ(call_outs.front().caller, "SMM core");
  EXPECT_TRUE(call_outs.front().target_name.starts_with("BatteryIdDxe+0x"))
      << call_outs.front().target_name;
  EXPECT_EQ(Of(call_outs, CallOutKind::kCall),
            std::set<std::string>{"BatteryIdDxe -> BOARD_QUERY_PROTOCOL.QueryBoardValue"});
}

// CardReaderSmm switches the card reader's root port off through the function-disable register
// at the chipset configuration base the LPC bridge holds, and Restore switches it on and off
// again. Where the base points at the chipset's register window, those accesses are the
// device's; where a board leaves it pointing into ordinary memory, they are call-outs.
TEST_P(SmramTest, DataOutsideSmramAndTheDeviceRangesIsACallOut) {
  const struct {
    const char* rcba;
    bool call_out;
  } cases[] = {{"0xFED1C001", false}, {"0x00100001", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rcba);
    json file = DefaultBoard();
    file["pci"]["lpc_bridge"]["rcba"] = c.rcba;
    file["board_data"]["CardReaderEnable"] = 0;
    Start(file);
    Dispatch("CardReaderSmm");
    ASSERT_TRUE(board().core.CallOuts().empty());
    Restore();
    const std::set<std::string> data = Of(board().core.CallOuts(), CallOutKind::kData);
    if (!c.call_out) {
      EXPECT_TRUE(board().core.CallOuts().empty()) << board().core.CallOuts().front().What();
      continue;
    }
    EXPECT_EQ(data.count("CardReaderSmm (SMRAM) -> memory read at 0x103418 (4 bytes)"), 1u);
    EXPECT_EQ(data.count("CardReaderSmm (SMRAM) -> memory write at 0x103418 (4 bytes)"), 1u);
    for (const CallOut& call_out : board().core.CallOuts()) {
      EXPECT_EQ(call_out.kind, CallOutKind::kData) << call_out.What();
    }
  }
}

// The default board, as a platform of its kind has it: the SMM drivers' handlers for an S3
// sleep, the power policy, the card reader's restore and an S5 sleep reach nothing outside
// SMRAM, on either back-end.
TEST_P(SmramTest, TheDefaultBoardsHandlersStayInsideSmram) {
  Start(DefaultBoard());
  Dispatch("LanSleepSmm");
  Dispatch("CardReaderSmm");
  Sleep(3);
  board().core.Smi("policy", [&] {
    auto* lan = static_cast<LAN_SLEEP_PROTOCOL*>(board().core.Find(LAN_SLEEP_PROTOCOL_GUID));
    EXPECT_TRUE(board().core.Call(lan->ApplyPowerPolicy, lan).Returned());
  });
  EXPECT_EQ(Restore(), EFI_SUCCESS);
  Sleep(5);
  for (const CallOut& c : board().core.CallOuts()) {
    ADD_FAILURE() << c.caller << ": " << c.What();
  }
  EXPECT_GT(board().board_signal->Calls().size(), 1u) << "the handlers drove the wake signal";
}

INSTANTIATE_TEST_SUITE_P(Backends, SmramTest, ::testing::Values(Backend::kHost, Backend::kReal),
                         [](const auto& info) {
                           return std::string(sim::BackendName(info.param));
                         });

// ---- Real images only: the CPU back-end watches every fetch and data access of SMM code.

class RealSmmTest : public ::testing::Test {
protected:
  void SetUp() override { board_ = PowerOn(DefaultBoard(), Backend::kReal); }
  sim::Cpu& cpu() { return *board_->core.cpu(); }

  // Places code as `label`, in SMRAM or in ordinary memory; returns its address.
  uint64_t Place(const std::vector<uint8_t>& code, bool smram, const char* label) {
    void* at =
        smram ? board_->arena.AllocateSmram(code.size()) : board_->arena.Allocate(code.size());
    std::memcpy(at, code.data(), code.size());
    const auto address = reinterpret_cast<uint64_t>(at);
    cpu().AddCode(sim::CpuMode::kX64, address, code.size(), label, {{address, code.size()}},
                  address);
    return address;
  }

  static void Put64(std::vector<uint8_t>& code, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
      code.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
  }

  // sub rsp, 0x28; movabs rax, <target>; then the instruction at the returned offset.
  static std::vector<uint8_t> Prologue(uint64_t target) {
    std::vector<uint8_t> code = {0x48, 0x83, 0xEC, 0x28, 0x48, 0xB8};
    Put64(code, target);
    return code;
  }
  static void Epilogue(std::vector<uint8_t>& code) {
    code.insert(code.end(), {0x48, 0x83, 0xC4, 0x28, 0xC3}); // add rsp, 0x28; ret
  }

  void RunInSmi(uint64_t code) {
    board_->core.Smi("test", [&] {
      const sim::CallOutcome outcome = board_->core.Call(reinterpret_cast<void(EFIAPI*)()>(code));
      EXPECT_TRUE(outcome.Returned()) << outcome.Describe();
    });
  }

  std::unique_ptr<sim::Board> board_;
};

// SMM code that calls a boot service through the table: the call, and the read of the slot
// from the table, each named with the instruction that made it.
TEST_F(RealSmmTest, ABootServiceCallFromAnSmiNamesItsInstruction) {
  const auto slot = reinterpret_cast<uint64_t>(&board_->core.BootServices()->Stall);
  std::vector<uint8_t> code = Prologue(slot);
  code.insert(code.end(), {0xB9, 0x05, 0x00, 0x00, 0x00}); // mov ecx, 5
  const size_t call = code.size();
  code.insert(code.end(), {0xFF, 0x10}); // call [rax]
  Epilogue(code);
  const uint64_t at = Place(code, true, "SmmBlob");
  const uint64_t before = board_->clock.Now();
  RunInSmi(at);
  EXPECT_EQ(board_->clock.Now() - before, 5000u) << "the stall ran";

  const auto& call_outs = board_->core.CallOuts();
  ASSERT_EQ(call_outs.size(), 2u);
  EXPECT_EQ(call_outs[0].kind, CallOutKind::kData);
  EXPECT_EQ(call_outs[0].target, slot);
  EXPECT_EQ(call_outs[1].kind, CallOutKind::kBootService);
  EXPECT_EQ(call_outs[1].target_name, "EFI_BOOT_SERVICES.Stall");
  for (const CallOut& c : call_outs) {
    EXPECT_EQ(c.caller, "SmmBlob");
    EXPECT_EQ(c.caller_pc, at + call);
    EXPECT_EQ(c.caller_at, fmt::format("SmmBlob+0x{:X}", call));
  }
}

// SMM code that jumps to code outside SMRAM: one fetch call-out for the excursion, named by the
// call that left SMRAM, however many blocks run outside; the return into SMRAM is none.
TEST_F(RealSmmTest, AFetchOutsideSmramIsReportedOncePerExcursion) {
  // Outside: two blocks (a jump between them), then back.
  const uint64_t outside = Place({0xEB, 0x00, 0x90, 0xC3}, false, "Outside");
  std::vector<uint8_t> code = Prologue(outside);
  const size_t first_call = code.size();
  code.insert(code.end(), {0xFF, 0xD0}); // call rax
  code.insert(code.end(), {0xFF, 0xD0}); // call rax: a second excursion from another site
  Epilogue(code);
  const uint64_t at = Place(code, true, "SmmBlob");
  RunInSmi(at);
  const auto& call_outs = board_->core.CallOuts();
  ASSERT_EQ(call_outs.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(call_outs[i].kind, CallOutKind::kFetch);
    EXPECT_EQ(call_outs[i].target, outside);
    EXPECT_EQ(call_outs[i].target_name, "Outside+0x0");
    EXPECT_EQ(call_outs[i].caller_pc, at + first_call + 2 * i);
  }
  // Outside an SMI nothing is watched.
  board_->core.Call(reinterpret_cast<void(EFIAPI*)()>(at));
  EXPECT_EQ(call_outs.size(), 2u);
}

// SMM code's own loads and stores: into ordinary memory a call-out, into SMRAM or a device's
// register window none.
TEST_F(RealSmmTest, DirectDataAccessesOutsideSmramAndDevicesAreCallOuts) {
  const struct {
    const char* what;
    uint64_t address;
    bool call_out;
  } cases[] = {
      {"ordinary memory", reinterpret_cast<uint64_t>(board_->arena.Allocate(16)), true},
      {"SMRAM", reinterpret_cast<uint64_t>(board_->arena.AllocateSmram(16)), false},
      {"the chipset configuration registers", 0xFED1C000 + 0x3418, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = board_->core.CallOuts().size();
    std::vector<uint8_t> code = Prologue(c.address);
    const size_t store = code.size();
    code.insert(code.end(), {0x8B, 0x08, 0x89, 0x08}); // mov ecx, [rax]; mov [rax], ecx
    Epilogue(code);
    const uint64_t at = Place(code, true, "SmmBlob");
    RunInSmi(at);
    const auto& call_outs = board_->core.CallOuts();
    if (!c.call_out) {
      EXPECT_EQ(call_outs.size(), before);
      continue;
    }
    ASSERT_EQ(call_outs.size(), before + 2);
    EXPECT_EQ(call_outs[before].target_name,
              fmt::format("memory read at 0x{:X} (4 bytes)", c.address));
    EXPECT_EQ(call_outs[before].caller_pc, at + store);
    EXPECT_EQ(call_outs[before + 1].target_name,
              fmt::format("memory write at 0x{:X} (4 bytes)", c.address));
    EXPECT_EQ(call_outs[before + 1].caller_pc, at + store + 2);
  }
}

// The SMRAM copy of a real image is loaded into SMRAM, the boot-time copy outside it; the SMST
// lies in SMRAM, the boot services outside.
TEST_F(RealSmmTest, TheSmramCopyTheSmstAndTheSmmStackAreInSmram) {
  board_->core.DispatchDriver("LanSleepSmm", sim::ImageKind::kSmmDriver);
  const sim::LoadedImage* boot = board_->core.FindImage("LanSleepSmm", false);
  const sim::LoadedImage* smram = board_->core.FindImage("LanSleepSmm", true);
  ASSERT_NE(boot, nullptr);
  ASSERT_NE(smram, nullptr);
  EXPECT_FALSE(sim::Arena::InSmram(boot->image->Base(), boot->image->Size()));
  EXPECT_TRUE(sim::Arena::InSmram(smram->image->Base(), smram->image->Size()));
  EXPECT_TRUE(sim::Arena::InSmram(reinterpret_cast<uint64_t>(board_->core.Smst()),
                                  sizeof(EFI_SMM_SYSTEM_TABLE)));
  EXPECT_FALSE(sim::Arena::InSmram(reinterpret_cast<uint64_t>(board_->core.BootServices())));

  // The stack pointer SMM code sees: rsp, returned.
  const uint64_t code = Place({0x48, 0x89, 0xE0, 0xC3}, true, "SmmBlob"); // mov rax, rsp; ret
  uint64_t rsp = 0;
  board_->core.Smi(
      "stack", [&] { rsp = board_->core.Call(reinterpret_cast<uint64_t(EFIAPI*)()>(code)).value; });
  EXPECT_TRUE(sim::Arena::InSmram(rsp - 8, 16)) << fmt::format("0x{:X}", rsp);
  EXPECT_FALSE(
      sim::Arena::InSmram(board_->core.Call(reinterpret_cast<uint64_t(EFIAPI*)()>(code)).value));
  EXPECT_TRUE(board_->core.CallOuts().empty());
}

} // namespace
