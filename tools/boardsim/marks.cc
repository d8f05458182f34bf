/*
 * Records how far each of the board's growing lists has got, then turns whatever was added later
 * into text lines of a Section. MarksOf is taken before the measured work and AddMarks after it,
 * on the same board, and each saved count becomes the index where the matching loop starts. That
 * holds only while the lists grow at their end and keep their order. Variables can change in
 * place, so their contents are saved and compared instead of counted.
 */
#include "marks.h"

#include <fmt/format.h>

#include "sim/base/names.h"

namespace boardsim {
namespace {

std::string BootScriptText(const sim::BootScriptEntry& e) {
  // The width is stored as a power of two of bytes, so 0 prints as 8 bits and 2 as 32.
  return fmt::format("table {} opcode {} width {} address 0x{:X}: data 0x{:X} mask 0x{:X} ({})",
                     e.table, e.opcode, 8u << e.width, e.address, e.data, e.mask, e.recorder);
}

} // namespace

Marks MarksOf(sim::Board& board) {
  Marks m;
  m.hobs = board.core.Hobs().size();
  // A device the board lacks counts as 0, and AddMarks skips its list under the same null test.
  m.kbc_bytes = board.kbc ? board.kbc->Written().size() : 0;
  m.smis = board.smi_port ? board.smi_port->Smis().size() : 0;
  m.byte_store_writes = board.byte_store ? board.byte_store->Writes().size() : 0;
  m.boot_script = board.core.BootScript().size();
  m.protocols = board.core.Protocols().size();
  m.ppis = board.core.Ppis().size();
  for (const auto& [key, variable] : board.core.Variables().All()) {
    m.variables[sim::WideToUtf8(key.first.c_str())] = variable.data;
  }
  return m;
}

void AddMarks(sim::Board& board, const Marks& before, Section& s) {
  const auto& protocols = board.core.Protocols();
  for (size_t i = before.protocols; i < protocols.size(); ++i) {
    // The core's own on every image load (the loaded-image protocols) are not the module's doing.
    if (protocols[i].installer == "core") {
      continue;
    }
    s.installed.push_back(
        fmt::format("{} (by {})", sim::GuidName(protocols[i].guid), protocols[i].installer));
  }
  const auto& ppis = board.core.Ppis();
  for (size_t i = before.ppis; i < ppis.size(); ++i) {
    s.installed.push_back(
        fmt::format("PPI {} (by {})", sim::GuidName(ppis[i].guid), ppis[i].installer));
  }
  const auto hobs = board.core.Hobs();
  for (size_t i = before.hobs; i < hobs.size(); ++i) {
    std::string data;
    EFI_GUID name{};
    // A GUID extension HOB has an 8-byte generic header, a 16-byte GUID, then its data from offset
    // 24; the length covers all three. With length 28, four data bytes are printed. Other HOBs
    // keep the zeroed name and show no data.
    if (hobs[i].type == EFI_HOB_TYPE_GUID_EXTENSION && hobs[i].length >= 24) {
      std::memcpy(&name, hobs[i].address + 8, sizeof(name));
      for (size_t b = 24; b < hobs[i].length; ++b) {
        data += fmt::format(" {:02X}", hobs[i].address[b]);
      }
    }
    s.hobs.push_back(fmt::format("type {} length {} {} data{}", hobs[i].type, hobs[i].length,
                                 sim::GuidName(name), data));
  }
  if (board.kbc != nullptr) {
    const auto& bytes = board.kbc->Written();
    for (size_t i = before.kbc_bytes; i < bytes.size(); ++i) {
      s.keyboard_controller.push_back(fmt::format("{} 0x{:02X}{}",
                                                  bytes[i].command ? "command" : "data",
                                                  bytes[i].value, bytes[i].taken ? "" : " (lost)"));
    }
  }
  if (board.smi_port != nullptr) {
    const auto& smis = board.smi_port->Smis();
    for (size_t i = before.smis; i < smis.size(); ++i) {
      s.smis.push_back(fmt::format("software SMI 0x{:02X} at {}{}", smis[i].command,
                                   Microseconds(smis[i].time_ns),
                                   smis[i].image.empty() ? "" : " by " + smis[i].image));
    }
  }
  if (board.byte_store != nullptr) {
    const auto writes = board.byte_store->Writes();
    for (size_t i = before.byte_store_writes; i < writes.size(); ++i) {
      s.byte_store.push_back(fmt::format("item {} = 0x{:02X}", writes[i].index, writes[i].value));
    }
  }
  const auto& script = board.core.BootScript();
  for (size_t i = before.boot_script; i < script.size(); ++i) {
    s.boot_script.push_back(BootScriptText(script[i]));
  }
  // Takes fresh marks just for the variables; the temporary lives for the whole loop because the
  // range is bound to one of its members.
  for (const auto& [name, data] : MarksOf(board).variables) {
    const auto it = before.variables.find(name);
    if (it == before.variables.end()) {
      s.variables.push_back(fmt::format("\"{}\" created ({} bytes)", name, data.size()));
      continue;
    }
    if (it->second == data) {
      continue;
    }
    std::string bytes;
    // Runs to the longer of the two sizes, so growth and shrinkage show as well, with "-" for the
    // side that has no byte. Going from 01 02 to 01 03 04 gives "[1] 0x02 -> 0x03 [2] - -> 0x04".
    for (size_t i = 0; i < std::max(data.size(), it->second.size()); ++i) {
      const bool had = i < it->second.size();
      const bool has = i < data.size();
      if (had && has && it->second[i] == data[i]) {
        continue;
      }
      bytes +=
          fmt::format(" [{:X}] {} -> {}", i, had ? fmt::format("0x{:02X}", it->second[i]) : "-",
                      has ? fmt::format("0x{:02X}", data[i]) : "-");
    }
    s.variables.push_back(fmt::format("\"{}\" changed ({} bytes):{}", name, data.size(), bytes));
  }
}

} // namespace boardsim
