// The S3 boot-script save protocol: Write records an entry of the boot script.
#include <fmt/format.h>

#include <cstring>

#include "sim/base/names.h"
#include "sim/firmware/firmware_core.h"
#include "sim/firmware/guest_memory.h"
#include "sim/firmware/service_table.h"
#include "uefi/boot_script.h"

namespace sim {
namespace {

// The widest unit a boot-script entry records, 8 bytes.
constexpr UINT32 kWidestBootScriptWidth = EfiBootScriptWidthUint64;

// Copies one unit of `width` the caller hands over into `out`; false when the width is too wide or
// the unit cannot be read.
bool ReadUnit(const void* from, UINT32 width, uint64_t& out) {
  const uint8_t* bytes =
      width <= kWidestBootScriptWidth ? ReadableBytes(from, 1u << width) : nullptr;
  if (bytes == nullptr) {
    return false;
  }
  std::memcpy(&out, bytes, 1u << width);
  return true;
}

EFI_STATUS EFIAPI BootScriptWrite(EFI_BOOT_SCRIPT_SAVE_PROTOCOL* /*This*/, UINT16 TableName,
                                  UINT16 OpCode, ...) {
  FirmwareCore& core = CurrentCore();
  // A variadic service has no forwarding wrapper in its slot: it reports its own callers.
  if (FirmwareCore::Watching() && core.backend() == Backend::kHost) {
    core.ServiceCalled(reinterpret_cast<const void*>(&BootScriptWrite),
                       reinterpret_cast<uint64_t>(__builtin_return_address(0)));
  }
  if (auto fault = core.Faulted(FaultKnob::kBootScriptWrite, {})) {
    return *fault;
  }
  BootScriptEntry entry;
  entry.table = TableName;
  entry.opcode = OpCode;
  const LoadedImage* running = core.RunningImage();
  entry.recorder = running ? running->Label() : "board";

  // The protocol declares its last fixed parameter as a 16-bit opcode. In the Microsoft x64
  // convention every argument, fixed or variadic, has its own 8-byte slot, so the variadic
  // arguments start in the slot after it whatever its type.
  __builtin_ms_va_list args;
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
  __builtin_ms_va_start(args, OpCode);
#pragma clang diagnostic pop
  EFI_STATUS status = EFI_SUCCESS;
  switch (OpCode) {
  case EFI_BOOT_SCRIPT_IO_WRITE_OPCODE:
  case EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE: {
    // (Width, Address, Count, Buffer): only single-unit writes are recorded here.
    entry.width = __builtin_va_arg(args, UINT32);
    entry.address = __builtin_va_arg(args, UINT64);
    const UINTN count = __builtin_va_arg(args, UINTN);
    const void* buffer = __builtin_va_arg(args, void*);
    if (count != 1 || !ReadUnit(buffer, entry.width, entry.data)) {
      status = EFI_INVALID_PARAMETER;
    }
    break;
  }
  case EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE:
  case EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE:
  case EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE: {
    // (Width, Address, Data, DataMask): at replay the location becomes
    // (old AND DataMask) OR Data.
    entry.width = __builtin_va_arg(args, UINT32);
    entry.address = __builtin_va_arg(args, UINT64);
    const void* data = __builtin_va_arg(args, void*);
    const void* mask = __builtin_va_arg(args, void*);
    uint64_t or_data = 0;
    uint64_t and_mask = 0;
    if (!ReadUnit(data, entry.width, or_data) || !ReadUnit(mask, entry.width, and_mask)) {
      status = EFI_INVALID_PARAMETER;
      break;
    }
    entry.data = or_data;
    entry.mask = and_mask;
    break;
  }
  default:
    status = EFI_UNSUPPORTED;
    break;
  }
  __builtin_ms_va_end(args);

  if (!EFI_ERROR(status)) {
    core.RecordBootScript(entry);
  }
  core.TraceService(FaultKnob::kBootScriptWrite,
                    fmt::format("(table {}, opcode {}, width {}, 0x{:X}, data 0x{:X}, mask "
                                "0x{:X}) = {}",
                                entry.table, entry.opcode, entry.width, entry.address, entry.data,
                                entry.mask, StatusName(status)));
  return status;
}

} // namespace

void FirmwareCore::BuildBootScriptSave() {
  boot_script_save_ = arena_.New<EFI_BOOT_SCRIPT_SAVE_PROTOCOL>();
  Export<BootScriptWrite>(&boot_script_save_->Write, "Write");
  UNSUPPORTED(boot_script_save_, CloseTable);
}

} // namespace sim
