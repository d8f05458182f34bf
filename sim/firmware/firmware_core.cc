#include "sim/firmware/firmware_core.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "pecoff/pe_image.h"
#include "pi/firmware_volume.h"
#include "sim/base/names.h"
#include "sim/cpu/host_image.h"
#include "sim/cpu/real_image.h"

namespace sim {
namespace {

// Handles are small arena objects, so an EFI_HANDLE is a stable address a module may keep.
struct HandleObject {
  uint64_t signature;
};
constexpr uint64_t kHandleSignature = 0x454C444E4148; // "HANDLE"

constexpr size_t kHobListSize = 64 * 1024;

} // namespace

namespace {
FirmwareCore* g_current_core = nullptr;
} // namespace

FirmwareCore& CurrentCore() {
  if (g_current_core == nullptr) {
    throw std::logic_error("no simulated board is running");
  }
  return *g_current_core;
}

FirmwareCore::FirmwareCore(Arena& arena, Trace& trace, VirtualClock& clock, Hardware& hw)
    : arena_(arena), trace_(trace), clock_(clock), hw_(hw), host_ports_(hw.ports) {
  g_current_core = this;
  BuildTables();
  BuildPei();
}

FirmwareCore::~FirmwareCore() {
  watching_ = false;
  if (g_current_core == this) {
    g_current_core = nullptr;
  }
}

std::string CallOut::What() const {
  switch (kind) {
  case CallOutKind::kBootService:
    return "boot service " + target_name + " outside SMRAM";
  case CallOutKind::kCall:
    return target_name + " outside SMRAM";
  case CallOutKind::kFetch:
    return "instruction fetch at " + target_name + " outside SMRAM";
  case CallOutKind::kData:
    return target_name + " outside SMRAM and the device ranges";
  }
  return target_name;
}

// ---------------------------------------------------------------------------------------------
// Handle database

EFI_HANDLE FirmwareCore::NewHandle() {
  auto* h = arena_.New<HandleObject>();
  h->signature = kHandleSignature;
  handles_.push_back(h);
  return h;
}

bool FirmwareCore::IsHandle(EFI_HANDLE handle) const {
  return std::find(handles_.begin(), handles_.end(), handle) != handles_.end();
}

EFI_STATUS FirmwareCore::Install(EFI_HANDLE* handle, const EFI_GUID& guid, void* interface,
                                 const std::string& installer) {
  if (handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (*handle == nullptr) {
    *handle = NewHandle();
  } else if (!IsHandle(*handle)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Has(*handle, guid)) {
    return EFI_INVALID_PARAMETER;
  }
  protocols_.push_back(InstalledProtocol{guid, interface, *handle, installer});
  return EFI_SUCCESS;
}

bool FirmwareCore::Uninstall(const EFI_GUID& guid) {
  const auto before = protocols_.size();
  std::erase_if(protocols_, [&](const InstalledProtocol& p) { return GuidEquals(p.guid, guid); });
  return protocols_.size() != before;
}

void* FirmwareCore::Find(const EFI_GUID& guid) const {
  for (const auto& p : protocols_) {
    if (GuidEquals(p.guid, guid)) {
      return p.interface;
    }
  }
  return nullptr;
}

void* FirmwareCore::FindOn(EFI_HANDLE handle, const EFI_GUID& guid) const {
  for (const auto& p : protocols_) {
    if (p.handle == handle && GuidEquals(p.guid, guid)) {
      return p.interface;
    }
  }
  return nullptr;
}

bool FirmwareCore::Has(EFI_HANDLE handle, const EFI_GUID& guid) const {
  return std::any_of(protocols_.begin(), protocols_.end(), [&](const InstalledProtocol& p) {
    return p.handle == handle && GuidEquals(p.guid, guid);
  });
}

// ---------------------------------------------------------------------------------------------
// Images

bool FirmwareCore::ImageExists(const std::string& name) const {
  if (backend_ == Backend::kReal) {
    return std::filesystem::exists(firmware_dir_ + "/X64/" + name + ".efi") ||
           volume_files_.count(name) != 0;
  }
  return std::filesystem::exists(image_dir_ + "/" + name + ".so");
}

void FirmwareCore::UseRealImages(const std::string& firmware_dir, uint64_t flash_base) {
  if (!images_.empty()) {
    throw std::logic_error("the back-end is chosen before any module runs");
  }
  if (cpu_) {
    return;
  }
  const std::string volume_path = firmware_dir + "/platform-modules.fv";
  // A volume that is not there leaves the real images missing; one that is there must be a
  // regular file (a directory or a FIFO would be read wrongly or forever), fit the flash from
  // its base up to 4 GiB, and read as a volume to its end.
  struct stat st {};
  if (stat(volume_path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      throw RealImageError("cannot read the firmware volume " + volume_path);
    }
    throw FirmwareVolumeError(
        fmt::format("cannot read the firmware volume {}: {}", volume_path, std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    throw FirmwareVolumeError(
        fmt::format("cannot read the firmware volume {}: {}", volume_path,
                    S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file"));
  }
  const uint64_t flash_bytes = (uint64_t{1} << 32) - flash_base;
  if (static_cast<uint64_t>(st.st_size) > flash_bytes) {
    throw FirmwareVolumeError(
        fmt::format("cannot read the firmware volume {}: it is {} bytes long, more than the {} "
                    "bytes a volume in flash may have",
                    volume_path, st.st_size, flash_bytes));
  }
  std::optional<std::vector<uint8_t>> volume = pecoff::ReadFile(volume_path);
  if (!volume || volume->empty()) {
    throw RealImageError("cannot read the firmware volume " + volume_path);
  }
  pi::VolumeReadResult read = pi::ReadVolume(*volume);
  if (!read.error.empty()) {
    throw FirmwareVolumeError(
        fmt::format("the firmware volume {} is damaged: {}", volume_path, read.error));
  }
  cpu_ = std::make_unique<Cpu>(trace_, hw_.ports, hw_.mmio);
  cpu_->MapFlash(flash_base, *volume);
  volume_ = std::move(*volume);
  for (const pi::VolumeFile& file : read.volume.files) {
    volume_files_.insert(file.userInterface);
  }
  flash_base_ = flash_base;
  firmware_dir_ = firmware_dir;
  backend_ = Backend::kReal;
  for (size_t i = 0; i < exports_.size(); ++i) {
    exports_[i].thunk = Patch(exports_[i]);
    export_by_thunk_.emplace(exports_[i].thunk, i);
  }
  cpu_->on_smm_event = [this](const Cpu::SmmEvent& event) { OnSmmEvent(event); };
  cpu_->SetSmm(in_smm_, watching_);
}

void FirmwareCore::AddExport(const ExportedSlot& slot) {
  exports_.push_back(slot);
  if (slot.mode == CpuMode::kX64) {
    export_by_service_.emplace(slot.service, exports_.size() - 1);
  }
  if (cpu_) {
    exports_.back().thunk = Patch(slot);
    export_by_thunk_.emplace(exports_.back().thunk, exports_.size() - 1);
  }
}

uint64_t FirmwareCore::Patch(const ExportedSlot& slot) {
  const uint64_t thunk = cpu_->AddThunk(slot.mode, slot.invoke, slot.service, slot.name);
  if (slot.mode == CpuMode::kX64) {
    std::memcpy(slot.slot, &thunk, sizeof(thunk));
  } else {
    const auto address = static_cast<uint32_t>(thunk);
    std::memcpy(slot.slot, &address, sizeof(address));
  }
  return thunk;
}

// ---------------------------------------------------------------------------------------------
// SMRAM and call-outs

bool FirmwareCore::InSmram(uint64_t address, uint64_t size) const {
  if (Arena::InSmram(address, size)) {
    return true;
  }
  if (backend_ != Backend::kHost) {
    return false;
  }
  for (const auto& image : images_) {
    const uint64_t base = image->image->Base();
    if (image->smram && address >= base && address - base < image->image->Size() &&
        size <= image->image->Size() - (address - base)) {
      return true;
    }
  }
  return false;
}

void* FirmwareCore::MoveToSmram(const void* interface, size_t size) {
  void* moved = arena_.AllocateSmram(size, 16);
  std::memcpy(moved, interface, size);
  const auto* from = static_cast<const uint8_t*>(interface);
  for (ExportedSlot& e : exports_) {
    const auto* slot = static_cast<const uint8_t*>(e.slot);
    if (slot >= from && slot < from + size) {
      e.slot = static_cast<uint8_t*>(moved) + (slot - from);
    }
  }
  return moved;
}

void FirmwareCore::MoveSmmBaseToSmram() {
  smm_base_ = static_cast<EFI_SMM_BASE_PROTOCOL*>(MoveToSmram(smm_base_, sizeof(*smm_base_)));
}

void FirmwareCore::MoveBootScriptSaveToSmram() {
  boot_script_ =
      static_cast<EFI_BOOT_SCRIPT_SAVE_PROTOCOL*>(MoveToSmram(boot_script_, sizeof(*boot_script_)));
}

void FirmwareCore::SetSmm(bool in_smm) {
  in_smm_ = in_smm;
  const bool watch = in_smm && (smi_depth_ > 0 || entry_call_outs_);
  if (watch && !watching_) {
    call_out_sites_.clear();
  }
  watching_ = watch;
  smm_caller_ = 0;
  if (cpu_) {
    cpu_->SetSmm(in_smm, watch);
  }
}

const LoadedImage* FirmwareCore::ImageAt(uint64_t address) const {
  for (auto it = images_.rbegin(); it != images_.rend(); ++it) {
    const uint64_t base = (*it)->image->Base();
    if (address >= base && address - base < (*it)->image->Size()) {
      return it->get();
    }
  }
  return nullptr;
}

std::string FirmwareCore::ServiceTarget(const ExportedSlot& e) const {
  const auto slot = reinterpret_cast<uint64_t>(e.slot);
  const auto within = [slot](const void* table, size_t size) {
    const auto base = reinterpret_cast<uint64_t>(table);
    return slot >= base && slot - base < size;
  };
  if (within(boot_services_, sizeof(*boot_services_))) {
    return std::string("EFI_BOOT_SERVICES.") + e.name;
  }
  if (within(runtime_services_, sizeof(*runtime_services_))) {
    return std::string("EFI_RUNTIME_SERVICES.") + e.name;
  }
  // A protocol's function: the installed interface the slot lies in, nearest below it.
  const InstalledProtocol* owner = nullptr;
  for (const InstalledProtocol& p : protocols_) {
    const auto base = reinterpret_cast<uint64_t>(p.interface);
    if (p.interface != nullptr && slot >= base && slot - base < 0x100 &&
        (owner == nullptr || base > reinterpret_cast<uint64_t>(owner->interface))) {
      owner = &p;
    }
  }
  if (owner == nullptr) {
    return e.name;
  }
  const std::string_view name = e.name;
  const size_t dot = name.rfind('.');
  return GuidName(owner->guid) + "." +
         std::string(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

void FirmwareCore::CheckService(const ExportedSlot& e, uint64_t caller) {
  smm_caller_ = caller;
  const auto slot = reinterpret_cast<uint64_t>(e.slot);
  if (InSmram(slot, sizeof(void*))) {
    return;
  }
  const auto bs = reinterpret_cast<uint64_t>(boot_services_);
  const bool boot_service = slot >= bs && slot - bs < sizeof(*boot_services_);
  ReportCallOut(boot_service ? CallOutKind::kBootService : CallOutKind::kCall, caller, 0,
                ServiceTarget(e));
}

void FirmwareCore::ServiceCalled(const void* service, uint64_t return_address) {
  // The caller is kept as an address and named only when a call-out is reported: most calls in
  // an SMI are the SMM table's own (port and memory I/O), which never leave SMRAM.
  smm_caller_ = return_address;
  const auto it = export_by_service_.find(service);
  if (it == export_by_service_.end() ||
      InSmram(reinterpret_cast<uint64_t>(exports_[it->second].slot), sizeof(void*))) {
    return;
  }
  // Only a module's own calls: the simulator calling its services in an SMI is the SMM core.
  if (ImageAt(return_address) == nullptr) {
    smm_caller_ = 0;
    return;
  }
  CheckService(exports_[it->second], return_address);
}

void FirmwareCore::CheckHostCall(uint64_t function) {
  if (InSmram(function)) {
    return;
  }
  const LoadedImage* image = ImageAt(function);
  ReportCallOut(CallOutKind::kFetch, 0, 0,
                image != nullptr
                    ? fmt::format("{}+0x{:X}", image->Label(), function - image->image->Base())
                    : fmt::format("0x{:X}", function));
}

void FirmwareCore::CheckSmmMemory(uint64_t address, uint64_t size, bool write) {
  if (InSmram(address, size) || hw_.mmio.Holds(address, size)) {
    return;
  }
  // A module's access, or the SMM core's own (the simulator's call of the service).
  const uint64_t caller = smm_caller_ != 0 && ImageAt(smm_caller_) != nullptr ? smm_caller_ : 0;
  ReportCallOut(
      CallOutKind::kData, caller, address,
      fmt::format("memory {} at 0x{:X} ({} bytes)", write ? "write" : "read", address, size));
}

void FirmwareCore::OnSmmEvent(const Cpu::SmmEvent& event) {
  switch (event.kind) {
  case Cpu::SmmEvent::Kind::kThunk:
    if (const auto it = export_by_thunk_.find(event.address); it != export_by_thunk_.end()) {
      CheckService(exports_[it->second], event.pc);
    }
    return;
  case Cpu::SmmEvent::Kind::kFetch:
    ReportCallOut(CallOutKind::kFetch, event.pc, event.address, cpu_->Describe(event.address));
    return;
  case Cpu::SmmEvent::Kind::kRead:
  case Cpu::SmmEvent::Kind::kWrite:
    ReportCallOut(CallOutKind::kData, event.pc, event.address,
                  fmt::format("memory {} at 0x{:X} ({} bytes)",
                              event.kind == Cpu::SmmEvent::Kind::kRead ? "read" : "write",
                              event.address, event.size));
    return;
  }
}

void FirmwareCore::ReportCallOut(CallOutKind kind, uint64_t caller, uint64_t target,
                                 std::string target_name) {
  if (!call_out_sites_.emplace(kind, caller, target, target_name).second) {
    return;
  }
  CallOut c;
  c.time_ns = clock_.Now();
  c.kind = kind;
  c.target = target;
  c.target_name = std::move(target_name);
  c.in_entry = smi_depth_ == 0;
  const LoadedImage* image = caller != 0 ? ImageAt(caller) : nullptr;
  c.caller = image != nullptr ? image->Label() : "SMM core";
  if (backend_ == Backend::kReal && caller != 0) {
    c.caller_pc = caller;
    c.caller_at = cpu_->Describe(caller);
    if (image == nullptr && c.caller_at.find('+') != std::string::npos) {
      c.caller = c.caller_at.substr(0, c.caller_at.rfind('+')); // code the CPU knows by name
    }
  }
  TraceEvent event;
  event.kind = TraceKind::kNote;
  event.pc = c.caller_pc;
  event.instruction = c.caller_pc != 0 ? cpu_->Instruction(CpuMode::kX64, c.caller_pc) : nullptr;
  if (image != nullptr) {
    event.image = image->Label();
  }
  trace_.RecordText(event, "call-out", fmt::format("from {}: {}", c.caller, c.What()));
  call_outs_.push_back(std::move(c));
}

CallOutcome FirmwareCore::CallReal(CpuMode mode, uint64_t function,
                                   const std::vector<uint64_t>& args) {
  return cpu_->Call(mode, function, args);
}

EFI_DEVICE_PATH_PROTOCOL* FirmwareCore::MakeFilePath(const std::string& name) {
  // A media file-path node with the image file's name, then the end node.
  const std::u16string file = Utf8ToWide(name + ".efi");
  const size_t node_size = 4 + (file.size() + 1) * 2;
  auto* bytes = static_cast<uint8_t*>(arena_.Allocate(node_size + 4, 8));
  bytes[0] = MEDIA_DEVICE_PATH;
  bytes[1] = MEDIA_FILEPATH_DP;
  bytes[2] = static_cast<uint8_t>(node_size & 0xFF);
  bytes[3] = static_cast<uint8_t>(node_size >> 8);
  std::memcpy(bytes + 4, file.data(), file.size() * 2);
  uint8_t* end = bytes + node_size;
  end[0] = END_DEVICE_PATH_TYPE;
  end[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  end[2] = 4;
  end[3] = 0;
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes);
}

LoadedImage& FirmwareCore::LoadFresh(const std::string& name, ImageKind kind, bool smram) {
  auto image = std::make_unique<LoadedImage>();
  image->name = name;
  image->kind = kind;
  image->smram = smram;
  image->label = smram ? name + " (SMRAM)" : name;
  if (backend_ == Backend::kHost) {
    image->image = std::make_unique<HostImage>(image_dir_ + "/" + name + ".so");
  } else if (kind == ImageKind::kPeim) {
    // Executes in place from flash: nothing is loaded, and every run finds the same bytes.
    auto real = std::make_unique<RealImage>(RealImage::FindInVolume(
        volume_, flash_base_, name, firmware_dir_ + "/platform-modules.fv"));
    if (flash_code_.insert(name).second) {
      cpu_->AddCode(CpuMode::kIa32, real->Base(), real->Size(), name, real->Code());
    }
    image->image = std::move(real);
  } else {
    auto real = std::make_unique<RealImage>(
        RealImage::LoadPe(arena_, firmware_dir_ + "/X64/" + name + ".efi", smram));
    cpu_->AddCode(CpuMode::kX64, real->Base(), real->Size(), image->Label(), real->Code());
    image->image = std::move(real);
  }
  if (kind != ImageKind::kPeim) {
    image->handle = NewHandle();
    image->file_path = MakeFilePath(name);
    auto* li = arena_.New<EFI_LOADED_IMAGE_PROTOCOL>();
    li->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    li->SystemTable = system_table_;
    li->FilePath = image->file_path;
    li->ImageBase = reinterpret_cast<void*>(image->image->Base());
    li->ImageSize = image->image->Size();
    li->ImageCodeType = smram ? 6 : (kind == ImageKind::kSmmDriver ? 5 : 3);
    li->ImageDataType = smram ? 6 : (kind == ImageKind::kSmmDriver ? 6 : 4);
    image->loaded_image = li;
    Install(&image->handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, li, "core");
    Install(&image->handle, EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, image->file_path, "core");
  }
  Note("load image", image->Label());
  images_.push_back(std::move(image));
  return *images_.back();
}

EFI_STATUS FirmwareCore::RunEntry(LoadedImage& image) {
  const bool was_in_smm = in_smm_;
  SetSmm(image.smram);
  running_.push_back(&image);
  image.entry_start_ns = clock_.Now();
  image.entry_first_event = trace_.Size();
  Note("entry", image.Label());
  EFI_STATUS status;
  CallOutcome outcome;
  if (backend_ == Backend::kReal) {
    if (image.kind == ImageKind::kPeim) {
      const auto* real = static_cast<const RealImage*>(image.image.get());
      outcome =
          CallReal(CpuMode::kIa32, real->Entry(), {real->FileHandle(), pei_services_ia32_cell_});
      status = WidenStatus(static_cast<EfiStatusIa32>(outcome.value));
    } else {
      outcome = CallReal(
          CpuMode::kX64, image.image->Entry(),
          {reinterpret_cast<uint64_t>(image.handle), reinterpret_cast<uint64_t>(system_table_)});
      status = outcome.value;
    }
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
  running_.pop_back();
  SetSmm(was_in_smm);
  return status;
}

LoadedImage& FirmwareCore::DispatchDriver(const std::string& name, ImageKind kind) {
  LoadedImage& image = LoadFresh(name, kind, false);
  RunEntry(image);
  return image;
}

LoadedImage& FirmwareCore::DispatchPeim(const std::string& name) {
  LoadedImage& image = LoadFresh(name, ImageKind::kPeim, false);
  RunEntry(image);
  return image;
}

LoadedImage* FirmwareCore::FindImage(const std::string& name, bool smram) const {
  for (auto it = images_.rbegin(); it != images_.rend(); ++it) {
    if ((*it)->name == name && (*it)->smram == smram) {
      return it->get();
    }
  }
  return nullptr;
}

void FirmwareCore::Smi(const std::string& what, const std::function<void()>& fn) {
  struct Resume {
    FirmwareCore& core;
    bool was_in_smm;
    ~Resume() {
      --core.smi_depth_;
      core.SetSmm(was_in_smm);
    }
  } resume{*this, in_smm_};
  ++smi_depth_;
  SetSmm(true);
  Note("SMI", what);
  fn();
  Note("RSM", what);
}

// ---------------------------------------------------------------------------------------------
// PEI: PPI database and HOB list

EFI_STATUS FirmwareCore::InstallPpiList(const std::vector<PpiListEntry>& list, bool ia32,
                                        const std::string& installer) {
  // The whole list is validated before any of it is installed. The reader of the caller's
  // layout stops at the entry that ends the list, or at one it could not read.
  if (list.empty() || (list.back().flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  for (const PpiListEntry& d : list) {
    if ((d.flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || d.guid == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  }
  for (const PpiListEntry& d : list) {
    InstalledPpi ppi;
    if (ia32) {
      ppi.descriptor_ia32 = static_cast<uint32_t>(d.address);
    } else {
      ppi.descriptor = reinterpret_cast<const EFI_PEI_PPI_DESCRIPTOR*>(d.address);
    }
    ppi.guid = *d.guid;
    ppi.ppi = d.ppi;
    ppi.installer = installer;
    ppis_.push_back(ppi);
  }
  return EFI_SUCCESS;
}

void FirmwareCore::InstallBoardPpi(const EFI_GUID& guid, void* ppi) {
  // The descriptor and its GUID live in the arena with the PPI, as a PEIM's would in flash; one
  // descriptor per width, so that a PEI module of either finds its own layout.
  auto* name = arena_.New<EFI_GUID>();
  *name = guid;
  auto* descriptor = arena_.New<EFI_PEI_PPI_DESCRIPTOR>();
  descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  descriptor->Guid = name;
  descriptor->Ppi = ppi;
  auto* narrow = arena_.New<PpiDescriptorIa32>();
  narrow->Flags = static_cast<uint32_t>(descriptor->Flags);
  narrow->Guid = static_cast<uint32_t>(reinterpret_cast<uint64_t>(name));
  narrow->Ppi = static_cast<uint32_t>(reinterpret_cast<uint64_t>(ppi));
  InstalledPpi installed;
  installed.descriptor = descriptor;
  installed.descriptor_ia32 = static_cast<uint32_t>(reinterpret_cast<uint64_t>(narrow));
  installed.guid = guid;
  installed.ppi = ppi;
  installed.installer = "board";
  ppis_.push_back(installed);
}

void* FirmwareCore::FindPpi(const EFI_GUID& guid, unsigned instance) const {
  for (const auto& p : ppis_) {
    if (GuidEquals(p.guid, guid) && instance-- == 0) {
      return p.ppi;
    }
  }
  return nullptr;
}

bool FirmwareCore::UninstallPpi(const EFI_GUID& guid) {
  const auto before = ppis_.size();
  std::erase_if(ppis_, [&](const InstalledPpi& p) { return GuidEquals(p.guid, guid); });
  return ppis_.size() != before;
}

void FirmwareCore::BuildPei() {
  hob_list_ = static_cast<uint8_t*>(arena_.Allocate(kHobListSize, 8));
  hob_limit_ = hob_list_ + kHobListSize;
  EFI_HOB_HANDOFF_INFO_TABLE phit{};
  phit.Header.HobType = EFI_HOB_TYPE_HANDOFF;
  phit.Header.HobLength = sizeof(phit);
  phit.Version = 9;
  phit.EfiMemoryBottom = reinterpret_cast<uint64_t>(hob_list_);
  phit.EfiMemoryTop = reinterpret_cast<uint64_t>(hob_limit_);
  hob_end_ = hob_list_ + sizeof(phit);
  EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  std::memcpy(hob_end_, &end, sizeof(end));
  phit.EfiEndOfHobList = reinterpret_cast<uint64_t>(hob_end_);
  phit.EfiFreeMemoryBottom = reinterpret_cast<uint64_t>(hob_end_ + sizeof(end));
  phit.EfiFreeMemoryTop = phit.EfiMemoryTop;
  std::memcpy(hob_list_, &phit, sizeof(phit));
}

EFI_STATUS FirmwareCore::CreateHob(uint16_t type, uint16_t length, void** hob) {
  if (hob == nullptr || length < sizeof(EFI_HOB_GENERIC_HEADER)) {
    return EFI_INVALID_PARAMETER;
  }
  if (hob_end_ + length + sizeof(EFI_HOB_GENERIC_HEADER) > hob_limit_) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The new HOB takes the end HOB's place; the end HOB moves behind it. A HOB is exactly the
  // length asked for, so the next one starts at the byte after it.
  uint8_t* created = hob_end_;
  std::memset(created, 0, length);
  EFI_HOB_GENERIC_HEADER header{type, length, 0};
  std::memcpy(created, &header, sizeof(header));
  hob_end_ = created + length;
  EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  std::memcpy(hob_end_, &end, sizeof(end));
  EFI_HOB_HANDOFF_INFO_TABLE phit;
  std::memcpy(&phit, hob_list_, sizeof(phit));
  phit.EfiEndOfHobList = reinterpret_cast<uint64_t>(hob_end_);
  phit.EfiFreeMemoryBottom = reinterpret_cast<uint64_t>(hob_end_ + sizeof(end));
  std::memcpy(hob_list_, &phit, sizeof(phit));
  *hob = created;
  return EFI_SUCCESS;
}

std::vector<FirmwareCore::HobRef> FirmwareCore::Hobs() const {
  std::vector<HobRef> hobs;
  // The list lies in memory a module may write: a length that leads past the list's space ends
  // the walk there.
  const uint8_t* p = hob_list_;
  while (p != nullptr && hob_limit_ - p >= static_cast<ptrdiff_t>(sizeof(EFI_HOB_GENERIC_HEADER))) {
    EFI_HOB_GENERIC_HEADER header;
    std::memcpy(&header, p, sizeof(header));
    if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header.HobLength == 0 ||
        header.HobLength > hob_limit_ - p) {
      break;
    }
    if (header.HobType != EFI_HOB_TYPE_HANDOFF) {
      hobs.push_back(HobRef{p, header.HobType, header.HobLength});
    }
    p += header.HobLength;
  }
  return hobs;
}

// ---------------------------------------------------------------------------------------------
// Faults and tracing

void FirmwareCore::FailService(const std::string& service, EFI_STATUS status, unsigned skip,
                               int times) {
  if (!fault_knobs_.contains(service)) {
    throw std::invalid_argument(fmt::format("no service fault knob named \"{}\"; the knobs: {}",
                                            service, fmt::join(fault_knobs_, ", ")));
  }
  faults_[service] = ServiceFault{status, skip, times, 0};
}

std::optional<EFI_STATUS> FirmwareCore::InjectedFault(const std::string& service) {
  auto it = faults_.find(service);
  if (it == faults_.end()) {
    return std::nullopt;
  }
  ServiceFault& f = it->second;
  const unsigned call = f.calls++;
  if (call < f.skip) {
    return std::nullopt;
  }
  if (f.times >= 0 && call - f.skip >= static_cast<unsigned>(f.times)) {
    return std::nullopt;
  }
  return f.status;
}

std::optional<EFI_STATUS> FirmwareCore::Faulted(const std::string& service,
                                                const std::string& args) {
  if (!fault_knobs_.contains(service)) {
    throw std::logic_error(fmt::format("{} consults a fault knob nobody declared", service));
  }
  std::optional<EFI_STATUS> fault = InjectedFault(service);
  if (fault) {
    TraceService(service,
                 (args.empty() ? "" : args + " ") + "= " + StatusName(*fault) + " (fault)");
  }
  return fault;
}

void FirmwareCore::TraceService(std::string_view service, std::string_view detail) {
  trace_.RecordText(TraceKind::kService, service, detail);
}

void FirmwareCore::Note(const std::string& what, const std::string& detail) {
  trace_.RecordText(TraceKind::kNote, what, detail);
}

} // namespace sim
