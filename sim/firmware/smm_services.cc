// The Framework SMM base protocol (loading a driver's SMRAM copy, InSmm, the SMM system table)
// and the SMM CPU I/O of the SMM system table: the processor's port and memory accesses made
// from SMM.
#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "sim/base/names.h"
#include "sim/firmware/firmware_core.h"
#include "sim/firmware/guest_memory.h"
#include "sim/firmware/service_table.h"

namespace sim {

struct SmmServiceCalls {
  static EFI_STATUS EFIAPI Register(EFI_SMM_BASE_PROTOCOL* /*This*/,
                                    EFI_DEVICE_PATH_PROTOCOL* FilePath, void* SourceBuffer,
                                    UINTN SourceSize, EFI_HANDLE* ImageHandle,
                                    BOOLEAN LegacyIA32Binary) {
    FirmwareCore& core = CurrentCore();
    if (auto fault = core.Faulted(FaultKnob::kRegister, {})) {
      return *fault;
    }
    // Only loading from a file is modelled: find the image whose file path this is.
    const LoadedImage* source = nullptr;
    if (FilePath != nullptr) {
      for (const auto& image : core.Images()) {
        if (image->file_path != nullptr && GuestDevicePathEquals(image->file_path, FilePath)) {
          source = image.get();
          break;
        }
      }
    }
    if (source == nullptr || SourceBuffer != nullptr || SourceSize != 0 || LegacyIA32Binary ||
        !WritableBytes(ImageHandle, sizeof(EFI_HANDLE))) {
      const EFI_STATUS status = source == nullptr ? EFI_NOT_FOUND : EFI_UNSUPPORTED;
      core.TraceService(FaultKnob::kRegister, "= " + StatusName(status));
      return status;
    }
    core.TraceService(FaultKnob::kRegister, fmt::format("({}) loads it into SMRAM", source->name));
    LoadedImage& copy = core.loader_.Load(source->name, source->kind, true, core.system_table_);
    WriteGuest(ImageHandle, copy.handle);
    core.RunEntry(copy);
    return EFI_SUCCESS;
  }

  // Whether the caller's device path, node by node up to its end node, is `ours`. Each node of
  // the caller's is read only once its header and then its whole length are known to be readable.
  static bool GuestDevicePathEquals(const EFI_DEVICE_PATH_PROTOCOL* ours, const void* theirs) {
    static constexpr unsigned kNodeHeader = 4; // type, subtype, 16-bit length
    const auto* pa = reinterpret_cast<const uint8_t*>(ours);
    const auto* pb = static_cast<const uint8_t*>(theirs);
    for (;;) {
      const uint8_t* header = ReadableBytes(pb, kNodeHeader);
      if (header == nullptr) {
        return false;
      }
      const unsigned la = pa[2] | (pa[3] << 8);
      const unsigned lb = header[2] | (header[3] << 8);
      if (la != lb || la < kNodeHeader) {
        return false;
      }
      const uint8_t* node = ReadableBytes(pb, lb);
      if (node == nullptr || std::memcmp(pa, node, la) != 0) {
        return false;
      }
      if (pa[0] == END_DEVICE_PATH_TYPE && pa[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
        return true;
      }
      pa += la;
      pb += lb;
    }
  }

  static EFI_STATUS EFIAPI InSmm(EFI_SMM_BASE_PROTOCOL* /*This*/, BOOLEAN* InSmmOut) {
    FirmwareCore& core = CurrentCore();
    if (auto fault = core.Faulted(FaultKnob::kInSmm, {})) {
      return *fault;
    }
    if (!WritableBytes(InSmmOut, sizeof(BOOLEAN))) {
      core.TraceService(FaultKnob::kInSmm, "= EFI_INVALID_PARAMETER");
      return EFI_INVALID_PARAMETER;
    }
    WriteGuest<BOOLEAN>(InSmmOut, core.InSmm() ? TRUE : FALSE);
    core.TraceService(FaultKnob::kInSmm, core.InSmm() ? "= TRUE" : "= FALSE");
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetSmstLocation(EFI_SMM_BASE_PROTOCOL* /*This*/,
                                           EFI_SMM_SYSTEM_TABLE** Smst) {
    FirmwareCore& core = CurrentCore();
    if (auto fault = core.Faulted(FaultKnob::kGetSmstLocation, {})) {
      return *fault;
    }
    EFI_STATUS status;
    if (!WritableBytes(Smst, sizeof(EFI_SMM_SYSTEM_TABLE*))) {
      status = EFI_INVALID_PARAMETER;
    } else if (!core.InSmm()) {
      // The SMM system table is handed out only inside SMM.
      status = EFI_UNSUPPORTED;
    } else {
      WriteGuest(Smst, core.Smst());
      status = EFI_SUCCESS;
    }
    core.TraceService(FaultKnob::kGetSmstLocation, "= " + StatusName(status));
    return status;
  }

  // ---- SMM CPU I/O.

  static unsigned WidthBytes(EFI_SMM_IO_WIDTH Width) {
    switch (Width) {
    case SMM_IO_UINT8:
      return 1;
    case SMM_IO_UINT16:
      return 2;
    case SMM_IO_UINT32:
      return 4;
    case SMM_IO_UINT64:
      return 8;
    }
    return 0;
  }

  static EFI_STATUS SmmIoAccess(FaultKnob service, bool memory, bool write, EFI_SMM_IO_WIDTH Width,
                                UINT64 Address, UINTN Count, void* Buffer) {
    FirmwareCore& core = CurrentCore();
    if (auto fault = core.Faults().FaultedLazily(
            service, [Address] { return fmt::format("(0x{:X})", Address); })) {
      return *fault;
    }
    const unsigned bytes = WidthBytes(Width);
    // The buffer holds Count units: a count whose length does not fit the address space, or a
    // buffer the caller may not read (a write) or write (a read), is refused whole.
    const bool length_fits = bytes != 0 && Count <= std::numeric_limits<uint64_t>::max() / bytes;
    const uint64_t length = length_fits ? uint64_t{bytes} * Count : 0;
    const bool buffer_ok =
        length_fits && (Count == 0 || (write ? ReadableBytes(Buffer, length) != nullptr
                                             : WritableBytes(Buffer, length)));
    if (bytes == 0 || Buffer == nullptr || !buffer_ok ||
        (!memory && (bytes == 8 || Address > 0xFFFF))) {
      core.TraceService(service, fmt::format("(0x{:X}) = EFI_INVALID_PARAMETER", Address));
      return EFI_INVALID_PARAMETER;
    }
    if (memory && FirmwareCore::Watching()) {
      core.Monitor().CheckSmmMemory(Address, uint64_t{bytes} * Count, write);
    }
    // A write's units come from the simulator's view of them (flash has its own copy).
    auto* buffer =
        write ? const_cast<uint8_t*>(ReadableBytes(Buffer, length)) : static_cast<uint8_t*>(Buffer);
    for (UINTN i = 0; i < Count; ++i, buffer += bytes) {
      const uint64_t address = Address + (memory ? i * bytes : 0);
      uint64_t value = 0;
      if (write) {
        std::memcpy(&value, buffer, bytes);
        if (memory) {
          core.hw().mmio.Write(address, bytes, value, AccessPath::kSmmIo);
        } else {
          core.hw().ports.Write(static_cast<uint16_t>(address), bytes, static_cast<uint32_t>(value),
                                AccessPath::kSmmIo);
        }
      } else {
        value = memory ? core.hw().mmio.Read(address, bytes, AccessPath::kSmmIo)
                       : core.hw().ports.Read(static_cast<uint16_t>(address), bytes,
                                              AccessPath::kSmmIo);
        std::memcpy(buffer, &value, bytes);
      }
    }
    return EFI_SUCCESS;
  }

  // One slot per space and direction, each its own knob.
  template <FaultKnob Service, bool Memory, bool Write>
  static EFI_STATUS EFIAPI SmmIo(EFI_SMM_CPU_IO_INTERFACE*, EFI_SMM_IO_WIDTH Width, UINT64 Address,
                                 UINTN Count, void* Buffer) {
    return SmmIoAccess(Service, Memory, Write, Width, Address, Count, Buffer);
  }
};

void FirmwareCore::BuildSmmServices() {
  smm_base_ = arena_.New<EFI_SMM_BASE_PROTOCOL>();
  Export<SmmServiceCalls::Register>(&smm_base_->Register, "Register");
  UNSUPPORTED(smm_base_, UnRegister);
  UNSUPPORTED(smm_base_, Communicate);
  UNSUPPORTED(smm_base_, RegisterCallback);
  Export<SmmServiceCalls::InSmm>(&smm_base_->InSmm, "InSmm");
  UNSUPPORTED(smm_base_, SmmAllocatePool);
  UNSUPPORTED(smm_base_, SmmFreePool);
  Export<SmmServiceCalls::GetSmstLocation>(&smm_base_->GetSmstLocation, "GetSmstLocation");

  // The SMM system table, and everything it points at, lives in SMRAM.
  smst_ = NewServiceTable<EFI_SMM_SYSTEM_TABLE>(arena_, SMM_SMST_SIGNATURE, 0, /*smram=*/true);
  auto* smm_vendor = static_cast<CHAR16*>(arena_.AllocateSmram(sizeof(kFirmwareVendor), 2));
  std::memcpy(smm_vendor, kFirmwareVendor, sizeof(kFirmwareVendor));
  smst_->SmmFirmwareVendor = smm_vendor;
  UNSUPPORTED(smst_, SmmInstallConfigurationTable);
  using Calls = SmmServiceCalls;
  Export<Calls::SmmIo<FaultKnob::kSmmIoMemRead, true, false>>(&smst_->SmmIo.Mem.Read,
                                                              "SmmIo.Mem.Read");
  Export<Calls::SmmIo<FaultKnob::kSmmIoMemWrite, true, true>>(&smst_->SmmIo.Mem.Write,
                                                              "SmmIo.Mem.Write");
  Export<Calls::SmmIo<FaultKnob::kSmmIoIoRead, false, false>>(&smst_->SmmIo.Io.Read,
                                                              "SmmIo.Io.Read");
  Export<Calls::SmmIo<FaultKnob::kSmmIoIoWrite, false, true>>(&smst_->SmmIo.Io.Write,
                                                              "SmmIo.Io.Write");
  UNSUPPORTED(smst_, SmmAllocatePool);
  UNSUPPORTED(smst_, SmmFreePool);
  UNSUPPORTED(smst_, SmmAllocatePages);
  UNSUPPORTED(smst_, SmmFreePages);
  UNSUPPORTED(smst_, SmmStartupThisAp);
  smst_->NumberOfCpus = 1;
}

} // namespace sim
