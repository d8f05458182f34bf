// On-flash layouts of the PI firmware file system, as fwpack writes them and the simulator
// reads them: the firmware volume header with its block map, the FFS
// file header, the leaf section headers, the dependency-expression opcodes and the TE image
// header. All fields are little-endian and the structures have no padding, so a structure is
// copied to the output byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "uefi/base.h"

namespace pi {

// ---- Firmware volume.
inline constexpr EFI_GUID kFirmwareFileSystem2Guid = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
inline constexpr uint32_t kFvSignature = 0x4856465F; // "_FVH"
inline constexpr uint8_t kFvRevision = 2;

// EFI_FVB_ATTRIBUTES_2.
inline constexpr uint32_t kFvbReadDisabledCap = 0x00000001;
inline constexpr uint32_t kFvbReadEnabledCap = 0x00000002;
inline constexpr uint32_t kFvbReadStatus = 0x00000004;
inline constexpr uint32_t kFvbWriteDisabledCap = 0x00000008;
inline constexpr uint32_t kFvbWriteEnabledCap = 0x00000010;
inline constexpr uint32_t kFvbWriteStatus = 0x00000020;
inline constexpr uint32_t kFvbLockCap = 0x00000040;
inline constexpr uint32_t kFvbLockStatus = 0x00000080;
inline constexpr uint32_t kFvbStickyWrite = 0x00000200;
inline constexpr uint32_t kFvbMemoryMapped = 0x00000400;
inline constexpr uint32_t kFvbErasePolarity = 0x00000800;
inline constexpr uint32_t kFvbReadLockCap = 0x00001000;
inline constexpr uint32_t kFvbReadLockStatus = 0x00002000;
inline constexpr uint32_t kFvbWriteLockCap = 0x00004000;
inline constexpr uint32_t kFvbWriteLockStatus = 0x00008000;
inline constexpr uint32_t kFvbAlignmentShift = 16; // bits 20:16 hold log2 of the alignment
inline constexpr uint32_t kFvbAlignmentMask = 0x001F0000;

struct FvBlockMapEntry {
  uint32_t NumBlocks;
  uint32_t Length;
};
static_assert(offsetof(FvBlockMapEntry, NumBlocks) == 0);
static_assert(offsetof(FvBlockMapEntry, Length) == 4);
static_assert(sizeof(FvBlockMapEntry) == 8);

// EFI_FIRMWARE_VOLUME_HEADER without its block map, which follows it.
struct FirmwareVolumeHeader {
  uint8_t ZeroVector[16];
  EFI_GUID FileSystemGuid;
  uint64_t FvLength;
  uint32_t Signature;
  uint32_t Attributes;
  uint16_t HeaderLength;
  uint16_t Checksum;
  uint16_t ExtHeaderOffset;
  uint8_t Reserved;
  uint8_t Revision;
};
static_assert(offsetof(FirmwareVolumeHeader, ZeroVector) == 0);
static_assert(offsetof(FirmwareVolumeHeader, FileSystemGuid) == 16);
static_assert(offsetof(FirmwareVolumeHeader, FvLength) == 32);
static_assert(offsetof(FirmwareVolumeHeader, Signature) == 40);
static_assert(offsetof(FirmwareVolumeHeader, Attributes) == 44);
static_assert(offsetof(FirmwareVolumeHeader, HeaderLength) == 48);
static_assert(offsetof(FirmwareVolumeHeader, Checksum) == 50);
static_assert(offsetof(FirmwareVolumeHeader, ExtHeaderOffset) == 52);
static_assert(offsetof(FirmwareVolumeHeader, Reserved) == 54);
static_assert(offsetof(FirmwareVolumeHeader, Revision) == 55);
static_assert(sizeof(FirmwareVolumeHeader) == 56);

// ---- FFS files.
inline constexpr size_t kFfsFileAlignment = 8; // every file header starts 8-byte aligned

// EFI_FV_FILETYPE.
inline constexpr uint8_t kFileTypePeim = 0x06;
inline constexpr uint8_t kFileTypeDriver = 0x07;
inline constexpr uint8_t kFileTypePad = 0xF0;

// EFI_FFS_FILE_ATTRIBUTES.
inline constexpr uint8_t kFfsAttribDataAlignmentShift = 3; // bits 5:3, see kFfsDataAlignments
inline constexpr uint8_t kFfsAttribDataAlignmentMask = 0x38;
inline constexpr uint8_t kFfsAttribChecksum = 0x40;

// The file data alignment that each value of the attribute's alignment field asks for.
inline constexpr uint32_t kFfsDataAlignments[] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};

// With FFS_ATTRIB_CHECKSUM clear the file checksum byte holds this fixed value.
inline constexpr uint8_t kFfsFixedChecksum = 0xAA;

// EFI_FFS_FILE_STATE bits as written on a volume whose erased state is 0; on an erase
// polarity of 1 every bit is stored inverted.
inline constexpr uint8_t kFileHeaderConstruction = 0x01;
inline constexpr uint8_t kFileHeaderValid = 0x02;
inline constexpr uint8_t kFileDataValid = 0x04;

inline constexpr uint8_t kErasedByte = 0xFF; // erase polarity 1

// EFI_FFS_FILE_HEADER; IntegrityCheck is the header checksum byte, then the file checksum byte.
struct FfsFileHeader {
  EFI_GUID Name;
  uint8_t HeaderChecksum;
  uint8_t FileChecksum;
  uint8_t Type;
  uint8_t Attributes;
  uint8_t Size[3];
  uint8_t State;
};
static_assert(offsetof(FfsFileHeader, Name) == 0);
static_assert(offsetof(FfsFileHeader, HeaderChecksum) == 16);
static_assert(offsetof(FfsFileHeader, FileChecksum) == 17);
static_assert(offsetof(FfsFileHeader, Type) == 18);
static_assert(offsetof(FfsFileHeader, Attributes) == 19);
static_assert(offsetof(FfsFileHeader, Size) == 20);
static_assert(offsetof(FfsFileHeader, State) == 23);
static_assert(sizeof(FfsFileHeader) == 24);

inline constexpr uint32_t kMaxFfsSize = 0xFFFFFF; // the 24-bit size field, no large-file header

// ---- Leaf sections.
inline constexpr size_t kSectionAlignment = 4; // every section header starts 4-byte aligned

// EFI_SECTION_TYPE.
inline constexpr uint8_t kSectionPe32 = 0x10;
inline constexpr uint8_t kSectionTe = 0x12;
inline constexpr uint8_t kSectionDxeDepex = 0x13;
inline constexpr uint8_t kSectionVersion = 0x14;
inline constexpr uint8_t kSectionUserInterface = 0x15;
inline constexpr uint8_t kSectionRaw = 0x19;
inline constexpr uint8_t kSectionPeiDepex = 0x1B;

struct CommonSectionHeader {
  uint8_t Size[3];
  uint8_t Type;
};
static_assert(offsetof(CommonSectionHeader, Size) == 0);
static_assert(offsetof(CommonSectionHeader, Type) == 3);
static_assert(sizeof(CommonSectionHeader) == 4);

// EFI_VERSION_SECTION: the common header, the build number, then a NUL-terminated UCS-2 string.
struct VersionSectionHeader {
  CommonSectionHeader Common;
  uint16_t BuildNumber;
};
static_assert(offsetof(VersionSectionHeader, Common) == 0);
static_assert(offsetof(VersionSectionHeader, BuildNumber) == 4);
static_assert(sizeof(VersionSectionHeader) == 6);

// ---- Dependency expressions: a postfix program of one-byte opcodes.
inline constexpr uint8_t kDepexBefore = 0x00;
inline constexpr uint8_t kDepexAfter = 0x01;
inline constexpr uint8_t kDepexPush = 0x02; // followed by the 16-byte GUID
inline constexpr uint8_t kDepexAnd = 0x03;
inline constexpr uint8_t kDepexOr = 0x04;
inline constexpr uint8_t kDepexNot = 0x05;
inline constexpr uint8_t kDepexTrue = 0x06;
inline constexpr uint8_t kDepexFalse = 0x07;
inline constexpr uint8_t kDepexEnd = 0x08;
inline constexpr uint8_t kDepexSor = 0x09; // schedule on request (DXE only)

// ---- TE image: the PE headers up to the section table are replaced by this header.
inline constexpr uint16_t kTeSignature = 0x5A56; // "VZ"

struct TeDataDirectory {
  uint32_t VirtualAddress;
  uint32_t Size;
};
static_assert(sizeof(TeDataDirectory) == 8);

struct TeImageHeader {
  uint16_t Signature;
  uint16_t Machine;
  uint8_t NumberOfSections;
  uint8_t Subsystem;
  uint16_t StrippedSize;
  uint32_t AddressOfEntryPoint;
  uint32_t BaseOfCode;
  uint64_t ImageBase;
  TeDataDirectory DataDirectory[2]; // base relocations, debug
};
static_assert(offsetof(TeImageHeader, Signature) == 0);
static_assert(offsetof(TeImageHeader, Machine) == 2);
static_assert(offsetof(TeImageHeader, NumberOfSections) == 4);
static_assert(offsetof(TeImageHeader, Subsystem) == 5);
static_assert(offsetof(TeImageHeader, StrippedSize) == 6);
static_assert(offsetof(TeImageHeader, AddressOfEntryPoint) == 8);
static_assert(offsetof(TeImageHeader, BaseOfCode) == 12);
static_assert(offsetof(TeImageHeader, ImageBase) == 16);
static_assert(offsetof(TeImageHeader, DataDirectory) == 24);
static_assert(sizeof(TeImageHeader) == 40);

inline constexpr size_t kTeDirectoryBaseRelocation = 0;
inline constexpr size_t kTeDirectoryDebug = 1;

} // namespace pi
