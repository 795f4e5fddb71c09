#pragma once
// The parsed PE/COFF file: headers, data directories and the section table of
// one file held in memory, plus the format's constants and the decoders of the
// records the feature steps read (import descriptors, lookup entries, the
// export directory). Names and raw data are views into the file's bytes, never
// copies, so a file cannot make the reader allocate more than a small multiple
// of its section count.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "extractor/section_content.hpp"
#include "support/byte_reader.hpp"
#include "support/error.hpp"
#include "support/expects.hpp"

namespace brastow::extractor::pe {

// Optional-header magic values.
inline constexpr std::uint16_t kMagicPE32 = 0x10b;
inline constexpr std::uint16_t kMagicPE32Plus = 0x20b;

// Machine values the reader accepts (0 is "any machine", used by object files).
inline constexpr std::uint16_t kMachineUnknown = 0x0;
inline constexpr std::uint16_t kMachineI386 = 0x14c;
inline constexpr std::uint16_t kMachineARMNT = 0x1c4;
inline constexpr std::uint16_t kMachineRISCV32 = 0x5032;
inline constexpr std::uint16_t kMachineRISCV64 = 0x5064;
inline constexpr std::uint16_t kMachineRISCV128 = 0x5128;
inline constexpr std::uint16_t kMachineAMD64 = 0x8664;
inline constexpr std::uint16_t kMachineARM64 = 0xaa64;

// Indices into the data directories of the optional header.
inline constexpr std::size_t kDirectoryExport = 0;
inline constexpr std::size_t kDirectoryImport = 1;
inline constexpr std::size_t kDirectoryResource = 2;
inline constexpr std::size_t kDirectoryException = 3;
inline constexpr std::size_t kDirectoryCertificate = 4;
inline constexpr std::size_t kDirectoryBaseRelocation = 5;
inline constexpr std::size_t kDirectoryDebug = 6;
inline constexpr std::size_t kDirectoryArchitecture = 7;
inline constexpr std::size_t kDirectoryGlobalPointer = 8;
inline constexpr std::size_t kDirectoryTLS = 9;
inline constexpr std::size_t kDirectoryLoadConfig = 10;
inline constexpr std::size_t kDirectoryBoundImport = 11;
inline constexpr std::size_t kDirectoryIAT = 12;
inline constexpr std::size_t kDirectoryDelayImport = 13;
inline constexpr std::size_t kDirectoryCLRRuntime = 14;
inline constexpr std::size_t kDirectoryReserved = 15;
// The optional header has room for this many; further announced entries are
// read past but not kept.
inline constexpr std::size_t kDirectoryCount = 16;

// Section characteristics that the feature steps test one by one.
inline constexpr std::uint32_t kSectionMemExecute = 0x20000000;
inline constexpr std::uint32_t kSectionMemRead = 0x40000000;
inline constexpr std::uint32_t kSectionMemWrite = 0x80000000;

struct FileHeader {
  std::uint16_t Machine = 0;
  std::uint16_t NumberOfSections = 0;
  std::uint32_t TimeDateStamp = 0;
  std::uint32_t PointerToSymbolTable = 0;
  std::uint32_t NumberOfSymbols = 0;
  std::uint16_t SizeOfOptionalHeader = 0;
  std::uint16_t Characteristics = 0;
};

struct DataDirectory {
  std::uint32_t VirtualAddress = 0;
  std::uint32_t Size = 0;
};

// Both widths in one record; fields that PE32 stores in 32 bits are widened.
struct OptionalHeader {
  std::uint16_t Magic = 0;
  std::uint8_t MajorLinkerVersion = 0;
  std::uint8_t MinorLinkerVersion = 0;
  std::uint32_t SizeOfCode = 0;
  std::uint32_t SizeOfInitializedData = 0;
  std::uint32_t SizeOfUninitializedData = 0;
  std::uint32_t AddressOfEntryPoint = 0;
  std::uint32_t BaseOfCode = 0;
  std::uint32_t BaseOfData = 0;  // PE32 only
  std::uint64_t ImageBase = 0;
  std::uint32_t SectionAlignment = 0;
  std::uint32_t FileAlignment = 0;
  std::uint16_t MajorOperatingSystemVersion = 0;
  std::uint16_t MinorOperatingSystemVersion = 0;
  std::uint16_t MajorImageVersion = 0;
  std::uint16_t MinorImageVersion = 0;
  std::uint16_t MajorSubsystemVersion = 0;
  std::uint16_t MinorSubsystemVersion = 0;
  std::uint32_t Win32VersionValue = 0;
  std::uint32_t SizeOfImage = 0;
  std::uint32_t SizeOfHeaders = 0;
  std::uint32_t CheckSum = 0;
  std::uint16_t Subsystem = 0;
  std::uint16_t DllCharacteristics = 0;
  std::uint64_t SizeOfStackReserve = 0;
  std::uint64_t SizeOfStackCommit = 0;
  std::uint64_t SizeOfHeapReserve = 0;
  std::uint64_t SizeOfHeapCommit = 0;
  std::uint32_t LoaderFlags = 0;
  std::uint32_t NumberOfRvaAndSizes = 0;
  // Entries at or beyond NumberOfRvaAndSizes (and past the sixteenth) are zero.
  std::array<DataDirectory, kDirectoryCount> DataDirectories{};

  bool is64() const { return Magic == kMagicPE32Plus; }
};

struct Section {
  std::string_view Name;  // raw bytes, a view into the file (header field or string table)
  std::uint32_t VirtualSize = 0;
  std::uint32_t VirtualAddress = 0;
  std::uint32_t SizeOfRawData = 0;
  std::uint32_t PointerToRawData = 0;
  std::uint32_t PointerToRelocations = 0;
  std::uint32_t PointerToLinenumbers = 0;
  std::uint16_t NumberOfRelocations = 0;
  std::uint16_t NumberOfLinenumbers = 0;
  std::uint32_t Characteristics = 0;
};

// A file the reader accepted. Only parse() makes one; its state never changes
// afterwards, and every view it hands out points into the bytes given to
// parse(), which must outlive it.
class File {
 public:
  support::Bytes data() const { return data_; }  // the whole file
  const FileHeader& fileHeader() const { return fileHeader_; }
  // Absent when SizeOfOptionalHeader is 0.
  const std::optional<OptionalHeader>& optionalHeader() const { return optionalHeader_; }
  std::span<const Section> sections() const { return sections_; }  // section-table order

  // Precondition: i < sections().size().
  const Section& section(std::size_t i) const {
    BRASTOW_EXPECTS(i < sections_.size());
    return sections_[i];
  }

  // Entry `index` of the data directories: zero without an optional header
  // and for entries the header does not announce.
  DataDirectory directory(std::size_t index) const {
    if (!optionalHeader_ || index >= kDirectoryCount) return {};
    return optionalHeader_->DataDirectories[index];
  }

  // Exactly SizeOfRawData bytes at PointerToRawData (Codec::None). An error
  // when any byte lies past the end of the file or when PointerToRawData is 0
  // while SizeOfRawData is not; SizeOfRawData 0 gives empty content.
  support::Result<ContentSource> content(const Section& s) const;

 private:
  friend support::Result<File> parse(support::Bytes data);
  File() = default;

  support::Bytes data_;
  FileHeader fileHeader_;
  std::optional<OptionalHeader> optionalHeader_;
  std::vector<Section> sections_;
};

// Accepts or rejects the file by the reader's checks, in their order; the
// error's text is the reader's own (the caller adds "PE parse error: ").
support::Result<File> parse(support::Bytes data);

// ---- Records of the import and export tables, read by the feature steps.

// One 20-byte entry of the import directory.
struct ImportDescriptor {
  static constexpr std::size_t kSize = 20;
  std::uint32_t OriginalFirstThunk = 0;  // the lookup table's address; 0 ends the directory
  std::uint32_t TimeDateStamp = 0;
  std::uint32_t ForwarderChain = 0;
  std::uint32_t Name = 0;  // the library name's address
  std::uint32_t FirstThunk = 0;
};

// Precondition: offset + ImportDescriptor::kSize <= d.size().
inline ImportDescriptor decodeImportDescriptor(support::Bytes d, std::uint64_t offset) {
  BRASTOW_EXPECTS(offset <= d.size() && d.size() - offset >= ImportDescriptor::kSize);
  const std::uint8_t* p = d.data() + offset;
  const auto at = [p](std::size_t field) {
    return support::loadUnchecked<std::uint32_t>(p + field, support::Endian::Little);
  };
  return {at(0), at(4), at(8), at(12), at(16)};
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
  BRASTOW_EXPECTS(offset <= d.size() && d.size() - offset >= lookupEntryWidth(pe32Plus));
  const std::uint8_t* p = d.data() + offset;
  return pe32Plus ? support::loadUnchecked<std::uint64_t>(p, support::Endian::Little)
                  : support::loadUnchecked<std::uint32_t>(p, support::Endian::Little);
}

inline bool isOrdinalEntry(std::uint64_t entry, bool pe32Plus) {
  return (entry & (pe32Plus ? kOrdinalFlag64 : kOrdinalFlag32)) != 0;
}

// The 40-byte export directory, the fields the steps read.
struct ExportDirectory {
  static constexpr std::size_t kSize = 40;
  std::uint32_t NumberOfFunctions = 0;
  std::uint32_t NumberOfNames = 0;
  std::uint32_t AddressOfNames = 0;  // the table of name addresses, 4 bytes each
};
inline constexpr std::size_t kExportNamePointerSize = 4;

// Precondition: d.size() >= ExportDirectory::kSize.
inline ExportDirectory decodeExportDirectory(support::Bytes d) {
  BRASTOW_EXPECTS(d.size() >= ExportDirectory::kSize);
  const auto at = [&d](std::size_t field) {
    return support::loadUnchecked<std::uint32_t>(d.data() + field, support::Endian::Little);
  };
  return {at(20), at(24), at(32)};
}

}  // namespace brastow::extractor::pe
