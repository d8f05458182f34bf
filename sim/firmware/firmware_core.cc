/*
 * Assembles the simulated firmware and runs module entry points on it. The constructor registers
 * the core as the current one, builds the service tables and hands them to the monitor;
 * UseRealImages may then switch the back-end, before any image is loaded. DispatchDriver and
 * DispatchPeim load an image and pass it to RunEntry, which calls it by the convention of its kind
 * and back-end and records the result in the image.
 */
#include "sim/firmware/firmware_core.h"

#include <fmt/format.h>

#include <cstring>
#include <stdexcept>

#include "sim/base/names.h"
#include "sim/cpu/real_image.h"
#include "sim/firmware/service_table.h"

namespace sim {
namespace {

FirmwareCore* g_current_core = nullptr;

} // namespace

FirmwareCore& CurrentCore() {
  if (g_current_core == nullptr) {
    throw std::logic_error("no simulated board is running");
  }
  return *g_current_core;
}

// The system table copies the boot and runtime table pointers, so it is built after those two, and
// the monitor receives them once they exist.
FirmwareCore::FirmwareCore(Arena& arena, Trace& trace, VirtualClock& clock, Hardware& hw)
    : arena_(arena), trace_(trace), clock_(clock), hw_(hw), host_ports_(hw.ports), handles_(arena),
      loader_(arena, trace, hw, handles_), monitor_(trace, clock, hw, handles_, loader_, slots_),
      pei_(arena), faults_(trace) {
  g_current_core = this;
  BuildBootServices();
  BuildRuntimeServices();
  BuildSystemTable();
  BuildSmmServices();
  BuildBootScriptSave();
  BuildPeiServices();
  monitor_.SetServiceTables(boot_services_, runtime_services_);
  pei_.LayOutHobList();
}

FirmwareCore::~FirmwareCore() {
  // A newer core may have taken over the pointer; destroying the older one must not clear it.
  if (g_current_core == this) {
    g_current_core = nullptr;
  }
}

void FirmwareCore::BuildSystemTable() {
  system_table_ =
      NewServiceTable<EFI_SYSTEM_TABLE>(arena_, EFI_SYSTEM_TABLE_SIGNATURE, kEfiTableRevision);
  auto* vendor = static_cast<CHAR16*>(arena_.Allocate(sizeof(kFirmwareVendor), 2));
  std::memcpy(vendor, kFirmwareVendor, sizeof(kFirmwareVendor));
  system_table_->FirmwareVendor = vendor;
  system_table_->FirmwareRevision = 1;
  system_table_->RuntimeServices = runtime_services_;
  system_table_->BootServices = boot_services_;
}

void FirmwareCore::UseRealImages(const std::string& firmware_dir, uint64_t flash_base) {
  if (!loader_.Images().empty()) {
    throw std::logic_error("the back-end is chosen before any module runs");
  }
  // A repeated call before any image is loaded keeps the first CPU and ignores the new arguments.
  if (loader_.cpu() != nullptr) {
    return;
  }
  Cpu& cpu = loader_.UseRealImages(firmware_dir, flash_base);
  slots_.UseCpu(cpu);
  monitor_.Attach(cpu);
}

void* FirmwareCore::MoveToSmram(const void* interface, size_t size) {
  void* moved = arena_.AllocateSmram(size, 16);
  std::memcpy(moved, interface, size);
  // The slots were registered by their address inside the old interface, so the slot list must
  // follow the move. Callers must switch to the returned pointer, as the two methods below do.
  slots_.Relocate(interface, size, moved);
  return moved;
}

void FirmwareCore::MoveSmmBaseToSmram() {
  smm_base_ = static_cast<EFI_SMM_BASE_PROTOCOL*>(MoveToSmram(smm_base_, sizeof(*smm_base_)));
}

void FirmwareCore::MoveBootScriptSaveToSmram() {
  boot_script_save_ = static_cast<EFI_BOOT_SCRIPT_SAVE_PROTOCOL*>(
      MoveToSmram(boot_script_save_, sizeof(*boot_script_save_)));
}

// Entries can nest, since an SMM driver's boot-time run loads its SMRAM copy through Register. The
// previous SMM state is therefore saved here and restored at the end, rather than simply switched
// off.
EFI_STATUS FirmwareCore::RunEntry(LoadedImage& image) {
  const bool was_in_smm = monitor_.InSmm();
  monitor_.SetSmm(image.smram);
  loader_.EnterImage(image);
  image.entry_start_ns = clock_.Now();
  // Taken before the entry note, as entry_last_event is taken after the closing note, so both
  // notes fall within the recorded range.
  image.entry_first_event = trace_.Size();
  Note("entry", image.Label());
  EFI_STATUS status;
  CallOutcome outcome;
  if (backend() == Backend::kReal) {
    if (image.kind == ImageKind::kPeim) {
      const auto* real = static_cast<const RealImage*>(image.image.get());
      const std::vector<uint64_t> args = {real->FileHandle(), pei_services_ia32_cell_};
      outcome = cpu()->Call(CpuMode::kIa32, real->Entry(), args);
      // An IA32 status is 32 bits wide with its error flag in bit 31, while the 64-bit form has it
      // in bit 63, so the value is narrowed and then widened as a status.
      status = WidenStatus(static_cast<EfiStatusIa32>(outcome.value));
    } else {
      const std::vector<uint64_t> args = {reinterpret_cast<uint64_t>(image.handle),
                                          reinterpret_cast<uint64_t>(system_table_)};
      outcome = cpu()->Call(CpuMode::kX64, image.image->Entry(), args);
      status = outcome.value;
    }
    // A call that did not return has no status to offer, so whatever was read from the outcome is
    // replaced.
    if (!outcome.Returned()) {
      status = EFI_ABORTED;
      Note("entry stopped", image.Label() + ": " + outcome.Describe());
    }
  } else if (image.kind == ImageKind::kPeim) {
    using PeimEntry = EFI_STATUS(EFIAPI*)(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES**);
    status = reinterpret_cast<PeimEntry>(image.image->Entry())(nullptr, pei_services_cell_);
  } else {
    using DriverEntry = EFI_STATUS(EFIAPI*)(EFI_HANDLE, EFI_SYSTEM_TABLE*);
    status = reinterpret_cast<DriverEntry>(image.image->Entry())(image.handle, system_table_);
  }
  image.entry_ran = true;
  image.entry_status = status;
  image.entry_outcome = outcome;
  image.entry_end_ns = clock_.Now();
  Note("entry returned", fmt::format("{} {}", image.Label(), StatusName(status)));
  image.entry_last_event = trace_.Size();
  loader_.LeaveImage();
  monitor_.SetSmm(was_in_smm);
  return status;
}

// The entry's status is not returned or checked here; a caller finds it in the image's
// entry_status.
LoadedImage& FirmwareCore::DispatchDriver(const std::string& name, ImageKind kind) {
  LoadedImage& image = loader_.Load(name, kind, false, system_table_);
  RunEntry(image);
  return image;
}

LoadedImage& FirmwareCore::DispatchPeim(const std::string& name) {
  LoadedImage& image = loader_.Load(name, ImageKind::kPeim, false, system_table_);
  RunEntry(image);
  return image;
}

void FirmwareCore::TraceService(std::string_view service, std::string_view detail) {
  trace_.RecordText(TraceKind::kService, service, detail);
}

void FirmwareCore::Note(const std::string& what, const std::string& detail) {
  trace_.RecordText(TraceKind::kNote, what, detail);
}

} // namespace sim
