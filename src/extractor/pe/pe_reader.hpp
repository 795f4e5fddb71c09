#pragma once
// The parsed PE/COFF file: headers, data directories and the section table of
// one file held in memory, and the format's constants. The records' layouts
// and decoders, those the feature steps read included, are in pe_records.hpp.
// Names and raw data are views into the file's bytes, never copies, so a file
// cannot make the reader allocate more than a small multiple of its section
// count.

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
  std::uint16_t machine = 0;
  std::uint16_t numberOfSections = 0;
  std::uint32_t timeDateStamp = 0;
  std::uint32_t pointerToSymbolTable = 0;
  std::uint32_t numberOfSymbols = 0;
  std::uint16_t sizeOfOptionalHeader = 0;
  std::uint16_t characteristics = 0;
};

struct DataDirectory {
  std::uint32_t virtualAddress = 0;
  std::uint32_t size = 0;
};

// Both widths in one record; fields that PE32 stores in 32 bits are widened.
struct OptionalHeader {
  std::uint16_t magic = 0;
  std::uint8_t majorLinkerVersion = 0;
  std::uint8_t minorLinkerVersion = 0;
  std::uint32_t sizeOfCode = 0;
  std::uint32_t sizeOfInitializedData = 0;
  std::uint32_t sizeOfUninitializedData = 0;
  std::uint32_t addressOfEntryPoint = 0;
  std::uint32_t baseOfCode = 0;
  std::uint32_t baseOfData = 0;  // PE32 only
  std::uint64_t imageBase = 0;
  std::uint32_t sectionAlignment = 0;
  std::uint32_t fileAlignment = 0;
  std::uint16_t majorOperatingSystemVersion = 0;
  std::uint16_t minorOperatingSystemVersion = 0;
  std::uint16_t majorImageVersion = 0;
  std::uint16_t minorImageVersion = 0;
  std::uint16_t majorSubsystemVersion = 0;
  std::uint16_t minorSubsystemVersion = 0;
  std::uint32_t win32VersionValue = 0;
  std::uint32_t sizeOfImage = 0;
  std::uint32_t sizeOfHeaders = 0;
  std::uint32_t checkSum = 0;
  std::uint16_t subsystem = 0;
  std::uint16_t dllCharacteristics = 0;
  std::uint64_t sizeOfStackReserve = 0;
  std::uint64_t sizeOfStackCommit = 0;
  std::uint64_t sizeOfHeapReserve = 0;
  std::uint64_t sizeOfHeapCommit = 0;
  std::uint32_t loaderFlags = 0;
  std::uint32_t numberOfRvaAndSizes = 0;
  // Entries at or beyond NumberOfRvaAndSizes (and past the sixteenth) are zero.
  std::array<DataDirectory, kDirectoryCount> dataDirectories{};

  bool is64() const { return magic == kMagicPE32Plus; }
};

struct Section {
  std::string_view name;  // raw bytes, a view into the file (header field or string table)
  std::uint32_t virtualSize = 0;
  std::uint32_t virtualAddress = 0;
  std::uint32_t sizeOfRawData = 0;
  std::uint32_t pointerToRawData = 0;
  std::uint32_t pointerToRelocations = 0;
  std::uint32_t pointerToLinenumbers = 0;
  std::uint16_t numberOfRelocations = 0;
  std::uint16_t numberOfLinenumbers = 0;
  std::uint32_t characteristics = 0;
};

class Parser;  // the steps of parse(), in pe_reader.cpp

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
    return optionalHeader_->dataDirectories[index];
  }

  // Exactly SizeOfRawData bytes at PointerToRawData (Codec::None). An error
  // when any byte lies past the end of the file or when PointerToRawData is 0
  // while SizeOfRawData is not; SizeOfRawData 0 gives empty content.
  support::Result<ContentSource> content(const Section& s) const;

 private:
  friend class Parser;
  File() = default;

  support::Bytes data_;
  FileHeader fileHeader_;
  std::optional<OptionalHeader> optionalHeader_;
  std::vector<Section> sections_;
};

// Accepts or rejects the file by the reader's checks, in their order; the
// error's text is the reader's own (the caller adds "PE parse error: ").
support::Result<File> parse(support::Bytes data);

}  // namespace brastow::extractor::pe
