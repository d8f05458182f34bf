/*
 * Turns the firmware side of a board file into board state: stored variables, board data areas,
 * the producers' answer tables, and the sets of missing and SMRAM protocols. The table methods
 * read an entry in full before they store it. They use b.board_query, b.byte_store and b.device_id
 * directly, so those producers must exist before the methods run. A value that cannot be used ends
 * the work through Fail, which throws.
 */
#include "sim/board/board_builder.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "board/board_settings.h"
#include "board/setup_variable.h"
#include "sim/base/names.h"

namespace sim::boardfile {

EFI_GUID Builder::GuidOf(const Value& field) {
  const std::string text = field.String();
  if (auto guid = GuidByName(text)) {
    return *guid;
  }
  // Fail does not return, which is why no GUID is returned after it.
  field.Fail(fmt::format("\"{}\" is neither a known GUID name nor a GUID in registry form "
                         "(XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)",
                         Excerpt(text)));
}

// Builds the contents in a local buffer and stores them with Put at the very end, so an entry that
// fails a check leaves no variable behind.
void Builder::Variable(const Value& item) {
  Object o = item.AsObject();
  const Value name_field = o.Need("name");
  const std::string name = name_field.String();
  if (name.empty()) {
    name_field.Fail("a variable needs a name");
  }
  std::optional<EFI_GUID> guid;
  if (auto g = o.Get("guid")) {
    guid = GuidOf(*g);
  } else {
    // A name in the channel table may leave out its GUID; any other name without one is refused.
    guid = SetupChannelGuid(name);
    if (!guid) {
      o.Fail(fmt::format("\"{}\" is not a setup channel: give its \"guid\"", Excerpt(name)));
    }
  }
  uint32_t attributes = kDefaultVariableAttributes;
  if (auto a = o.Get("attributes")) {
    attributes = a->U32();
  }
  std::vector<uint8_t> data;
  const auto text = o.Get("text");
  if (text) {
    // ASCII text with its terminating zero, as "PlatformLang" holds it.
    const std::string t = text->String();
    // "en" becomes three bytes, 'e', 'n' and 0. An empty text still gives one byte, so it passes
    // the check for empty data below.
    data.assign(t.begin(), t.end());
    data.push_back(0);
  }
  if (auto size = o.Get("size")) {
    if (text) {
      size->Fail("give either \"text\" or \"size\" and \"bytes\"");
    }
    // The largest size, 0x10000, makes 0xFFFF the last offset, which is the limit set for each
    // entry of "bytes".
    const auto n = static_cast<size_t>(size->Number(0x10000));
    if (n == 0) {
      size->Fail("a variable of 0 bytes does not exist: leave the variable out");
    }
    // Bytes that are not listed stay zero: size 4 with offset 1 set to 0x05 gives 00 05 00 00.
    data.assign(n, 0);
  }
  if (auto bytes = o.Get("bytes")) {
    for (const Value& entry : bytes->Items()) {
      Object e = entry.AsObject();
      const Value offset_field = e.Need("offset");
      const auto offset = static_cast<size_t>(offset_field.Number(0xFFFF));
      const uint8_t value = e.Need("value").U8();
      e.Done();
      // This also covers an entry with neither text nor size: data is then empty, and even offset
      // 0 is refused.
      if (offset >= data.size()) {
        offset_field.Fail(
            fmt::format("offset 0x{:X} is past the variable's {} bytes", offset, data.size()));
      }
      data[offset] = value;
    }
  }
  o.Done();
  if (data.empty()) {
    o.Fail("a variable needs \"text\" or \"size\"");
  }
  const std::u16string wide = Utf8ToWide(name);
  // A duplicate is the same name under the same GUID; one name may appear under different GUIDs.
  // Both branches above have set guid or failed, so it holds a value here.
  if (b.core.Variables().Find(wide, *guid) != nullptr) {
    name_field.Fail(fmt::format("\"{}\" is given twice", Excerpt(name)));
  }
  b.core.Variables().Put(wide, *guid, attributes, std::move(data));
}

// The name must match exactly, letter case included. An unknown name gives nullopt, which makes
// Variable() ask for the GUID.
std::optional<EFI_GUID> Builder::SetupChannelGuid(const std::string& name) {
  static const std::map<std::string, EFI_GUID> channels = {
      {"Setup", SETUP_VARIABLE_GUID},
      {"System", SYSTEM_VARIABLE_GUID},
      {"PbaStatusVar", PBA_STATUS_VARIABLE_GUID},
      {"PlatformLang", EFI_GLOBAL_VARIABLE_GUID},
      {"PurgelockVar", PURGELOCK_VARIABLE_GUID},
      {"AmtSetup", AMT_SETUP_VARIABLE_GUID},
      {"AtSetup", AT_SETUP_VARIABLE_GUID},
      {"PchProtocolSetupVar", PCH_PROTOCOL_SETUP_VARIABLE_GUID},
      {"PchPpiSetupVar", PCH_PPI_SETUP_VARIABLE_GUID},
      {"SaPpiSetupVar", SA_PPI_SETUP_VARIABLE_GUID},
      {"SaProtocolSetupVar", SA_PROTOCOL_SETUP_VARIABLE_GUID},
      {"CpuProtocolSetupVar", CPU_PROTOCOL_SETUP_VARIABLE_GUID},
      {"CpuPpiSetupVar", CPU_PPI_SETUP_VARIABLE_GUID},
      {"SecureBootOption", SECURE_BOOT_OPTION_VARIABLE_GUID},
  };
  const auto it = channels.find(name);
  return it == channels.end() ? std::nullopt : std::optional<EFI_GUID>(it->second);
}

void Builder::BoardData(Object o) {
  for (const BoardDataField& f : kBoardDataFields) {
    if (auto v = o.Get(f.name)) {
      // The largest value that fits the field: width 1 gives 0xFF and width 2 gives 0xFFFF, so a
      // larger number is refused instead of being cut short. A width of 8 would need its own case,
      // since shifting a 64-bit value by 64 is undefined.
      const uint64_t max = f.width == 4 ? 0xFFFFFFFFull : (1ull << (8 * f.width)) - 1;
      StoreLittleEndian(b.BoardDataArea(f.area) + f.offset, f.width, v->Number(max));
    }
  }
  // The raw areas are applied after the named fields, so where both cover the same byte the raw
  // value is the one that stays.
  for (unsigned area = 0; area < 3; ++area) {
    if (auto raw = o.Get(fmt::format("area{}", area))) {
      Registers(*raw, Board::kBoardDataAreaSize,
                [this, area](unsigned offset, unsigned width, uint32_t value) {
                  StoreLittleEndian(b.BoardDataArea(area) + offset, width, value);
                });
    }
  }
  o.Done();
}

void Builder::BoardQuery(const Value& list) {
  for (const Value& item : list.Items()) {
    Object o = item.AsObject();
    const uint16_t tag = o.Need("tag").U16();
    BoardQueryProducer::Answer answer;
    answer.result = o.Need("result").U64();
    if (auto output = o.Get("output")) {
      answer.output = output->U64();
    }
    o.Done();
    // SetAnswer assigns into a map, so a tag listed twice keeps its last answer. An omitted output
    // stays 0.
    b.board_query->SetAnswer(tag, answer);
  }
}

void Builder::ByteStore(const Value& list) {
  for (const Value& item : list.Items()) {
    Object o = item.AsObject();
    const uint32_t index = o.Need("item").U32();
    const uint8_t value = o.Need("value").U8();
    o.Done();
    // As with the tags, an item listed twice keeps the last value.
    b.byte_store->Set(index, value);
  }
}

void Builder::DeviceIds(const Value& list) {
  for (const Value& item : list.Items()) {
    Object o = item.AsObject();
    const uint8_t selector = o.Need("selector").U8();
    DeviceIdProducer::Ids ids;
    // The device the device-flag driver looks for is a build setting; "flagged_device"
    // answers with whatever pair this build was configured with.
    const auto flagged = o.Get("flagged_device");
    // "flagged_device": false counts the same as leaving it out, and vendor and product are then
    // both required.
    if (flagged && flagged->Bool()) {
      if (o.Has("vendor") || o.Has("product")) {
        flagged->Fail("give either \"flagged_device\": true or \"vendor\" and \"product\"");
      }
      ids = {DeviceFlagVendorId, DeviceFlagProductId};
    } else {
      ids.vendor = o.Need("vendor").U16();
      ids.product = o.Need("product").U16();
    }
    o.Done();
    b.device_id->SetDevice(selector, ids);
  }
}

void Builder::Missing(const Value& list) {
  const std::vector<std::string> known = b.MissableNames();
  for (const Value& item : list.Items()) {
    const std::string name = item.String();
    // A misspelt name would otherwise sit in the set without matching a known protocol, and the
    // one meant to be missing would still be there.
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      item.Fail(fmt::format("\"{}\" is not a board protocol or PPI (one of {})", Excerpt(name),
                            fmt::join(known, ", ")));
    }
    b.missing.insert(name);
  }
}

void Builder::Smram(Object o) {
  if (auto protocols = o.Get("protocols")) {
    std::vector<std::string> known = b.MissableNames();
    // This one is a PPI, which belongs to the PEI phase, so it is not accepted as a protocol in
    // SMRAM.
    std::erase(known, "BOARD_INFO_PPI");
    // The list replaces the present set instead of adding to it. An empty list therefore leaves no
    // protocol in the set, while leaving the field out keeps the set as it is.
    b.smram.clear();
    for (const Value& item : protocols->Items()) {
      const std::string name = item.String();
      if (std::find(known.begin(), known.end(), name) == known.end()) {
        item.Fail(fmt::format("\"{}\" is not a board protocol (one of {})", Excerpt(name),
                              fmt::join(known, ", ")));
      }
      b.smram.insert(name);
    }
  }
  if (auto entries = o.Get("entry_call_outs")) {
    b.core.ReportEntryCallOuts(entries->Bool());
  }
  o.Done();
}

} // namespace sim::boardfile
