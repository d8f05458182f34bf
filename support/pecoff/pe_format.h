// The PE/COFF image file layout as the host tools read it: where each header field lies, the
// values and flags they hold. All fields are little-endian; offsets count from the start of the
// structure they belong to.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pecoff {

// ---- DOS stub header: only its signature and the pointer to the PE signature matter.
inline constexpr uint16_t kDosSignature = 0x5A4D; // "MZ"
inline constexpr size_t kDosSignatureOffset = 0x00;
inline constexpr size_t kDosNewHeaderOffset = 0x3C; // e_lfanew: file offset of "PE\0\0"
inline constexpr size_t kDosHeaderSize = kDosNewHeaderOffset + 4;

// ---- PE signature, followed directly by the COFF file header.
inline constexpr uint32_t kPeSignature = 0x00004550; // "PE\0\0"
inline constexpr size_t kPeSignatureSize = 4;

// ---- COFF file header.
inline constexpr size_t kFileHeaderSize = 20;
inline constexpr size_t kFhMachine = 0;
inline constexpr size_t kFhNumberOfSections = 2;
inline constexpr size_t kFhPointerToSymbolTable = 8; // COFF symbols, then the string table
inline constexpr size_t kFhNumberOfSymbols = 12;
inline constexpr size_t kFhSizeOfOptionalHeader = 16;
inline constexpr size_t kFhCharacteristics = 18;

// Machine.
inline constexpr uint16_t kMachineI386 = 0x014C;
inline constexpr uint16_t kMachineAmd64 = 0x8664;

// Characteristics.
inline constexpr uint16_t kFileRelocsStripped = 0x0001;
inline constexpr uint16_t kFileExecutableImage = 0x0002;

// ---- Optional header. The PE32 and PE32+ forms agree up to BaseOfCode; PE32 then has
// BaseOfData and a 32-bit ImageBase where PE32+ has a 64-bit ImageBase; they agree again from
// SectionAlignment to Subsystem; the 64-bit stack and heap sizes of PE32+ move the directory
// count and the directories 16 bytes further.
inline constexpr size_t kOhMagic = 0;
inline constexpr size_t kOhSizeOfInitializedData = 8;
inline constexpr size_t kOhAddressOfEntryPoint = 16;
inline constexpr size_t kOhBaseOfCode = 20;
inline constexpr size_t kOhImageBase32 = 28;
inline constexpr size_t kOhImageBase64 = 24;
inline constexpr size_t kOhSectionAlignment = 32;
inline constexpr size_t kOhFileAlignment = 36;
inline constexpr size_t kOhSizeOfImage = 56;
inline constexpr size_t kOhSizeOfHeaders = 60;
inline constexpr size_t kOhSubsystem = 68;
inline constexpr size_t kOhNumberOfRvaAndSizes32 = 92;
inline constexpr size_t kOhDataDirectories32 = 96;
inline constexpr size_t kOhNumberOfRvaAndSizes64 = 108;
inline constexpr size_t kOhDataDirectories64 = 112;
static_assert(kOhDataDirectories32 == kOhNumberOfRvaAndSizes32 + 4);
static_assert(kOhDataDirectories64 == kOhNumberOfRvaAndSizes64 + 4);
static_assert(kOhDataDirectories64 - kOhDataDirectories32 == 16);
static_assert(kOhImageBase32 + 4 == kOhSectionAlignment &&
              kOhImageBase64 + 8 == kOhSectionAlignment);

// Magic.
inline constexpr uint16_t kMagicPe32 = 0x010B;
inline constexpr uint16_t kMagicPe32Plus = 0x020B;

// Subsystem.
inline constexpr uint16_t kSubsystemApplication = 10;
inline constexpr uint16_t kSubsystemBootServiceDriver = 11;
inline constexpr uint16_t kSubsystemRuntimeDriver = 12;

// ---- Data directories: an RVA and a size each, indexed as below.
inline constexpr size_t kDataDirectorySize = 8;
inline constexpr size_t kDdVirtualAddress = 0;
inline constexpr size_t kDdSize = 4;
static_assert(kDdSize + 4 == kDataDirectorySize);

inline constexpr size_t kDirectoryImport = 1;
inline constexpr size_t kDirectoryBaseRelocation = 5;
inline constexpr size_t kDirectoryDebug = 6;
inline constexpr size_t kDirectoryImportAddressTable = 12;
inline constexpr size_t kDirectoryDelayImport = 13;

// ---- Section header, one per section in the table after the optional header.
inline constexpr size_t kSectionHeaderSize = 40;
inline constexpr size_t kShName = 0;
inline constexpr size_t kShNameLength = 8; // NUL-padded, not terminated when all 8 are used
// A longer name is "/N": the name lies at offset N of the string table that follows the COFF
// symbols (the linker writes one for the debug sections, ".debug_info" and the like).
inline constexpr char kShLongNamePrefix = '/';
inline constexpr size_t kCoffSymbolSize = 18;
inline constexpr size_t kShVirtualSize = 8;
inline constexpr size_t kShVirtualAddress = 12;
inline constexpr size_t kShSizeOfRawData = 16;
inline constexpr size_t kShPointerToRawData = 20;
inline constexpr size_t kShCharacteristics = 36;
static_assert(kShCharacteristics + 4 == kSectionHeaderSize);

// Characteristics.
inline constexpr uint32_t kSectionCode = 0x00000020;
inline constexpr uint32_t kSectionInitializedData = 0x00000040;
inline constexpr uint32_t kSectionUninitializedData = 0x00000080;
inline constexpr uint32_t kSectionMemExecute = 0x20000000;
inline constexpr uint32_t kSectionMemWrite = 0x80000000;

// ---- Base-relocation table: blocks of a page RVA and the block's size in bytes, header
// included, then 16-bit entries that hold the type in bits 15:12 and the offset into the page
// in bits 11:0.
inline constexpr size_t kRelocBlockHeaderSize = 8;
inline constexpr size_t kRbPageRva = 0;
inline constexpr size_t kRbBlockSize = 4;
static_assert(kRbBlockSize + 4 == kRelocBlockHeaderSize);
inline constexpr size_t kRelocEntrySize = 2;
inline constexpr unsigned kRelocTypeShift = 12;
inline constexpr uint16_t kRelocOffsetMask = 0x0FFF;

// Types.
inline constexpr uint16_t kRelocAbsolute = 0; // padding, patches nothing
inline constexpr uint16_t kRelocHighLow = 3;  // a 32-bit address
inline constexpr uint16_t kRelocDir64 = 10;   // a 64-bit address

} // namespace pecoff
