// The firmware core model: what later modules rely on from it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/setup_variable.h"
#include "firmware/probe_protocols.h"
#include "protocols/board_index.h"
#include "sim/board/board.h"
#include "sim/board/board_file.h"
#include "support/trace_view.h"

namespace {

// Calls the firmware core as a firmware module would, through the function tables it hands out for
// boot, runtime, SMM and PEI services, then compares what came back with the core's own view, such
// as Variables(), Ppis(), Hobs() and BootScript(). SetUp gives each test a new default board,
// which owns the core, so pointers taken from core() belong to that board. Faults set with
// FailService stay armed until they are cleared, replaced or used up, and a test that needs one
// service alone to fail has to clear the earlier ones.
class CoreTest : public ::testing::Test {
protected:
  void SetUp() override { board_ = sim::MakeDefaultBoard(); }
  sim::Board& board() { return *board_; }
  // Goes through board_ on each call, so it gives the new board's core after ResetBoard; a
  // reference kept from before the reset would not.
  sim::FirmwareCore& core() { return board_->core; }
  std::unique_ptr<sim::Board> board_;
};

TEST_F(CoreTest, EveryImageLoadStartsWithItsOwnZeroedState) {
  // first is used again after the second load, so the returned reference has to stay valid when
  // another image is added.
  const sim::LoadedImage& first = core().DispatchDriver("ProbeDxe", sim::ImageKind::kDxeDriver);
  // Both loads publish the same GUID, so the probe is looked up on the handle of its own image.
  // StateCell points into that image's module state, which lets the test write it from outside.
  auto* a =
      static_cast<const PROBE_DXE_PROTOCOL*>(core().FindOn(first.handle, PROBE_DXE_PROTOCOL_GUID));
  ASSERT_NE(a, nullptr);
  *a->StateCell = 6;

  const sim::LoadedImage& second = core().DispatchDriver("ProbeDxe", sim::ImageKind::kDxeDriver);
  auto* b =
      static_cast<const PROBE_DXE_PROTOCOL*>(core().FindOn(second.handle, PROBE_DXE_PROTOCOL_GUID));
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_NE(a->StateCell, b->StateCell);
  EXPECT_EQ(*b->StateCell, 0u) << "the second load saw the first one's state";
  EXPECT_EQ(*a->StateCell, 6u);
  EXPECT_NE(first.handle, second.handle);
}

TEST_F(CoreTest, AReusedCopyOfAnImageStartsFromItsStateAtLoad) {
  // Hands out the image's address and a pointer to its state cell. The cell may be used while the
  // board that loaded the image is still the current one.
  const auto load = [this] {
    const sim::LoadedImage& image = core().DispatchDriver("ProbeDxe", sim::ImageKind::kDxeDriver);
    auto* probe = static_cast<const PROBE_DXE_PROTOCOL*>(
        core().FindOn(image.handle, PROBE_DXE_PROTOCOL_GUID));
    return std::pair{image.image->Base(), probe->StateCell};
  };
  const auto [first_base, first_cell] = load();
  *first_cell = 6;
  // After this call first_cell belongs to a board that is gone, so below just the old base address
  // is compared, as a value.
  sim::ResetBoard(board_);
  const auto [second_base, second_cell] = load();
  // The board that went gave its copy back; the new board's load took that same copy.
  EXPECT_EQ(second_base, first_base);
  EXPECT_EQ(*second_cell, 0u) << "the reused copy kept the last board's module state";
}

TEST_F(CoreTest, SmmBaseAnswersInSmmOnlyInsideSmmAndKeepsTheSmstThere) {
  EFI_SMM_BASE_PROTOCOL* smm_base = core().SmmBase();
  BOOLEAN in_smm = TRUE;
  EFI_SMM_SYSTEM_TABLE* smst = nullptr;
  EXPECT_EQ(smm_base->InSmm(smm_base, &in_smm), EFI_SUCCESS);
  EXPECT_EQ(in_smm, FALSE);
  EXPECT_EQ(smm_base->GetSmstLocation(smm_base, &smst), EFI_UNSUPPORTED);
  EXPECT_EQ(smst, nullptr);
  // Smi runs the callback before it returns, which the checks after it rely on: they read in_smm
  // and smst as the callback left them.
  core().Smi("test", [&] {
    EXPECT_EQ(smm_base->InSmm(smm_base, &in_smm), EFI_SUCCESS);
    EXPECT_EQ(smm_base->GetSmstLocation(smm_base, &smst), EFI_SUCCESS);
  });
  EXPECT_EQ(in_smm, TRUE);
  EXPECT_EQ(smst, core().Smst());

  // Register loads only an image file the core knows.
  uint8_t unknown_path[] = {MEDIA_DEVICE_PATH,
                            MEDIA_FILEPATH_DP,
                            8,
                            0,
                            'X',
                            0,
                            0,
                            0,
                            END_DEVICE_PATH_TYPE,
                            END_ENTIRE_DEVICE_PATH_SUBTYPE,
                            4,
                            0};
  // The path above is well formed: an 8-byte node made of a 4-byte header, the letter X and a zero
  // as 16-bit characters, then the 4-byte end node. What makes Register refuse it is that the core
  // has no image of that name.
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(smm_base->Register(smm_base, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(unknown_path),
                               nullptr, 0, &handle, FALSE),
            EFI_NOT_FOUND);
}

TEST_F(CoreTest, GetVariableReportsTooSmallBuffersWithTheNeededSize) {
  std::vector<uint8_t> setup(301);
  setup[0x116] = 0x5A;
  core().Variables().Put(u"Setup", SETUP_VARIABLE_GUID, 7, setup);
  EFI_RUNTIME_SERVICES* rt = core().RuntimeServices();

  uint8_t buffer[400];
  std::memset(buffer, 0xCC, sizeof(buffer));
  UINT32 attributes = 0;
  UINTN size = 300;
  EXPECT_EQ(rt->GetVariable(u"Setup", &SETUP_VARIABLE_GUID, &attributes, &size, buffer),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 301u);
  EXPECT_EQ(buffer[0], 0xCC) << "a too-small read wrote the caller's buffer";

  size = sizeof(buffer);
  EXPECT_EQ(rt->GetVariable(u"Setup", &SETUP_VARIABLE_GUID, &attributes, &size, buffer),
            EFI_SUCCESS);
  EXPECT_EQ(size, 301u);
  EXPECT_EQ(attributes, 7u);
  EXPECT_EQ(buffer[0x116], 0x5A);
  EXPECT_EQ(buffer[301], 0xCC);

  // GetVariable overwrites size with the data's length, so it is set again before each call. A
  // variable is known by name and GUID together: Setup under another GUID does not exist.
  size = sizeof(buffer);
  EXPECT_EQ(rt->GetVariable(u"Setup", &SYSTEM_VARIABLE_GUID, nullptr, &size, buffer),
            EFI_NOT_FOUND);

  const uint8_t zeros[19] = {};
  EXPECT_EQ(rt->SetVariable(u"PurgelockVar", &PURGELOCK_VARIABLE_GUID, 7, sizeof(zeros), zeros),
            EFI_SUCCESS);
  ASSERT_NE(core().Variables().Find(u"PurgelockVar", PURGELOCK_VARIABLE_GUID), nullptr);
  EXPECT_EQ(core().Variables().Find(u"PurgelockVar", PURGELOCK_VARIABLE_GUID)->data.size(), 19u);
  // Setting a variable to size 0 deletes it, as UEFI defines; the data pointer may then be null.
  EXPECT_EQ(rt->SetVariable(u"PurgelockVar", &PURGELOCK_VARIABLE_GUID, 7, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(core().Variables().Find(u"PurgelockVar", PURGELOCK_VARIABLE_GUID), nullptr);
}

TEST_F(CoreTest, StallAndThePmTimerShareTheVirtualClock) {
  const uint32_t before = board().hw.pm_timer.Count();
  EXPECT_EQ(core().BootServices()->Stall(1000), EFI_SUCCESS);
  // The mask keeps the difference right when the 24-bit count wraps between the two reads. The
  // timer runs at 3.579545 MHz, so 1000 microseconds are 3579.545 ticks, seen as 3579 or 3580
  // depending on where in a tick the stall began.
  const uint32_t ticks = (board().hw.pm_timer.Count() - before) & 0xFFFFFF;
  EXPECT_GE(ticks, 3579u);
  EXPECT_LE(ticks, 3580u);
  // The clock counts nanoseconds and started at 0: 1000 microseconds are 1,000,000, so the stall
  // was the one thing to move it and the timer reads cost no time.
  EXPECT_EQ(board().clock.Now(), 1000'000u);
}

TEST_F(CoreTest, FaultKnobFailsTheChosenCallsOnly) {
  // Skip 1, then fail 2: of the four calls the first passes, the second and third fail and the
  // fourth passes again.
  core().FailService("LocateProtocol", EFI_DEVICE_ERROR, /*skip=*/1, /*times=*/2);
  EFI_BOOT_SERVICES* bs = core().BootServices();
  void* interface = nullptr;
  std::vector<EFI_STATUS> results;
  for (int i = 0; i < 4; ++i) {
    results.push_back(bs->LocateProtocol(&BOARD_DATA_PROTOCOL_GUID, nullptr, &interface));
  }
  EXPECT_EQ(results, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
                                              EFI_SUCCESS}));
  EXPECT_EQ(interface, board().BoardData());

  // A removed protocol is not found, and the out pointer is cleared.
  EXPECT_TRUE(core().Uninstall(BOARD_DATA_PROTOCOL_GUID));
  EXPECT_EQ(bs->LocateProtocol(&BOARD_DATA_PROTOCOL_GUID, nullptr, &interface), EFI_NOT_FOUND);
  EXPECT_EQ(interface, nullptr);
}

// A knob nobody declared would inject nothing: naming one is refused, with the known knobs, and
// the faults set before stay as they were.
TEST_F(CoreTest, AnUnknownFaultKnobIsRefusedWithTheKnownOnes) {
  // Armed first and tried last: if a refused name disturbed the faults already set, Stall would
  // succeed below.
  core().FailService("Stall", EFI_DEVICE_ERROR);
  // A lost letter, a change of case, a wrong second half and an empty name: a knob is matched by
  // its exact, full name.
  for (const char* misspelt : {"LocatProtocol", "locateprotocol", "BoardQuery.QueryValue", ""}) {
    SCOPED_TRACE(misspelt);
    try {
      core().FailService(misspelt, EFI_DEVICE_ERROR);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      for (const char* known : {"LocateProtocol", "SmmIo.Io.Read", "SmmVariable.GetVariable",
                                "BoardQuery.QueryBoardValue", "ByteStore.WriteByte"}) {
        EXPECT_NE(what.find(known), std::string::npos) << what;
      }
    }
  }
  EXPECT_EQ(core().BootServices()->Stall(1), EFI_DEVICE_ERROR);
  // Every knob is known by the name it is listed under, and by no other.
  for (const sim::FaultKnob knob : sim::AllFaultKnobs()) {
    const std::string_view name = sim::FaultKnobName(knob);
    EXPECT_EQ(sim::ParseFaultKnob(name), knob) << name;
    EXPECT_NO_THROW(core().FailService(name, EFI_DEVICE_ERROR)) << name;
  }
}

// Each knob fails the service that consults it, and that service alone: the call answers the
// knob's status without doing its work and is traced, under the knob's name, as failed.
TEST_F(CoreTest, EveryFaultKnobFailsTheServiceOfItsName) {
  using sim::FaultKnob;
  EFI_BOOT_SERVICES* bs = core().BootServices();
  EFI_RUNTIME_SERVICES* rt = core().RuntimeServices();
  EFI_SMM_BASE_PROTOCOL* smm = core().SmmBase();
  EFI_SMM_SYSTEM_TABLE* smst = core().Smst();
  const EFI_PEI_SERVICES** ps = core().PeiServices();
  auto* smm_variable = static_cast<SMM_VARIABLE_PROTOCOL*>(core().Find(SMM_VARIABLE_PROTOCOL_GUID));
  ASSERT_NE(smm_variable, nullptr);
  EFI_HANDLE handle = nullptr;
  void* out = nullptr;
  UINTN size = 0;
  BOOLEAN in_smm = FALSE;
  EFI_SMM_SYSTEM_TABLE* smst_out = nullptr;
  UINT8 byte = 0;
  UINT16 first = 0;
  UINT16 second = 0;
  UINT64 output = 0;
  const EFI_GUID guid = BOARD_DATA_PROTOCOL_GUID;
  struct Case {
    FaultKnob knob;
    std::function<uint64_t()> call;
  };
  // The arguments need not make the calls succeed: several pass null pointers or a null handle. It
  // is enough that without a fault the service answers something other than EFI_WRITE_PROTECTED,
  // which is what the last check in the loop asks.
  const std::vector<Case> cases = {
      {FaultKnob::kLocateProtocol, [&] { return bs->LocateProtocol(&guid, nullptr, &out); }},
      {FaultKnob::kHandleProtocol, [&] { return bs->HandleProtocol(handle, &guid, &out); }},
      {FaultKnob::kInstallProtocolInterface,
       [&] { return bs->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &out); }},
      {FaultKnob::kStall, [&] { return bs->Stall(1); }},
      {FaultKnob::kGetVariable,
       [&] { return rt->GetVariable(u"Setup", &guid, nullptr, &size, nullptr); }},
      {FaultKnob::kSetVariable, [&] { return rt->SetVariable(u"Probe", &guid, 7, 1, &byte); }},
      {FaultKnob::kRegister,
       [&] { return smm->Register(smm, nullptr, nullptr, 0, &handle, FALSE); }},
      {FaultKnob::kInSmm, [&] { return smm->InSmm(smm, &in_smm); }},
      {FaultKnob::kGetSmstLocation, [&] { return smm->GetSmstLocation(smm, &smst_out); }},
      {FaultKnob::kSmmIoMemRead,
       [&] { return smst->SmmIo.Mem.Read(&smst->SmmIo, SMM_IO_UINT8, 0xFED1C000, 1, &byte); }},
      {FaultKnob::kSmmIoMemWrite,
       [&] { return smst->SmmIo.Mem.Write(&smst->SmmIo, SMM_IO_UINT8, 0xFED1C000, 1, &byte); }},
      {FaultKnob::kSmmIoIoRead,
       [&] { return smst->SmmIo.Io.Read(&smst->SmmIo, SMM_IO_UINT8, 0x80, 1, &byte); }},
      {FaultKnob::kSmmIoIoWrite,
       [&] { return smst->SmmIo.Io.Write(&smst->SmmIo, SMM_IO_UINT8, 0x80, 1, &byte); }},
      {FaultKnob::kInstallPpi, [&] { return (*ps)->InstallPpi(ps, nullptr); }},
      {FaultKnob::kLocatePpi,
       [&] {
         EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
         return (*ps)->LocatePpi(ps, &guid, 0, &descriptor, &out);
       }},
      {FaultKnob::kCreateHob,
       [&] { return (*ps)->CreateHob(ps, EFI_HOB_TYPE_GUID_EXTENSION, 24, &out); }},
      {FaultKnob::kBootScriptWrite,
       [&] {
         // Write takes a variable argument list, so nothing converts the arguments: their types
         // have to be spelled out to match what the opcode reads.
         EFI_BOOT_SCRIPT_SAVE_PROTOCOL* save = core().BootScriptSave();
         return save->Write(save, EFI_ACPI_S3_RESUME_SCRIPT_TABLE, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE,
                            UINT32{EfiBootScriptWidthUint8}, UINT64{0x80}, UINTN{1}, &byte);
       }},
      {FaultKnob::kSmmGetVariable,
       [&] { return smm_variable->GetVariable(u"Setup", &guid, nullptr, &size, nullptr); }},
      {FaultKnob::kSmmSetVariable,
       [&] { return smm_variable->SetVariable(u"Probe", &guid, 7, 1, &byte); }},
      {FaultKnob::kSetBoardSignal,
       [&] { return board().board_signal->Interface()->SetBoardSignal(66, 1); }},
      {FaultKnob::kQueryBoardValue,
       [&] { return board().board_query->Interface()->QueryBoardValue(0x424D, &output, nullptr); }},
      {FaultKnob::kReadByte, [&] { return board().byte_store->Interface()->ReadByte(2, &byte); }},
      {FaultKnob::kWriteByte, [&] { return board().byte_store->Interface()->WriteByte(51, 1); }},
      {FaultKnob::kGetDeviceIds,
       [&] { return board().device_id->Interface()->GetDeviceIds(10, &first, &second); }},
  };
  std::set<FaultKnob> covered;
  for (const Case& c : cases) {
    const std::string name(sim::FaultKnobName(c.knob));
    SCOPED_TRACE(name);
    covered.insert(c.knob);
    // The pass before left the other knobs armed; they are cleared so that the fault set next is
    // the sole one.
    core().ClearFaults();
    core().FailService(c.knob, EFI_WRITE_PROTECTED);
    const size_t before = board().trace.Size();
    EXPECT_EQ(c.call(), EFI_WRITE_PROTECTED);
    const std::vector<std::string> calls = sim::testing::ServiceCalls(board().trace, before);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].starts_with(name + " ")) << calls[0];
    EXPECT_TRUE(calls[0].ends_with("= EFI_WRITE_PROTECTED (fault)")) << calls[0];
    // Every other knob failing leaves this service alone.
    for (const sim::FaultKnob other : sim::AllFaultKnobs()) {
      if (other != c.knob) {
        core().FailService(other, EFI_WRITE_PROTECTED);
      }
    }
    // A count of 0 replaces this knob's fault with one that does not fire, while the others stay
    // armed.
    core().FailService(c.knob, EFI_WRITE_PROTECTED, /*skip=*/0, /*times=*/0);
    EXPECT_NE(c.call(), EFI_WRITE_PROTECTED);
  }
  EXPECT_EQ(covered.size(), sim::AllFaultKnobs().size()) << "a knob without a case";
}

TEST_F(CoreTest, PeiServicesKeepPpisAndAHobListOfExactLengths) {
  const size_t board_ppis = core().Ppis().size(); // the board's own, installed before PEI
  const sim::LoadedImage& peim = core().DispatchPeim("ProbePeim");
  EXPECT_EQ(peim.entry_status, EFI_SUCCESS);
  ASSERT_EQ(core().Ppis().size(), board_ppis + 1);
  EXPECT_TRUE(GuidEquals(core().Ppis()[board_ppis].guid, PROBE_PEIM_PPI_GUID));
  EXPECT_EQ(core().Ppis()[board_ppis].ppi, nullptr);

  const EFI_PEI_SERVICES** ps = core().PeiServices();
  // The PPI's interface is null, so ppi starts as 1 to tell a written null from an untouched
  // variable. Set to 1 again later, it shows that the failed lookup wrote nothing.
  void* ppi = reinterpret_cast<void*>(1);
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  EXPECT_EQ((*ps)->LocatePpi(ps, &PROBE_PEIM_PPI_GUID, 0, &descriptor, &ppi), EFI_SUCCESS);
  EXPECT_EQ(ppi, nullptr);
  ASSERT_NE(descriptor, nullptr);
  EXPECT_EQ(descriptor->Flags, EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST);
  ppi = reinterpret_cast<void*>(1);
  // Instance numbers count from 0 among PPIs with the same GUID, so 1 asks for a second one, which
  // does not exist. The descriptor pointer may be null when it is not wanted.
  EXPECT_EQ((*ps)->LocatePpi(ps, &PROBE_PEIM_PPI_GUID, 1, nullptr, &ppi), EFI_NOT_FOUND);
  EXPECT_EQ(ppi, reinterpret_cast<void*>(1)) << "a failed lookup wrote the PPI pointer";

  // A list is installed up to the descriptor that ends it; one without the PPI flag is refused.
  static const EFI_PEI_PPI_DESCRIPTOR list[] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI, &BOARD_INDEX0_PPI_GUID, nullptr},
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &BOARD_INDEX1_PPI_GUID,
       nullptr},
      {EFI_PEI_PPI_DESCRIPTOR_PPI, &BOARD_INDEX2_PPI_GUID, nullptr},
  };
  // Two of the three entries go in, since the second carries the terminate flag: with the probe's
  // PPI that makes board_ppis + 3.
  EXPECT_EQ((*ps)->InstallPpi(ps, list), EFI_SUCCESS);
  EXPECT_EQ(core().Ppis().size(), board_ppis + 3);
  static const EFI_PEI_PPI_DESCRIPTOR bad = {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                             &BOARD_INDEX3_PPI_GUID, nullptr};
  EXPECT_EQ((*ps)->InstallPpi(ps, &bad), EFI_INVALID_PARAMETER);
  EXPECT_EQ(core().Ppis().size(), board_ppis + 3);

  // Two HOBs of the lengths asked for, in order, the end of the list behind them.
  void* hob = nullptr;
  ASSERT_EQ((*ps)->CreateHob(ps, EFI_HOB_TYPE_GUID_EXTENSION, 28, &hob), EFI_SUCCESS);
  std::memcpy(static_cast<uint8_t*>(hob) + 8, &BOARD_INDEX_HOB_GUID, 16);
  void* second = nullptr;
  ASSERT_EQ((*ps)->CreateHob(ps, EFI_HOB_TYPE_GUID_EXTENSION, 32, &second), EFI_SUCCESS);
  // Lengths are not rounded up: 28 is no multiple of 8, yet the next HOB starts right behind it,
  // at 28 and not at 32. That is why headers are copied out with memcpy below, as they may lie at
  // unaligned addresses.
  EXPECT_EQ(static_cast<uint8_t*>(second), static_cast<uint8_t*>(hob) + 28);
  const auto hobs = core().Hobs();
  // Hobs() lists what was created, leaving out the handoff HOB at the front and the end marker,
  // which are checked from the raw list below.
  ASSERT_EQ(hobs.size(), 2u);
  EXPECT_EQ(hobs[0].length, 28);
  EXPECT_EQ(hobs[0].type, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(hobs[1].length, 32);
  void* list_start = nullptr;
  EXPECT_EQ((*ps)->GetHobList(ps, &list_start), EFI_SUCCESS);
  EFI_HOB_GENERIC_HEADER phit;
  std::memcpy(&phit, list_start, sizeof(phit));
  EXPECT_EQ(phit.HobType, EFI_HOB_TYPE_HANDOFF);
  EFI_HOB_GENERIC_HEADER end;
  std::memcpy(&end, static_cast<uint8_t*>(second) + 32, sizeof(end));
  EXPECT_EQ(end.HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
}

TEST_F(CoreTest, BootScriptRecordsReadModifyWriteEntries) {
  EFI_BOOT_SCRIPT_SAVE_PROTOCOL* script = core().BootScriptSave();
  // For this opcode Write takes a pointer to the data and one to the mask, with no count. The
  // entry holds the values themselves, not the pointers.
  const uint32_t data = 0x00400000;
  const uint32_t mask = 0xFFFFFFFF;
  EXPECT_EQ(script->Write(script, EFI_ACPI_S3_RESUME_SCRIPT_TABLE,
                          EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE, EfiBootScriptWidthUint32,
                          static_cast<UINT64>(0xFED1F418), &data, &mask),
            EFI_SUCCESS);
  ASSERT_EQ(core().BootScript().size(), 1u);
  const sim::BootScriptEntry& e = core().BootScript()[0];
  EXPECT_EQ(e.opcode, EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE);
  EXPECT_EQ(e.width, static_cast<uint32_t>(EfiBootScriptWidthUint32));
  EXPECT_EQ(e.address, 0xFED1F418u);
  EXPECT_EQ(e.data, 0x00400000u);
  EXPECT_EQ(e.mask, 0xFFFFFFFFu);
}

// x86 firmware may hand a service a GUID, a name or a value at any byte address: each service
// reads them by bytes. Every object below sits one byte past an aligned address.
TEST_F(CoreTest, ServicesReadObjectsAtOddAddresses) {
  // The array is aligned to 16, so an odd offset is an odd address. The pieces below must stay
  // inside 256 bytes and not overlap: the GUID fills 1 to 16, the name's 14 bytes 19 to 32, the
  // value 37 to 40, and so on.
  alignas(16) uint8_t bytes[256] = {};
  auto odd = [&bytes](size_t offset, const void* object, size_t size) {
    std::memcpy(bytes + offset, object, size);
    return static_cast<void*>(bytes + offset);
  };
  constexpr char16_t kName[] = u"OddVar";
  const auto* guid = static_cast<const EFI_GUID*>(odd(1, &SETUP_VARIABLE_GUID, sizeof(EFI_GUID)));
  const auto* name = static_cast<const CHAR16*>(odd(19, kName, sizeof(kName)));
  // Four different bytes show the order as well as the value: it is stored low byte first, F0 E1
  // C3 A5.
  const uint32_t value = 0xA5C3E1F0;
  const void* data = odd(37, &value, sizeof(value));

  EFI_RUNTIME_SERVICES* rt = core().RuntimeServices();
  ASSERT_EQ(rt->SetVariable(name, guid, 7, sizeof(value), data), EFI_SUCCESS);
  const sim::Variable* stored = core().Variables().Find(kName, SETUP_VARIABLE_GUID);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->data, std::vector<uint8_t>({0xF0, 0xE1, 0xC3, 0xA5}));

  const UINTN room = 16;
  auto* size = static_cast<UINTN*>(odd(43, &room, sizeof(room)));
  auto* attributes = reinterpret_cast<UINT32*>(bytes + 53);
  uint8_t* out = bytes + 61;
  ASSERT_EQ(rt->GetVariable(name, guid, attributes, size, out), EFI_SUCCESS);
  UINTN got = 0;
  // Read back with memcpy, because using the misaligned pointer itself would be undefined in the
  // test's own code.
  std::memcpy(&got, size, sizeof(got));
  EXPECT_EQ(got, sizeof(value));
  EXPECT_EQ(std::memcmp(out, &value, sizeof(value)), 0);

  const auto* script_guid =
      static_cast<const EFI_GUID*>(odd(81, &EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID, sizeof(EFI_GUID)));
  auto** found = reinterpret_cast<void**>(bytes + 99);
  ASSERT_EQ(core().BootServices()->LocateProtocol(script_guid, nullptr, found), EFI_SUCCESS);
  void* interface = nullptr;
  std::memcpy(&interface, found, sizeof(interface));
  EXPECT_EQ(interface, core().BootScriptSave());

  EFI_BOOT_SCRIPT_SAVE_PROTOCOL* script = core().BootScriptSave();
  ASSERT_EQ(script->Write(script, EFI_ACPI_S3_RESUME_SCRIPT_TABLE, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE,
                          EfiBootScriptWidthUint32, static_cast<UINT64>(0xFED1F418), UINTN{1},
                          data),
            EFI_SUCCESS);
  ASSERT_EQ(core().BootScript().size(), 1u);
  EXPECT_EQ(core().BootScript()[0].data, value);

  // A PPI descriptor and its GUID at odd addresses, found again by a GUID at another.
  const auto* ppi_guid =
      static_cast<const EFI_GUID*>(odd(121, &BOARD_INDEX3_PPI_GUID, sizeof(EFI_GUID)));
  // The descriptor's GUID pointer is odd as well, so both the descriptor and what it points at
  // have to be read by bytes. The array's address serves just as a recognisable interface pointer.
  const EFI_PEI_PPI_DESCRIPTOR descriptor = {
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, ppi_guid, bytes};
  const auto* odd_descriptor =
      static_cast<const EFI_PEI_PPI_DESCRIPTOR*>(odd(139, &descriptor, sizeof(descriptor)));
  const EFI_PEI_SERVICES** ps = core().PeiServices();
  ASSERT_EQ((*ps)->InstallPpi(ps, odd_descriptor), EFI_SUCCESS);
  auto** ppi = reinterpret_cast<void**>(bytes + 165);
  const auto* lookup =
      static_cast<const EFI_GUID*>(odd(175, &BOARD_INDEX3_PPI_GUID, sizeof(EFI_GUID)));
  ASSERT_EQ((*ps)->LocatePpi(ps, lookup, 0, nullptr, ppi), EFI_SUCCESS);
  void* found_ppi = nullptr;
  std::memcpy(&found_ppi, ppi, sizeof(found_ppi));
  EXPECT_EQ(found_ppi, bytes);
}

// The HOB list lies in memory a module may write: a HOB whose length runs past the list's space
// ends the walk, and the HOBs before it are still listed.
TEST_F(CoreTest, HobWalkEndsAtAHobThatRunsPastTheList) {
  const EFI_PEI_SERVICES** ps = core().PeiServices();
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ((*ps)->CreateHob(ps, EFI_HOB_TYPE_GUID_EXTENSION, 24, &first), EFI_SUCCESS);
  ASSERT_EQ((*ps)->CreateHob(ps, EFI_HOB_TYPE_GUID_EXTENSION, 24, &second), EFI_SUCCESS);
  // More than is left in the list. The first HOB's length is intact and leads the walk to the
  // second, where the overlong length stops it, so one HOB is listed.
  const uint16_t past_the_list = 0xFFF0;
  std::memcpy(static_cast<uint8_t*>(second) + offsetof(EFI_HOB_GENERIC_HEADER, HobLength),
              &past_the_list, sizeof(past_the_list));
  const auto hobs = core().Hobs();
  ASSERT_EQ(hobs.size(), 1u);
  EXPECT_EQ(hobs[0].address, first);
}

// A variable lives in a flash region of the board: more data than the store can ever hold is
// refused before it is read, whatever buffer the caller claims to have.
TEST_F(CoreTest, SetVariableRefusesMoreDataThanTheStoreHolds) {
  EFI_RUNTIME_SERVICES* rt = core().RuntimeServices();
  // The larger sizes below claim far more than these 16 bytes, so a store that copied before
  // checking the size would read past the array.
  const uint8_t small[16] = {};
  struct Case {
    UINTN size;
    EFI_STATUS status;
  };
  // The refused sizes come first: a success leaves Big in the store, and the check that it is
  // absent would then fail for later rows. The largest UINTN would wrap to a small number if
  // anything were added to it before the comparison.
  const Case cases[] = {
      {sim::VariableStore::kLargestData + 1, EFI_OUT_OF_RESOURCES},
      {UINTN{256} * 1024 * 1024, EFI_OUT_OF_RESOURCES},
      {~UINTN{0}, EFI_OUT_OF_RESOURCES},
      {sizeof(small), EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(rt->SetVariable(u"Big", &SETUP_VARIABLE_GUID, 7, c.size, small), c.status);
    const sim::Variable* v = core().Variables().Find(u"Big", SETUP_VARIABLE_GUID);
    EXPECT_EQ(v != nullptr, c.status == EFI_SUCCESS);
  }
  // The limit itself is allowed; this write also replaces the 16-byte Big of the last row.
  const std::vector<uint8_t> largest(sim::VariableStore::kLargestData, 0x42);
  EXPECT_EQ(rt->SetVariable(u"Big", &SETUP_VARIABLE_GUID, 7, largest.size(), largest.data()),
            EFI_SUCCESS);
}

} // namespace
