#pragma once
// The parsed PE/COFF file: headers, data directories and the section table of
// one file held in memory. Names and raw data are views into the file's bytes,
// never copies, so a file cannot make the reader allocate more than a small
// multiple of its section count.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "support/byte_reader.hpp"
#include "support/error.hpp"

namespace brastow::extractor::pe {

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

inline constexpr std::uint16_t kMagicPE32 = 0x10b;
inline constexpr std::uint16_t kMagicPE32Plus = 0x20b;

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
  std::array<DataDirectory, 16> DataDirectories{};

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

struct PEFile {
  support::Bytes data;  // the whole file
  FileHeader fileHeader;
  std::optional<OptionalHeader> optionalHeader;  // absent when SizeOfOptionalHeader is 0
  std::vector<Section> sections;                 // section-table order

  // Exactly SizeOfRawData bytes at PointerToRawData; nothing when any byte lies
  // past the end of the file or when PointerToRawData is 0 while
  // SizeOfRawData is not. SizeOfRawData 0 gives empty data.
  std::optional<support::Bytes> sectionData(const Section& s) const;
};

// Accepts or rejects the file by the reader's checks, in their order; the
// error's text is the reader's own (the caller adds "PE parse error: ").
support::Result<PEFile> openPE(support::Bytes data);

}  // namespace brastow::extractor::pe
