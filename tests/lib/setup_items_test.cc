// The setup item store on the simulated board, through the ProbeSetupItems image: where each item
// lives, sizes and unknown ids, the caching rules, the zero defaults created for "PbaStatusVar"
// and "PurgelockVar", read failures, and the platform-language index. Every read runs inside an
// SMI; assertions look at the caller's buffer, the variable store and the SMM variable calls.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "board/setup_variable.h"
#include "firmware/probe_protocols.h"
#include "sim/base/names.h"
#include "sim/board/board.h"
#include "support/probe_board.h"
#include "uefi/device_path.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One firmware variable that holds setup items. The expected calls are compared with the trace as
// whole strings, so guid_name must match the trace's spelling exactly, and size is the byte count
// the store has to pass to GetVariable, not merely a bound on the offsets.
struct Channel {
  const char* name;
  EFI_GUID guid;
  const char* guid_name; // as the trace names the GUID
  size_t size;
};

// The largest Setup offset listed in kItemPlaces is 0x122, which is 290, so every item there fits
// in these 301 bytes.
const Channel kSetup{"Setup", SETUP_VARIABLE_GUID, "SETUP_VARIABLE", 301};
const Channel kSystem{"System", SYSTEM_VARIABLE_GUID, "SYSTEM_VARIABLE", 70};
// PbaStatusVar and PurgelockVar are the two variables the store creates itself when a read of them
// fails; a failed read of the others tested here goes back to the caller.
const Channel kPbaStatus{"PbaStatusVar", PBA_STATUS_VARIABLE_GUID, "PBA_STATUS_VARIABLE", 12};
const Channel kPlatformLang{"PlatformLang", EFI_GLOBAL_VARIABLE_GUID, "EFI_GLOBAL_VARIABLE", 43};
const Channel kPurgelock{"PurgelockVar", PURGELOCK_VARIABLE_GUID, "PURGELOCK_VARIABLE", 19};
const Channel kAmtSetup{"AmtSetup", AMT_SETUP_VARIABLE_GUID, "AMT_SETUP_VARIABLE", 39};
const Channel kAtSetup{"AtSetup", AT_SETUP_VARIABLE_GUID, "AT_SETUP_VARIABLE", 32};
const Channel kPchProtocolSetup{"PchProtocolSetupVar", PCH_PROTOCOL_SETUP_VARIABLE_GUID,
                                "PCH_PROTOCOL_SETUP_VARIABLE", 631};
// No row of kItemPlaces lies in this variable or in SaPpiSetupVar. Both are still in kChannels, so
// they are cleared and seeded with the rest, and a read that went to one of them would show up in
// the expected calls.
const Channel kPchPpiSetup{"PchPpiSetupVar", PCH_PPI_SETUP_VARIABLE_GUID, "PCH_PPI_SETUP_VARIABLE",
                           77};
const Channel kSaPpiSetup{"SaPpiSetupVar", SA_PPI_SETUP_VARIABLE_GUID, "SA_PPI_SETUP_VARIABLE",
                          287};
const Channel kSaProtocolSetup{"SaProtocolSetupVar", SA_PROTOCOL_SETUP_VARIABLE_GUID,
                               "SA_PROTOCOL_SETUP_VARIABLE", 61};
const Channel kCpuProtocolSetup{"CpuProtocolSetupVar", CPU_PROTOCOL_SETUP_VARIABLE_GUID,
                                "CPU_PROTOCOL_SETUP_VARIABLE", 188};
const Channel kCpuPpiSetup{"CpuPpiSetupVar", CPU_PPI_SETUP_VARIABLE_GUID, "CPU_PPI_SETUP_VARIABLE",
                           54};
const Channel kSecureBootOption{"SecureBootOption", SECURE_BOOT_OPTION_VARIABLE_GUID,
                                "SECURE_BOOT_OPTION_VARIABLE", 1};

// Start removes every variable listed here, and two tests seed them all from the same list. A
// channel left out would keep whatever the board starts with, and the tests that rely on an absent
// variable would no longer control their starting state.
const Channel* const kChannels[] = {
    &kSetup,           &kSystem,           &kPbaStatus,        &kPlatformLang,    &kPurgelock,
    &kAmtSetup,        &kAtSetup,          &kPchProtocolSetup, &kPchPpiSetup,     &kSaPpiSetup,
    &kSaProtocolSetup, &kCpuProtocolSetup, &kCpuPpiSetup,      &kSecureBootOption};

// The sum of the UEFI attribute bits 1 (non-volatile), 2 (boot service) and 4 (runtime). The store
// also uses this value for a default it creates before any read has succeeded, which is why Set
// and SetFault take it as their default argument.
constexpr uint32_t kNvBsRt = 7; // non-volatile, boot-service and runtime access
// Differs from every byte the tests expect to be written, zero above all, so an item that reads 0
// can be told from a buffer that was never written.
constexpr uint8_t kUntouched = 0xEE;
// One byte more than the largest size the tests pass (7), so even then there is a filled byte
// behind the requested range that must stay as it was.
constexpr size_t kCallerBufferSize = 8;

// The caller's buffer after a read that wrote `head`: the rest still holds the fill.
Bytes Written(Bytes head) {
  // Pads with the fill up to the full buffer: Written({0xA5, 0x5A}) is A5 5A followed by six bytes
  // of EE. Comparing all eight bytes checks the value and the number of bytes written together.
  head.resize(kCallerBufferSize, kUntouched);
  return head;
}
const Bytes kNothingWritten = Written({});

// A channel-sized zero value with the given bytes set.
Bytes ValueWith(const Channel& c, std::vector<std::pair<size_t, uint8_t>> bytes = {}) {
  Bytes value(c.size, 0);
  for (auto [offset, byte] : bytes) {
    // at() throws for an offset past the end of the variable, so a mistyped offset stops the test
    // instead of writing outside the vector. ValueWith(kPurgelock, {{0x03, 9}}) gives 19 bytes
    // with only byte 3 set.
    value.at(offset) = byte;
  }
  return value;
}

// Replaces the whole stored value, so bytes set by an earlier Put do not survive. The length is
// taken from value and not checked against c.size, which lets the tests store values that are too
// long or, for the language, shorter.
void Put(sim::Board& b, const Channel& c, Bytes value, uint32_t attributes = kNvBsRt) {
  b.core.Variables().Put(sim::Utf8ToWide(c.name), c.guid, attributes, std::move(value));
}

// The SMM variable calls as the trace shows them, without the "SmmVariable." prefix.
std::string Get(const Channel& c, const char* result = "EFI_SUCCESS", size_t size_after = 0) {
  // The first size is what the store passed in, the second what the service handed back. A
  // size_after of 0 means unchanged; a 20-byte PurgelockVar gives "size 19" going in and "=
  // EFI_BUFFER_TOO_SMALL, size 20" coming out.
  return fmt::format("GetVariable (\"{}\", {}, size {}) = {}, size {}", c.name, c.guid_name, c.size,
                     result, size_after ? size_after : c.size);
}
std::string GetFault(const Channel& c, const char* result) {
  // A failure injected through FailService is traced with "(fault)" and without a size afterwards,
  // so an expected call also tells an injected failure from one the variable store produced
  // itself.
  return fmt::format("GetVariable (\"{}\", {}, size {}) = {} (fault)", c.name, c.guid_name, c.size,
                     result);
}
std::string Set(const Channel& c, uint32_t attributes = kNvBsRt) {
  // The size is always the channel's own, so a default written with the size handed back by a
  // failed read would not match. Attributes other than 7 are expected once a read has succeeded:
  // after Setup is read with attributes 6, both defaults are written with 0x6.
  return fmt::format("SetVariable (\"{}\", {}, attributes 0x{:X}, size {}) = EFI_SUCCESS", c.name,
                     c.guid_name, attributes, c.size);
}
std::string SetFault(const Channel& c, const char* result, uint32_t attributes = kNvBsRt) {
  // When creating a default fails, the read returns this status and leaves the caller's buffer
  // alone. Nothing is remembered, so the next cached read is expected to repeat both GetVariable
  // and SetVariable.
  return fmt::format("SetVariable (\"{}\", {}, attributes 0x{:X}, size {}) = {} (fault)", c.name,
                     c.guid_name, attributes, c.size, result);
}

// Selects the probe entry that Read calls: kUncached goes to ReadSetupItem, which fetches the
// variable on every successful lookup, and kCached to ReadSetupItemCached, which may answer from
// the store's copy.
enum class Mode { kUncached, kCached };

struct ReadResult {
  EFI_STATUS status = EFI_SUCCESS;
  Bytes buffer;                   // the caller's buffer afterwards
  std::vector<std::string> calls; // SMM variable calls the read made
};

// Googletest builds a new fixture for each test, so each one gets its own board and a newly
// dispatched image, and no copy held by the store carries over from another test. Within a test
// the copies persist from one Read to the next, which the caching tests depend on.
class SetupItemTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Gives the protocol GUID a readable name before the first board is built and the driver
    // dispatched.
    sim::RegisterGuidName(PROBE_SETUP_ITEMS_PROTOCOL_GUID, "PROBE_SETUP_ITEMS_PROTOCOL");
    // Most tests arrange their variables afterwards, on the running board. That works because the
    // store reads a variable when an item is asked for, not when the driver is dispatched.
    Start([](sim::Board&) {});
  }

  // A fresh board with none of the setup variables, arranged, then the probe dispatched.
  void Start(const std::function<void(sim::Board&)>& arrange) {
    // The pointer refers to a protocol on the old board, so it is cleared before that board goes
    // away. Start can run a second time in a test, after SetUp has already run it.
    probe_ = nullptr;
    // Destroys the old board before the new one is built; a plain assignment would build the new
    // board while the old one still existed.
    board_.reset();
    board_ = sim::testing::MakeProbeBoard();
    for (const Channel* c : kChannels) {
      board_->core.Variables().Remove(sim::Utf8ToWide(c->name), c->guid);
    }
    // Has to come after the variables are removed, or the arranged values would be lost, and
    // before the dispatch, so that the driver already starts on the arranged board. The last test
    // uses this to take the variable protocol away first.
    arrange(*board_);
    board_->core.DispatchDriver("ProbeSetupItems", sim::ImageKind::kSmmDriver);
    // The protocol is looked up on the handle of this particular image, so the probe pointer
    // belongs to the instance just dispatched.
    const sim::LoadedImage* smram = board_->core.FindImage("ProbeSetupItems", true);
    ASSERT_NE(smram, nullptr);
    probe_ = static_cast<const PROBE_SETUP_ITEMS_PROTOCOL*>(
        board_->core.FindOn(smram->handle, PROBE_SETUP_ITEMS_PROTOCOL_GUID));
    ASSERT_NE(probe_, nullptr);
    // Only the bootstrap has to succeed here. LocateStatus is left to the tests, since one of them
    // starts the board without the variable protocol and expects that status to be an error.
    ASSERT_EQ(probe_->BootstrapStatus, EFI_SUCCESS);
  }

  sim::Board& board() { return *board_; }

  // Runs one item read inside an SMI and gathers everything the tests compare: the status, all
  // eight bytes of a newly allocated caller buffer, and the variable calls found in the trace. It
  // asserts nothing itself, so it serves expected failures as well as successes.
  ReadResult Read(Mode mode, uint32_t id, uint8_t size) {
    ReadResult r;
    // The caller is SMM code: its buffer lies in SMRAM, where both back-ends reach it.
    auto* buffer = static_cast<uint8_t*>(board_->arena.AllocateSmram(kCallerBufferSize));
    std::fill_n(buffer, kCallerBufferSize, kUntouched);
    // The trace keeps growing for the life of the board. Remembering its length here limits the
    // collected calls to those made by this read, leaving out earlier reads and the dispatch.
    const size_t first = board_->trace.Size();
    board_->core.Smi("setup item", [&] {
      r.status = mode == Mode::kCached
                     ? sim::testing::CallModule(board().core, probe_->ReadSetupItemCached, id,
                                                static_cast<void*>(buffer), size)
                     : sim::testing::CallModule(board().core, probe_->ReadSetupItem, id,
                                                static_cast<void*>(buffer), size);
    });
    // Takes the whole buffer rather than the first size bytes, so that bytes written past the
    // requested size are seen too.
    r.buffer.assign(buffer, buffer + kCallerBufferSize);
    const std::string prefix = "SmmVariable.";
    const auto& events = board_->trace.Events();
    for (size_t i = first; i < events.size(); ++i) {
      const sim::TraceEvent& e = events[i];
      // rfind with position 0 can match only at the start of the name, which makes it a prefix
      // test. Events of other services and other kinds are dropped, so an empty list means no SMM
      // variable call, not an empty trace.
      if (e.kind == sim::TraceKind::kService && e.name.rfind(prefix, 0) == 0) {
        // Builds the same text as Get, GetFault, Set and SetFault: "SmmVariable.GetVariable" loses
        // its prefix and is joined by one space to the event's text, which begins with the
        // bracketed arguments.
        r.calls.push_back(fmt::format("{} {}", e.name.substr(prefix.size()), e.text));
      }
    }
    return r;
  }

  // Looks straight into the variable store, without an SMI or a traced service call, so checking
  // what was stored adds nothing to the calls under test. Null means the variable does not exist.
  const sim::Variable* Stored(const Channel& c) {
    return board_->core.Variables().Find(sim::Utf8ToWide(c.name), c.guid);
  }

  std::unique_ptr<sim::Board> board_;
  const PROBE_SETUP_ITEMS_PROTOCOL* probe_ = nullptr;
};

// ---- Where each item lives.

struct ItemPlace {
  uint32_t id;
  size_t offset;
};
struct ChannelItems {
  const Channel* channel;
  std::vector<ItemPlace> items;
};

// The expected map from item id to variable and byte offset. Items are one byte wide except 104,
// 105 and 106, which take two; their offsets 0xD7, 0xD9 and 0xDB are two apart, and 107 follows at
// 0xDD. Item 116 is not here because it returns an index worked out from PlatformLang, not bytes
// copied from an offset.
const std::vector<ChannelItems> kItemPlaces = {
    {&kSetup,
     {{0, 0x105},  {2, 0x10A},  {3, 0x121},  {4, 0xE6},   {5, 0xE8},   {9, 0xF9},   {10, 0xFA},
      {11, 0xFB},  {12, 0xFC},  {13, 0x44},  {14, 0x10B}, {15, 0x11E}, {16, 0x100}, {17, 0xEC},
      {18, 0xE3},  {19, 0x107}, {21, 0xEA},  {25, 0x103}, {27, 0xFF},  {28, 0xFE},  {29, 0xFD},
      {31, 0xED},  {32, 0xF4},  {33, 0xF5},  {34, 0xE1},  {35, 0x108}, {36, 0x109}, {37, 0x4B},
      {38, 0xE4},  {40, 0x12},  {41, 0x110}, {42, 0xEF},  {43, 0xF0},  {44, 0xF2},  {45, 0xF1},
      {47, 0x10F}, {50, 0x111}, {52, 0xE7},  {53, 0xE5},  {54, 0xE2},  {55, 0xE9},  {56, 0xEB},
      {57, 0xEE},  {58, 0x112}, {59, 0x11A}, {60, 0x113}, {62, 0x114}, {63, 0xAB},  {64, 0x116},
      {65, 0x115}, {66, 0x117}, {67, 0x118}, {73, 0x119}, {74, 0x120}, {75, 0xB3},  {76, 0x11B},
      {77, 0x122}, {98, 0xD1},  {99, 0xD2},  {100, 0xD3}, {101, 0xD4}, {102, 0xD5}, {103, 0xD6},
      {104, 0xD7}, {105, 0xD9}, {106, 0xDB}, {107, 0xDD}, {108, 0xDE}, {109, 0xDF}, {110, 0xE0},
      {115, 0x4E}}},
    {&kSystem, {{6, 0x00},  {30, 0x07},  {49, 0x1B},  {68, 0x05},  {69, 0x1F}, {70, 0x2A},
                {71, 0x28}, {72, 0x29},  {78, 0x32},  {79, 0x2F},  {80, 0x33}, {81, 0x0C},
                {89, 0x10}, {90, 0x35},  {91, 0x31},  {92, 0x30},  {93, 0x34}, {95, 0x0B},
                {96, 0x36}, {111, 0x2E}, {112, 0x37}, {113, 0x38}, {114, 0x39}}},
    {&kPbaStatus, {{94, 0x0B}}},
    {&kPurgelock,
     {{82, 0x12}, {83, 0x03}, {84, 0x02}, {85, 0x04}, {86, 0x05}, {87, 0x01}, {88, 0x06}}},
    {&kAmtSetup, {{1, 0x07}, {7, 0x14}, {48, 0x08}, {61, 0x02}}},
    {&kAtSetup, {{22, 0x01}}},
    {&kPchProtocolSetup, {{26, 0x01}, {39, 0x03}}},
    {&kSaProtocolSetup, {{24, 0x00}}},
    {&kCpuProtocolSetup, {{8, 0x11}, {20, 0x00}, {46, 0x1A}, {51, 0x03}}},
    {&kCpuPpiSetup, {{23, 0x05}}},
    {&kSecureBootOption, {{97, 0x00}}},
};

// Starts with every variable present and zero, then marks one item at a time. A second, different
// byte for the wide items shows that both bytes arrive, in stored order.
TEST_F(SetupItemTest, EveryItemReadsItsOwnBytesFromItsOwnVariable) {
  for (const Channel* c : kChannels) {
    Put(board(), *c, ValueWith(*c));
  }
  size_t seen = 0;
  for (const ChannelItems& group : kItemPlaces) {
    const Channel& c = *group.channel;
    for (const ItemPlace& item : group.items) {
      SCOPED_TRACE(fmt::format("item {} in \"{}\"", item.id, c.name));
      // Only this item's bytes are non-zero anywhere, so a wrong channel or offset reads 0.
      const bool word = item.id >= 104 && item.id <= 106;
      Put(board(), c,
          word ? ValueWith(c, {{item.offset, 0xA5}, {item.offset + 1, 0x5A}})
               : ValueWith(c, {{item.offset, 0xA5}}));
      // The read must be uncached, because all items share one board. With cached reads, every
      // later Setup item would be answered from the copy loaded for item 0, which lacks the byte
      // just stored.
      const ReadResult r = Read(Mode::kUncached, item.id, word ? 2 : 1);
      EXPECT_EQ(r.status, EFI_SUCCESS) << sim::StatusName(r.status);
      EXPECT_EQ(r.buffer, word ? Written({0xA5, 0x5A}) : Written({0xA5}));
      EXPECT_EQ(r.calls, std::vector<std::string>{Get(c)});
      // The next Put to the same variable would replace the marker anyway. This matters after the
      // last item of a group, whose marker would otherwise stay set while the other variables are
      // tested.
      Put(board(), c, ValueWith(c));
      ++seen;
    }
  }
  // Ids 0 to 115 make 116 rows. The count catches a row dropped from the table, which the loop
  // alone would pass over silently.
  EXPECT_EQ(seen, 116u); // every id but the language index and the end row
}

// ---- Ids and sizes the store refuses before touching any variable.

TEST_F(SetupItemTest, UnknownIdsAndWrongSizesAreUnsupportedWithoutVariableAccess) {
  for (const Channel* c : kChannels) {
    // All variables exist and hold non-zero bytes, so a refusal cannot come from a missing
    // variable, and a read that went through by mistake would show as 0x11 in the buffer.
    Put(board(), *c, Bytes(c->size, 0x11));
  }
  // Wide items are asked for with one byte or none, one-byte items with too many or none, and then
  // ids from the end row upwards. Item 116 is absent because its size is not checked: a size of 0
  // still succeeds for it.
  const struct {
    uint32_t id;
    uint8_t size;
  } cases[] = {
      {104, 1}, {105, 1}, {106, 0}, {27, 2},   {27, 0},
      {94, 2},  {6, 4},   {117, 0}, // the end row itself: its channel is no channel
      {117, 1}, {118, 1}, {118, 0}, {1000, 1}, {0xFFFFFFFF, 1},
  };
  for (const auto& c : cases) {
    for (Mode mode : {Mode::kUncached, Mode::kCached}) {
      SCOPED_TRACE(fmt::format("item {} size {} {}", c.id, c.size,
                               mode == Mode::kCached ? "cached" : "uncached"));
      const ReadResult r = Read(mode, c.id, c.size);
      EXPECT_EQ(r.status, EFI_UNSUPPORTED) << sim::StatusName(r.status);
      EXPECT_EQ(r.buffer, kNothingWritten);
      // The streamed part is evaluated only when the assertion fails, so front() is never called
      // on an empty list.
      EXPECT_TRUE(r.calls.empty()) << r.calls.front();
    }
  }
}

// ---- Sequences of reads: caching, defaults, failures.

struct Step {
  std::function<void(sim::Board&)> arrange; // before the read, when set
  Mode mode;
  uint32_t id;
  uint8_t size;
  EFI_STATUS status;
  Bytes written;                  // the caller's buffer afterwards
  // Compared as a whole, so an extra, missing or reordered call fails the step. On a successful
  // read, an empty list means the value came from the store's copy.
  std::vector<std::string> calls; // SMM variable calls, in order
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;
};
// Googletest finds this overload and prints the name; without it, parameters would be shown as a
// dump of the struct's raw bytes.
void PrintTo(const Sequence& c, std::ostream* os) {
  *os << c.name;
}

class SetupItemSequenceTest : public SetupItemTest,
                              public ::testing::WithParamInterface<Sequence> {};

TEST_P(SetupItemSequenceTest, ReadsCallTheVariableServicesAsExpected) {
  const std::vector<Step>& steps = GetParam().steps;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(fmt::format("step {}: {} read of item {}", i + 1,
                             s.mode == Mode::kCached ? "cached" : "uncached", s.id));
    // An empty function, written {} in the tables, leaves the board as the previous step left it.
    if (s.arrange) {
      s.arrange(board());
    }
    const ReadResult r = Read(s.mode, s.id, s.size);
    EXPECT_EQ(r.status, s.status) << sim::StatusName(r.status);
    EXPECT_EQ(r.buffer, s.written);
    EXPECT_EQ(r.calls, s.calls);
  }
}

constexpr Mode U = Mode::kUncached;
constexpr Mode C = Mode::kCached;

auto PutSetup(std::vector<std::pair<size_t, uint8_t>> bytes, uint32_t attributes = kNvBsRt) {
  return
      [bytes, attributes](sim::Board& b) { Put(b, kSetup, ValueWith(kSetup, bytes), attributes); };
}
// The next call of the service fails (every call, with times -1).
auto Fail(const char* service, EFI_STATUS status, int times = 1) {
  // The service is given by its full traced name, prefix included. UEFI warnings have the top
  // status bit clear and so are not errors: a warning from GetVariable is expected to mark the
  // copy as loaded even though nothing was written to it, so a value stored afterwards stays
  // unseen by cached reads.
  return [service, status, times](sim::Board& b) { b.core.FailService(service, status, 0, times); };
}

// Copies are kept per variable, not per item. In the second sequence item 54 is loaded as 3 and
// stays 3 after 4 is stored. An uncached read of item 27 then refreshes the whole Setup copy, so
// the next cached read of item 54 returns 4 without a call. A failed read does not count as a
// load: the next cached read calls GetVariable again.
INSTANTIATE_TEST_SUITE_P(
    SetupItemCaching, SetupItemSequenceTest,
    ::testing::Values(
        Sequence{"UncachedReadsRefreshEveryTime",
                 {{PutSetup({{0xFF, 1}}), U, 27, 1, EFI_SUCCESS, Written({1}), {Get(kSetup)}},
                  {PutSetup({{0xFF, 2}}), U, 27, 1, EFI_SUCCESS, Written({2}), {Get(kSetup)}}}},
        Sequence{"CachedReadsLoadOnceAndKeepTheCopyUntilAnUncachedRead",
                 {{PutSetup({{0xE2, 3}}), C, 54, 1, EFI_SUCCESS, Written({3}), {Get(kSetup)}},
                  {PutSetup({{0xE2, 4}}), C, 54, 1, EFI_SUCCESS, Written({3}), {}},
                  {{}, U, 27, 1, EFI_SUCCESS, Written({0}), {Get(kSetup)}},
                  {{}, C, 54, 1, EFI_SUCCESS, Written({4}), {}}}},
        Sequence{
            "CachedReadAfterAnUncachedReadOfTheSameVariableCallsNothing",
            {{PutSetup({{0xFF, 5}, {0xE4, 6}}), U, 27, 1, EFI_SUCCESS, Written({5}), {Get(kSetup)}},
             {{}, C, 38, 1, EFI_SUCCESS, Written({6}), {}}}},
        Sequence{"EachVariableIsLoadedOnItsOwn",
                 {{[](sim::Board& b) {
                     // Both variables are stored before the first read, yet that read may fetch
                     // only Setup. Item 30 then costs one GetVariable for System, and after that
                     // both items are served without calls.
                     Put(b, kSetup, ValueWith(kSetup, {{0xFF, 7}}));
                     Put(b, kSystem, ValueWith(kSystem, {{0x07, 8}}));
                   },
                   C,
                   27,
                   1,
                   EFI_SUCCESS,
                   Written({7}),
                   {Get(kSetup)}},
                  {{}, C, 30, 1, EFI_SUCCESS, Written({8}), {Get(kSystem)}},
                  {{}, C, 27, 1, EFI_SUCCESS, Written({7}), {}},
                  {{}, C, 30, 1, EFI_SUCCESS, Written({8}), {}}}},
        Sequence{"FailedReadLeavesTheVariableToBeReadAgain",
                 {{{}, C, 54, 1, EFI_NOT_FOUND, kNothingWritten, {Get(kSetup, "EFI_NOT_FOUND")}},
                  {PutSetup({{0xE2, 9}}), C, 54, 1, EFI_SUCCESS, Written({9}), {Get(kSetup)}},
                  {{}, C, 54, 1, EFI_SUCCESS, Written({9}), {}}}},
        Sequence{"WarningFromGetVariableCountsAsSuccess",
                 // The warning leaves the copy as it was: zero.
                 {{Fail("SmmVariable.GetVariable", EFI_WARN_BUFFER_TOO_SMALL),
                   C,
                   27,
                   1,
                   EFI_SUCCESS,
                   Written({0}),
                   {GetFault(kSetup, "EFI_WARN_BUFFER_TOO_SMALL")}},
                  {PutSetup({{0xE4, 1}}), C, 38, 1, EFI_SUCCESS, Written({0}), {}}}},
        Sequence{"PbaStatusThatExistsIsReadOnEveryRead",
                 {{[](sim::Board& b) {
                     // Finding this variable does not make its copy reusable. Unlike Setup, a
                     // cached read fetches it again each time, so all four steps expect one
                     // GetVariable. Offset 0x0B is the last of its 12 bytes.
                     Put(b, kPbaStatus, ValueWith(kPbaStatus, {{0x0B, 0x42}}));
                   },
                   C,
                   94,
                   1,
                   EFI_SUCCESS,
                   Written({0x42}),
                   {Get(kPbaStatus)}},
                  {{}, C, 94, 1, EFI_SUCCESS, Written({0x42}), {Get(kPbaStatus)}},
                  {{}, U, 94, 1, EFI_SUCCESS, Written({0x42}), {Get(kPbaStatus)}},
                  {[](sim::Board& b) {
                     // The changed byte is visible to a cached read at once, whereas a changed
                     // Setup value would stay hidden until an uncached read.
                     Put(b, kPbaStatus, ValueWith(kPbaStatus, {{0x0B, 0x43}}));
                   },
                   C,
                   94,
                   1,
                   EFI_SUCCESS,
                   Written({0x43}),
                   {Get(kPbaStatus)}}}},
        Sequence{"PbaStatusCreatedByTheStoreIsServedFromTheCopy",
                 {{{},
                   C,
                   94,
                   1,
                   EFI_SUCCESS,
                   Written({0}),
                   {Get(kPbaStatus, "EFI_NOT_FOUND"), Set(kPbaStatus)}},
                  {{}, C, 94, 1, EFI_SUCCESS, Written({0}), {}},
                  // An uncached read still refreshes it, and the flag stays set.
                  {[](sim::Board& b) {
                     // The first step found nothing and created the variable, which is what lets
                     // cached reads use the copy. The uncached read here picks up the 5, and the
                     // cached read after it returns 5 with no call, so a successful refresh does
                     // not end that state.
                     Put(b, kPbaStatus, ValueWith(kPbaStatus, {{0x0B, 5}}));
                   },
                   U,
                   94,
                   1,
                   EFI_SUCCESS,
                   Written({5}),
                   {Get(kPbaStatus)}},
                  {{}, C, 94, 1, EFI_SUCCESS, Written({5}), {}}}},
        Sequence{"PurgelockCreatedByTheStoreIsServedFromTheCopy",
                 {{{},
                   C,
                   82,
                   1,
                   EFI_SUCCESS,
                   Written({0}),
                   {Get(kPurgelock, "EFI_NOT_FOUND"), Set(kPurgelock)}},
                  {[](sim::Board& b) {
                     // The variable was created through item 82, and the 9 is stored at the offset
                     // of item 83 without the store taking part. The cached read still gives 0, so
                     // the created copy serves the variable's other items too; the uncached read
                     // that follows finds the 9.
                     Put(b, kPurgelock, ValueWith(kPurgelock, {{0x03, 9}}));
                   },
                   C,
                   83,
                   1,
                   EFI_SUCCESS,
                   Written({0}),
                   {}},
                  {{}, U, 83, 1, EFI_SUCCESS, Written({9}), {Get(kPurgelock)}}}},
        Sequence{"DefaultsAreWrittenWithTheAttributesOfTheLastRead",
                 {{PutSetup({}, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS),
                   U,
                   27,
                   1,
                   EFI_SUCCESS,
                   Written({0}),
                   {Get(kSetup)}},
                  // A failed read leaves the attributes of the last successful one.
                  {{}, U, 6, 1, EFI_NOT_FOUND, kNothingWritten, {Get(kSystem, "EFI_NOT_FOUND")}},
                  {{},
                   C,
                   85,
                   1,
                   EFI_SUCCESS,
                   Written({0}),
                   {Get(kPurgelock, "EFI_NOT_FOUND"), Set(kPurgelock, 6)}},
                  {{},
                   C,
                   94,
                   1,
                   EFI_SUCCESS,
                   Written({0}),
                   {Get(kPbaStatus, "EFI_NOT_FOUND"), Set(kPbaStatus, 6)}}}},
        Sequence{"PurgelockDefaultNotWrittenIsTriedAgain",
                 {{Fail("SmmVariable.SetVariable", EFI_WRITE_PROTECTED),
                   C,
                   82,
                   1,
                   EFI_WRITE_PROTECTED,
                   kNothingWritten,
                   {Get(kPurgelock, "EFI_NOT_FOUND"), SetFault(kPurgelock, "EFI_WRITE_PROTECTED")}},
                  {{},
                   C,
                   82,
                   1,
                   EFI_SUCCESS,
                   Written({0}),
                   {Get(kPurgelock, "EFI_NOT_FOUND"), Set(kPurgelock)}},
                  {{}, C, 82, 1, EFI_SUCCESS, Written({0}), {}}}},
        Sequence{"PbaStatusDefaultNotWrittenIsTriedAgain",
                 {{Fail("SmmVariable.SetVariable", EFI_DEVICE_ERROR),
                   C,
                   94,
                   1,
                   EFI_DEVICE_ERROR,
                   kNothingWritten,
                   {Get(kPbaStatus, "EFI_NOT_FOUND"), SetFault(kPbaStatus, "EFI_DEVICE_ERROR")}},
                  {{},
                   C,
                   94,
                   1,
                   EFI_SUCCESS,
                   Written({0}),
                   {Get(kPbaStatus, "EFI_NOT_FOUND"), Set(kPbaStatus)}},
                  {{}, C, 94, 1, EFI_SUCCESS, Written({0}), {}}}},
        Sequence{"WarningFromGetVariableCreatesNoDefault",
                 {{Fail("SmmVariable.GetVariable", EFI_WARN_UNKNOWN_GLYPH),
                   C,
                   82,
                   1,
                   EFI_SUCCESS,
                   Written({0}),
                   {GetFault(kPurgelock, "EFI_WARN_UNKNOWN_GLYPH")}},
                  {{}, C, 83, 1, EFI_SUCCESS, Written({0}), {}}}},
        Sequence{"LanguageCopyStartsAsEnUs",
                 // A read that succeeds without writing leaves the initial copy: "en-US".
                 {{Fail("SmmVariable.GetVariable", EFI_WARN_BUFFER_TOO_SMALL),
                   U,
                   116,
                   1,
                   EFI_SUCCESS,
                   Written({0}),
                   {GetFault(kPlatformLang, "EFI_WARN_BUFFER_TOO_SMALL")}},
                  {[](sim::Board& b) {
                     // This value would give index 1 if it were read. The result stays 0 because
                     // the warning in the first step already counted as a load, so the cached read
                     // makes no call.
                     Put(b, kPlatformLang, Bytes{'j', 'a', '-', 'J', 'P', 0});
                   },
                   C,
                   116,
                   1,
                   EFI_SUCCESS,
                   Written({0}),
                   {}}}}),
    [](const ::testing::TestParamInfo<Sequence>& info) { return info.param.name; });

// ---- The two variables replaced by a zero default when they cannot be read.

struct DefaultCase {
  const char* name;
  const Channel* channel;
  uint32_t id;
  std::function<void(sim::Board&)> arrange;
  // Must be the failing GetVariable exactly as traced. The test adds the SetVariable that has to
  // follow it.
  std::string first_call; // the failed read
};
void PrintTo(const DefaultCase& c, std::ostream* os) {
  *os << c.name;
}

class SetupItemDefaultTest : public SetupItemTest,
                             public ::testing::WithParamInterface<DefaultCase> {};

// Whatever the reason for the failed read, the store must write zeros of the channel's size,
// report success and deliver 0. No read has succeeded before on this board, so the attributes are
// expected to be 7.
TEST_P(SetupItemDefaultTest, UnreadableValueIsReplacedByZerosOfExactlyTheVariableSize) {
  const DefaultCase& c = GetParam();
  c.arrange(board());

  const ReadResult first = Read(Mode::kCached, c.id, 1);
  EXPECT_EQ(first.status, EFI_SUCCESS) << sim::StatusName(first.status);
  EXPECT_EQ(first.buffer, Written({0}));
  EXPECT_EQ(first.calls, (std::vector<std::string>{c.first_call, Set(*c.channel)}));

  const sim::Variable* stored = Stored(*c.channel);
  ASSERT_NE(stored, nullptr);
  // Checks length and content together: an oversized 20-byte PurgelockVar filled with 0x77 must be
  // replaced by exactly 19 zeros.
  EXPECT_EQ(stored->data, Bytes(c.channel->size, 0));
  EXPECT_EQ(stored->attributes, kNvBsRt);

  // Having created the variable, the store answers from its copy, so the second read makes no call
  // at all.
  const ReadResult again = Read(Mode::kCached, c.id, 1);
  EXPECT_EQ(again.status, EFI_SUCCESS);
  EXPECT_EQ(again.buffer, Written({0}));
  EXPECT_TRUE(again.calls.empty()) << again.calls.front();
}

auto PutOversized(const Channel& c, size_t size) {
  // The channel is captured by reference, which is sound only for the channel constants, since
  // they live as long as the program. The non-zero fill would show up if any old byte reached the
  // caller or stayed in the variable.
  return [&c, size](sim::Board& b) { Put(b, c, Bytes(size, 0x77)); };
}

// The injected failures last for one call, enough for the first GetVariable; SetVariable and the
// second read are not affected. The long values exceed the channel by one byte (20 against 19, 13
// against 12) and by far (4096 and 300), covering both the exact limit and a large returned size.
INSTANTIATE_TEST_SUITE_P(
    SetupItemDefaults, SetupItemDefaultTest,
    ::testing::Values(DefaultCase{.name = "PurgelockAbsent",
                                  .channel = &kPurgelock,
                                  .id = 84,
                                  .arrange = [](sim::Board&) {},
                                  .first_call = Get(kPurgelock, "EFI_NOT_FOUND")},
                      DefaultCase{.name = "PurgelockUnreadable",
                                  .channel = &kPurgelock,
                                  .id = 84,
                                  .arrange = Fail("SmmVariable.GetVariable", EFI_DEVICE_ERROR),
                                  .first_call = GetFault(kPurgelock, "EFI_DEVICE_ERROR")},
                      // A stored value longer than the copy: the read fails and hands back the real
                      // size; the store neither overruns its copy nor writes back that size.
                      DefaultCase{.name = "PurgelockOneByteTooLong",
                                  .channel = &kPurgelock,
                                  .id = 88,
                                  .arrange = PutOversized(kPurgelock, 20),
                                  .first_call = Get(kPurgelock, "EFI_BUFFER_TOO_SMALL", 20)},
                      DefaultCase{.name = "PurgelockFarTooLong",
                                  .channel = &kPurgelock,
                                  .id = 82,
                                  .arrange = PutOversized(kPurgelock, 4096),
                                  .first_call = Get(kPurgelock, "EFI_BUFFER_TOO_SMALL", 4096)},
                      DefaultCase{.name = "PbaStatusAbsent",
                                  .channel = &kPbaStatus,
                                  .id = 94,
                                  .arrange = [](sim::Board&) {},
                                  .first_call = Get(kPbaStatus, "EFI_NOT_FOUND")},
                      DefaultCase{
                          .name = "PbaStatusUnreadable",
                          .channel = &kPbaStatus,
                          .id = 94,
                          .arrange = Fail("SmmVariable.GetVariable", EFI_SECURITY_VIOLATION),
                          .first_call = GetFault(kPbaStatus, "EFI_SECURITY_VIOLATION")},
                      DefaultCase{.name = "PbaStatusOneByteTooLong",
                                  .channel = &kPbaStatus,
                                  .id = 94,
                                  .arrange = PutOversized(kPbaStatus, 13),
                                  .first_call = Get(kPbaStatus, "EFI_BUFFER_TOO_SMALL", 13)},
                      DefaultCase{.name = "PbaStatusFarTooLong",
                                  .channel = &kPbaStatus,
                                  .id = 94,
                                  .arrange = PutOversized(kPbaStatus, 300),
                                  .first_call = Get(kPbaStatus, "EFI_BUFFER_TOO_SMALL", 300)}),
    [](const ::testing::TestParamInfo<DefaultCase>& info) { return info.param.name; });

// ---- Read failures of the other variables come back as they are, and create nothing.

struct FailureCase {
  const char* name;
  std::function<void(sim::Board&)> arrange;
  uint32_t id;
  uint8_t size;
  EFI_STATUS status;
  std::string call;
};
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class SetupItemFailureTest : public SetupItemTest,
                             public ::testing::WithParamInterface<FailureCase> {};

// Both modes must make the same failing call. Since the cached read runs first, the uncached one
// also shows that the failure persists, and neither may touch the buffer.
TEST_P(SetupItemFailureTest, ReadFailureIsReturnedAndTheCallerBufferIsUntouched) {
  const FailureCase& c = GetParam();
  c.arrange(board());
  for (Mode mode : {Mode::kCached, Mode::kUncached}) {
    SCOPED_TRACE(mode == Mode::kCached ? "cached" : "uncached");
    const ReadResult r = Read(mode, c.id, c.size);
    EXPECT_EQ(r.status, c.status) << sim::StatusName(r.status);
    EXPECT_EQ(r.buffer, kNothingWritten);
    EXPECT_EQ(r.calls, std::vector<std::string>{c.call});
  }
  // Creating zeros is confined to these two variables and happens only when one of them is itself
  // being read, so failures elsewhere must leave both absent.
  EXPECT_EQ(Stored(kPbaStatus), nullptr);
  EXPECT_EQ(Stored(kPurgelock), nullptr);
}

// The arrangement runs once but two reads follow, so the injected error uses -1 to stay in force
// for both. The long values are one byte over the limit: 302 against 301 for Setup and 44 against
// 43 for PlatformLang.
INSTANTIATE_TEST_SUITE_P(
    SetupItemFailures, SetupItemFailureTest,
    ::testing::Values(
        FailureCase{.name = "SetupAbsent",
                    .arrange = [](sim::Board&) {},
                    .id = 27,
                    .size = 1,
                    .status = EFI_NOT_FOUND,
                    .call = Get(kSetup, "EFI_NOT_FOUND")},
        FailureCase{.name = "SetupUnreadable",
                    .arrange = Fail("SmmVariable.GetVariable", EFI_DEVICE_ERROR, -1),
                    .id = 38,
                    .size = 1,
                    .status = EFI_DEVICE_ERROR,
                    .call = GetFault(kSetup, "EFI_DEVICE_ERROR")},
        FailureCase{.name = "SetupTooLong",
                    .arrange = [](sim::Board& b) { Put(b, kSetup, Bytes(302, 0x55)); },
                    .id = 104,
                    .size = 2,
                    .status = EFI_BUFFER_TOO_SMALL,
                    .call = Get(kSetup, "EFI_BUFFER_TOO_SMALL", 302)},
        FailureCase{.name = "SystemAbsent",
                    .arrange = [](sim::Board&) {},
                    .id = 114,
                    .size = 1,
                    .status = EFI_NOT_FOUND,
                    .call = Get(kSystem, "EFI_NOT_FOUND")},
        FailureCase{.name = "SecureBootOptionAbsent",
                    .arrange = [](sim::Board&) {},
                    .id = 97,
                    .size = 1,
                    .status = EFI_NOT_FOUND,
                    .call = Get(kSecureBootOption, "EFI_NOT_FOUND")},
        FailureCase{.name = "PlatformLangAbsent",
                    .arrange = [](sim::Board&) {},
                    .id = 116,
                    .size = 7,
                    .status = EFI_NOT_FOUND,
                    .call = Get(kPlatformLang, "EFI_NOT_FOUND")},
        FailureCase{.name = "PlatformLangTooLong",
                    .arrange = [](sim::Board& b) { Put(b, kPlatformLang, Bytes(44, 'e')); },
                    .id = 116,
                    .size = 7,
                    .status = EFI_BUFFER_TOO_SMALL,
                    .call = Get(kPlatformLang, "EFI_BUFFER_TOO_SMALL", 44)}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// ---- The platform-language index.

struct LanguageCase {
  const char* name;
  Bytes value; // "PlatformLang" as stored
  uint8_t size;
  // Expected position in the store's language list: 0 for en-US, 1 for ja-JP, and 2 for a value
  // that matches neither.
  uint8_t index;
};
void PrintTo(const LanguageCase& c, std::ostream* os) {
  *os << c.name;
}

// The terminator counts towards the stored size, so "en-US" is stored as 6 bytes and the empty
// text as 1. Passing false leaves it out, which lets a value fill the variable to its last byte.
Bytes Ascii(const std::string& text, bool terminated = true) {
  Bytes b(text.begin(), text.end());
  if (terminated) {
    b.push_back(0);
  }
  return b;
}

class SetupItemLanguageTest : public SetupItemTest,
                              public ::testing::WithParamInterface<LanguageCase> {};

// Expects exactly one byte in the buffer whatever size was passed, even 0 or 7. GetVariable is
// asked for 43 bytes and hands back the stored length, for example 6 for "ja-JP" with its
// terminator.
TEST_P(SetupItemLanguageTest, ItemWritesOneByteWithTheIndexOfTheLanguage) {
  const LanguageCase& c = GetParam();
  Put(board(), kPlatformLang, c.value);
  const ReadResult r = Read(Mode::kUncached, 116, c.size);
  EXPECT_EQ(r.status, EFI_SUCCESS) << sim::StatusName(r.status);
  EXPECT_EQ(r.buffer, Written({c.index}));
  EXPECT_EQ(r.calls, std::vector<std::string>{Get(kPlatformLang, "EFI_SUCCESS", c.value.size())});
}

// Letter case is ignored, but the whole text has to match: "en" ends too early and "en-USA" goes
// on too long, so both give 2. The unterminated value is 5 plus 38 characters, exactly the 43
// bytes the store asks for, so the read itself succeeds and only the comparison rejects it.
INSTANTIATE_TEST_SUITE_P(
    SetupItemLanguages, SetupItemLanguageTest,
    ::testing::Values(
        LanguageCase{.name = "EnUs", .value = Ascii("en-US"), .size = 7, .index = 0},
        LanguageCase{.name = "EnUsMixedCase", .value = Ascii("eN-uS"), .size = 7, .index = 0},
        LanguageCase{.name = "EnUsUpperCase", .value = Ascii("EN-US"), .size = 7, .index = 0},
        LanguageCase{.name = "JaJp", .value = Ascii("ja-JP"), .size = 7, .index = 1},
        LanguageCase{.name = "JaJpLowerCase", .value = Ascii("ja-jp"), .size = 7, .index = 1},
        LanguageCase{.name = "FrFr", .value = Ascii("fr-FR"), .size = 7, .index = 2},
        LanguageCase{.name = "Prefix", .value = Ascii("en"), .size = 7, .index = 2},
        LanguageCase{.name = "Longer", .value = Ascii("en-USA"), .size = 7, .index = 2},
        LanguageCase{.name = "Empty", .value = Ascii(""), .size = 7, .index = 2},
        // '@' and '`' are not letters: only 'a'-'z' fold.
        LanguageCase{.name = "NonLetterNeighbours", .value = Ascii("`n-US"), .size = 7, .index = 2},
        // The full 43 bytes without a terminator: the compare stops at the first
        // difference, inside the list entry.
        LanguageCase{.name = "UnterminatedFullLength",
                     .value = Ascii("en-US" + std::string(38, 'X'), false),
                     .size = 7,
                     .index = 2},
        // The caller's size is not looked at: one byte is written.
        LanguageCase{.name = "SizeZero", .value = Ascii("ja-JP"), .size = 0, .index = 1},
        LanguageCase{.name = "SizeOne", .value = Ascii("ja-JP"), .size = 1, .index = 1}),
    [](const ::testing::TestParamInfo<LanguageCase>& info) { return info.param.name; });

// ---- Without the SMM variable services nothing is read.

TEST_F(SetupItemTest, WithoutTheVariableServicesReadsFailWithoutCallingThrough) {
  // The fixture has already dispatched the driver on a board that has the variable protocol, so a
  // second board is needed on which the protocol is gone before the dispatch.
  Start([](sim::Board& b) {
    ASSERT_TRUE(b.core.Uninstall(SMM_VARIABLE_PROTOCOL_GUID));
    // Item 27 would read 1 if the variable could be reached, so the failures below come from the
    // missing services and not from an absent variable.
    Put(b, kSetup, ValueWith(kSetup, {{0xFF, 1}}));
  });
  EXPECT_EQ(probe_->LocateStatus, EFI_NOT_FOUND);
  for (Mode mode : {Mode::kCached, Mode::kUncached}) {
    // One id for each way a read can go: a plain Setup item, an item whose variable would
    // otherwise be created with zeros, and the language index.
    for (uint32_t id : {27u, 82u, 116u}) {
      const ReadResult r = Read(mode, id, 1);
      // The reads answer EFI_UNSUPPORTED, not the EFI_NOT_FOUND kept in LocateStatus, so a caller
      // cannot take missing services for a missing variable.
      EXPECT_EQ(r.status, EFI_UNSUPPORTED) << id;
      EXPECT_EQ(r.buffer, kNothingWritten) << id;
    }
  }
  EXPECT_EQ(Stored(kPurgelock), nullptr);
}

} // namespace
