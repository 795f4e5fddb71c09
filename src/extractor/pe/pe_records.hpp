#pragma once
// The fixed records of a PE/COFF file and their decoders, in the layout style
// of extractor/record_fields.hpp: the headers and tables that parse() reads,
// and the import and export records that the feature steps read. PE files are
// little-endian throughout. PE32 and PE32+ optional headers differ in the
// width of five fields and in BaseOfData, which only PE32 has.

#include <cstdint>

#include "extractor/pe/pe_reader.hpp"
#include "extractor/record_fields.hpp"
#include "support/byte_reader.hpp"
#include "support/expects.hpp"

namespace brastow::extractor::pe {

inline constexpr support::Endian kLE = support::Endian::Little;

// The MS-DOS stub: the reader wants this much of the file before it looks at
// anything, and e_lfanew, the signature's offset, sits inside it.
struct DosHeaderLayout {
  std::uint64_t recordSize, lfanew;
};
inline constexpr DosHeaderLayout kDosHeader{.recordSize = 96, .lfanew = 0x3c};
inline constexpr std::uint64_t kSignatureSize = 4;  // "PE\0\0"

// --- COFF file header ------------------------------------------------------------
struct FileHeaderLayout {
  std::uint64_t recordSize, machine, numberOfSections, timeDateStamp, pointerToSymbolTable, numberOfSymbols,
      sizeOfOptionalHeader, characteristics;
};
inline constexpr FileHeaderLayout kFileHeader{.recordSize = 20, .machine = 0, .numberOfSections = 2,
                                              .timeDateStamp = 4, .pointerToSymbolTable = 8,
                                              .numberOfSymbols = 12, .sizeOfOptionalHeader = 16,
                                              .characteristics = 18};

// Precondition: b holds kFileHeader.recordSize bytes.
inline FileHeader decodeFileHeader(support::Bytes b) {
  const FileHeaderLayout& l = kFileHeader;
  BRASTOW_EXPECTS(b.size() >= l.recordSize);
  return {.machine = u16At(b, l.machine, kLE),
          .numberOfSections = u16At(b, l.numberOfSections, kLE),
          .timeDateStamp = u32At(b, l.timeDateStamp, kLE),
          .pointerToSymbolTable = u32At(b, l.pointerToSymbolTable, kLE),
          .numberOfSymbols = u32At(b, l.numberOfSymbols, kLE),
          .sizeOfOptionalHeader = u16At(b, l.sizeOfOptionalHeader, kLE),
          .characteristics = u16At(b, l.characteristics, kLE)};
}

// --- COFF symbol table and string table --------------------------------------------
// A name that starts with four zero bytes is a string-table offset (`offset`);
// numberOfAuxSymbols counts the auxiliary records that follow the symbol.
struct SymbolLayout {
  std::uint64_t recordSize, zeroes, offset, numberOfAuxSymbols;
};
inline constexpr SymbolLayout kSymbol{.recordSize = 18, .zeroes = 0, .offset = 4, .numberOfAuxSymbols = 17};

struct Symbol {
  bool longName = false;
  std::uint32_t offset = 0;  // meaningful when longName
  std::uint8_t numberOfAuxSymbols = 0;
};

// Precondition: b holds kSymbol.recordSize bytes.
inline Symbol decodeSymbol(support::Bytes b) {
  const SymbolLayout& l = kSymbol;
  BRASTOW_EXPECTS(b.size() >= l.recordSize);
  return {.longName = u32At(b, l.zeroes, kLE) == 0,
          .offset = u32At(b, l.offset, kLE),
          .numberOfAuxSymbols = u8At(b, l.numberOfAuxSymbols)};
}

// The table follows the symbols: a 4-byte length, itself counted, then texts.
inline constexpr std::uint64_t kStringTableLengthSize = 4;

// --- Optional header ----------------------------------------------------------------
// The fixed part, before the data directories (recordSize bytes).
struct OptionalHeaderLayout {
  std::uint64_t recordSize, magic, majorLinkerVersion, minorLinkerVersion, sizeOfCode, sizeOfInitializedData,
      sizeOfUninitializedData, addressOfEntryPoint, baseOfCode, baseOfData, imageBase, sectionAlignment,
      fileAlignment, majorOperatingSystemVersion, minorOperatingSystemVersion, majorImageVersion,
      minorImageVersion, majorSubsystemVersion, minorSubsystemVersion, win32VersionValue, sizeOfImage,
      sizeOfHeaders, checkSum, subsystem, dllCharacteristics, sizeOfStackReserve, sizeOfStackCommit,
      sizeOfHeapReserve, sizeOfHeapCommit, loaderFlags, numberOfRvaAndSizes;
  bool wide;  // PE32+: 64-bit imageBase and stack and heap sizes, no baseOfData
};
inline constexpr std::uint64_t kOptionalMagicSize = 2;
inline constexpr OptionalHeaderLayout kOptionalHeader32{
    .recordSize = 96, .magic = 0, .majorLinkerVersion = 2, .minorLinkerVersion = 3, .sizeOfCode = 4,
    .sizeOfInitializedData = 8, .sizeOfUninitializedData = 12, .addressOfEntryPoint = 16, .baseOfCode = 20,
    .baseOfData = 24, .imageBase = 28, .sectionAlignment = 32, .fileAlignment = 36,
    .majorOperatingSystemVersion = 40, .minorOperatingSystemVersion = 42, .majorImageVersion = 44,
    .minorImageVersion = 46, .majorSubsystemVersion = 48, .minorSubsystemVersion = 50,
    .win32VersionValue = 52, .sizeOfImage = 56, .sizeOfHeaders = 60, .checkSum = 64, .subsystem = 68,
    .dllCharacteristics = 70, .sizeOfStackReserve = 72, .sizeOfStackCommit = 76, .sizeOfHeapReserve = 80,
    .sizeOfHeapCommit = 84, .loaderFlags = 88, .numberOfRvaAndSizes = 92, .wide = false};
inline constexpr OptionalHeaderLayout kOptionalHeader64{
    .recordSize = 112, .magic = 0, .majorLinkerVersion = 2, .minorLinkerVersion = 3, .sizeOfCode = 4,
    .sizeOfInitializedData = 8, .sizeOfUninitializedData = 12, .addressOfEntryPoint = 16, .baseOfCode = 20,
    .baseOfData = 0, .imageBase = 24, .sectionAlignment = 32, .fileAlignment = 36,
    .majorOperatingSystemVersion = 40, .minorOperatingSystemVersion = 42, .majorImageVersion = 44,
    .minorImageVersion = 46, .majorSubsystemVersion = 48, .minorSubsystemVersion = 50,
    .win32VersionValue = 52, .sizeOfImage = 56, .sizeOfHeaders = 60, .checkSum = 64, .subsystem = 68,
    .dllCharacteristics = 70, .sizeOfStackReserve = 72, .sizeOfStackCommit = 80, .sizeOfHeapReserve = 88,
    .sizeOfHeapCommit = 96, .loaderFlags = 104, .numberOfRvaAndSizes = 108, .wide = true};

// The fixed part; the data directories are left zero. Precondition: b holds
// l.recordSize bytes.
inline OptionalHeader decodeOptionalHeader(support::Bytes b, const OptionalHeaderLayout& l) {
  BRASTOW_EXPECTS(b.size() >= l.recordSize);
  const auto word = [&](std::uint64_t at) { return wordAt(b, at, l.wide, kLE); };
  return {.magic = u16At(b, l.magic, kLE),
          .majorLinkerVersion = u8At(b, l.majorLinkerVersion),
          .minorLinkerVersion = u8At(b, l.minorLinkerVersion),
          .sizeOfCode = u32At(b, l.sizeOfCode, kLE),
          .sizeOfInitializedData = u32At(b, l.sizeOfInitializedData, kLE),
          .sizeOfUninitializedData = u32At(b, l.sizeOfUninitializedData, kLE),
          .addressOfEntryPoint = u32At(b, l.addressOfEntryPoint, kLE),
          .baseOfCode = u32At(b, l.baseOfCode, kLE),
          .baseOfData = l.wide ? 0 : u32At(b, l.baseOfData, kLE),
          .imageBase = word(l.imageBase),
          .sectionAlignment = u32At(b, l.sectionAlignment, kLE),
          .fileAlignment = u32At(b, l.fileAlignment, kLE),
          .majorOperatingSystemVersion = u16At(b, l.majorOperatingSystemVersion, kLE),
          .minorOperatingSystemVersion = u16At(b, l.minorOperatingSystemVersion, kLE),
          .majorImageVersion = u16At(b, l.majorImageVersion, kLE),
          .minorImageVersion = u16At(b, l.minorImageVersion, kLE),
          .majorSubsystemVersion = u16At(b, l.majorSubsystemVersion, kLE),
          .minorSubsystemVersion = u16At(b, l.minorSubsystemVersion, kLE),
          .win32VersionValue = u32At(b, l.win32VersionValue, kLE),
          .sizeOfImage = u32At(b, l.sizeOfImage, kLE),
          .sizeOfHeaders = u32At(b, l.sizeOfHeaders, kLE),
          .checkSum = u32At(b, l.checkSum, kLE),
          .subsystem = u16At(b, l.subsystem, kLE),
          .dllCharacteristics = u16At(b, l.dllCharacteristics, kLE),
          .sizeOfStackReserve = word(l.sizeOfStackReserve),
          .sizeOfStackCommit = word(l.sizeOfStackCommit),
          .sizeOfHeapReserve = word(l.sizeOfHeapReserve),
          .sizeOfHeapCommit = word(l.sizeOfHeapCommit),
          .loaderFlags = u32At(b, l.loaderFlags, kLE),
          .numberOfRvaAndSizes = u32At(b, l.numberOfRvaAndSizes, kLE)};
}

struct DataDirectoryLayout {
  std::uint64_t recordSize, virtualAddress, size;
};
inline constexpr DataDirectoryLayout kDataDirectory{.recordSize = 8, .virtualAddress = 0, .size = 4};

// Precondition: b holds kDataDirectory.recordSize bytes.
inline DataDirectory decodeDataDirectory(support::Bytes b) {
  const DataDirectoryLayout& l = kDataDirectory;
  BRASTOW_EXPECTS(b.size() >= l.recordSize);
  return {.virtualAddress = u32At(b, l.virtualAddress, kLE), .size = u32At(b, l.size, kLE)};
}

// --- Section table -----------------------------------------------------------------
struct SectionHeaderLayout {
  std::uint64_t recordSize, name, virtualSize, virtualAddress, sizeOfRawData, pointerToRawData,
      pointerToRelocations, pointerToLinenumbers, numberOfRelocations, numberOfLinenumbers, characteristics;
};
inline constexpr SectionHeaderLayout kSectionHeader{
    .recordSize = 40, .name = 0, .virtualSize = 8, .virtualAddress = 12, .sizeOfRawData = 16,
    .pointerToRawData = 20, .pointerToRelocations = 24, .pointerToLinenumbers = 28,
    .numberOfRelocations = 32, .numberOfLinenumbers = 34, .characteristics = 36};
inline constexpr std::uint64_t kSectionNameSize = 8;
inline constexpr std::uint64_t kRelocationSize = 10;  // one COFF relocation record

// Every field but the name, which may need the string table (Section::name is
// left empty). Precondition: b holds kSectionHeader.recordSize bytes.
inline Section decodeSectionHeader(support::Bytes b) {
  const SectionHeaderLayout& l = kSectionHeader;
  BRASTOW_EXPECTS(b.size() >= l.recordSize);
  return {.name = {},
          .virtualSize = u32At(b, l.virtualSize, kLE),
          .virtualAddress = u32At(b, l.virtualAddress, kLE),
          .sizeOfRawData = u32At(b, l.sizeOfRawData, kLE),
          .pointerToRawData = u32At(b, l.pointerToRawData, kLE),
          .pointerToRelocations = u32At(b, l.pointerToRelocations, kLE),
          .pointerToLinenumbers = u32At(b, l.pointerToLinenumbers, kLE),
          .numberOfRelocations = u16At(b, l.numberOfRelocations, kLE),
          .numberOfLinenumbers = u16At(b, l.numberOfLinenumbers, kLE),
          .characteristics = u32At(b, l.characteristics, kLE)};
}

// --- Import directory ------------------------------------------------------------
struct ImportDescriptorLayout {
  std::uint64_t recordSize, originalFirstThunk, timeDateStamp, forwarderChain, name, firstThunk;
};
inline constexpr ImportDescriptorLayout kImportDescriptor{.recordSize = 20, .originalFirstThunk = 0,
                                                          .timeDateStamp = 4, .forwarderChain = 8,
                                                          .name = 12, .firstThunk = 16};

struct ImportDescriptor {
  std::uint32_t originalFirstThunk = 0;  // the lookup table's address; 0 ends the directory
  std::uint32_t timeDateStamp = 0;
  std::uint32_t forwarderChain = 0;
  std::uint32_t name = 0;  // the library name's address
  std::uint32_t firstThunk = 0;
};

// Precondition: offset + kImportDescriptor.recordSize <= d.size().
inline ImportDescriptor decodeImportDescriptor(support::Bytes d, std::uint64_t offset) {
  const ImportDescriptorLayout& l = kImportDescriptor;
  BRASTOW_EXPECTS(offset <= d.size() && d.size() - offset >= l.recordSize);
  return {.originalFirstThunk = u32At(d, offset + l.originalFirstThunk, kLE),
          .timeDateStamp = u32At(d, offset + l.timeDateStamp, kLE),
          .forwarderChain = u32At(d, offset + l.forwarderChain, kLE),
          .name = u32At(d, offset + l.name, kLE),
          .firstThunk = u32At(d, offset + l.firstThunk, kLE)};
}

// A lookup-table entry: 4 bytes in PE32, 8 in PE32+. Its top bit marks an
// import by ordinal (the low 16 bits); otherwise its low 31 bits are the
// address of a two-byte hint followed by the name.
inline constexpr std::size_t lookupEntryWidth(bool pe32Plus) { return pe32Plus ? 8 : 4; }
inline constexpr std::uint64_t kOrdinalFlag32 = std::uint64_t{1} << 31;
inline constexpr std::uint64_t kOrdinalFlag64 = std::uint64_t{1} << 63;
inline constexpr std::uint64_t kOrdinalMask = 0xFFFF;
inline constexpr std::uint32_t kHintSize = 2;

// Precondition: offset + lookupEntryWidth(pe32Plus) <= d.size().
inline std::uint64_t decodeLookupEntry(support::Bytes d, std::uint64_t offset, bool pe32Plus) {
  return wordAt(d, offset, pe32Plus, kLE);
}

inline bool isOrdinalEntry(std::uint64_t entry, bool pe32Plus) {
  return (entry & (pe32Plus ? kOrdinalFlag64 : kOrdinalFlag32)) != 0;
}

// --- Export directory: the fields the steps read -----------------------------------
struct ExportDirectoryLayout {
  std::uint64_t recordSize, numberOfFunctions, numberOfNames, addressOfNames;
};
inline constexpr ExportDirectoryLayout kExportDirectory{
    .recordSize = 40, .numberOfFunctions = 20, .numberOfNames = 24, .addressOfNames = 32};
inline constexpr std::size_t kExportNamePointerSize = 4;  // the entries of addressOfNames

struct ExportDirectory {
  std::uint32_t numberOfFunctions = 0;
  std::uint32_t numberOfNames = 0;
  std::uint32_t addressOfNames = 0;
};

// Precondition: d.size() >= kExportDirectory.recordSize.
inline ExportDirectory decodeExportDirectory(support::Bytes d) {
  const ExportDirectoryLayout& l = kExportDirectory;
  BRASTOW_EXPECTS(d.size() >= l.recordSize);
  return {.numberOfFunctions = u32At(d, l.numberOfFunctions, kLE),
          .numberOfNames = u32At(d, l.numberOfNames, kLE),
          .addressOfNames = u32At(d, l.addressOfNames, kLE)};
}

}  // namespace brastow::extractor::pe
