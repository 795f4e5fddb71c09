#pragma once
// The one builder of PE files for tests, benchmarks and fuzz seeds: a DOS
// header whose e_lfanew (0x3c) points at the signature, the COFF file header,
// an optional PE32 or PE32+ header with its data directories, the section
// table, each section's raw data, on request a COFF symbol table followed by
// its string table, and last any `tail` bytes that headers may point into.
//
// Defaults give a valid PE32 i386 image with no sections. Every field can be
// set; the derived ones (NumberOfSections, SizeOfOptionalHeader, the raw data
// places, the symbol table's place and count, the string table's length) are
// computed unless an override is given, so a test states only what it is about.
// Places depend only on sizes, never on the values of pointer fields: after
// layout() (or a build()) a test may point fields at the places it reports.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extractor/pe/pe_reader.hpp"

namespace brastow::test {

inline void put16(std::vector<std::uint8_t>& b, std::size_t off, std::uint16_t v) {
  if (b.size() < off + 2) b.resize(off + 2);
  for (int i = 0; i < 2; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put32(std::vector<std::uint8_t>& b, std::size_t off, std::uint32_t v) {
  if (b.size() < off + 4) b.resize(off + 4);
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put64(std::vector<std::uint8_t>& b, std::size_t off, std::uint64_t v) {
  if (b.size() < off + 8) b.resize(off + 8);
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void putBytes(std::vector<std::uint8_t>& b, std::size_t off, const std::vector<std::uint8_t>& v) {
  if (b.size() < off + v.size()) b.resize(off + v.size());
  for (std::size_t i = 0; i < v.size(); ++i) b[off + i] = v[i];
}

struct TestSection {
  std::string name;  // the 8-byte name field: cut at 8 bytes, padded with zeros
  std::uint32_t virtualSize = 0x1000;
  std::uint32_t virtualAddress = 0x1000;
  std::vector<std::uint8_t> raw;  // placed after the headers (16-byte aligned)
  std::optional<std::uint32_t> sizeOfRawData;     // default: raw.size()
  std::optional<std::uint32_t> pointerToRawData;  // default: raw's place, 0 when raw is empty
  std::uint32_t pointerToRelocations = 0;
  std::uint32_t pointerToLinenumbers = 0;
  std::uint16_t numberOfRelocations = 0;
  std::uint16_t numberOfLinenumbers = 0;
  std::uint32_t characteristics = 0x60000020;
};

// One 18-byte COFF symbol record: a short name (up to 8 bytes), or, with
// `stringOffset`, four zero bytes and the string-table offset.
inline std::vector<std::uint8_t> coffSymbol(std::string shortName, std::uint8_t auxCount = 0,
                                            std::optional<std::uint32_t> stringOffset = {}) {
  std::vector<std::uint8_t> r(18, 0);
  if (stringOffset) {
    put32(r, 4, *stringOffset);
  } else {
    for (std::size_t i = 0; i < shortName.size() && i < 8; ++i)
      r[i] = static_cast<std::uint8_t>(shortName[i]);
  }
  r[16] = 2;  // storage class: external
  r[17] = auxCount;
  return r;
}

class PEBuilder {
 public:
  static constexpr std::size_t kPeOffset = 0x40;  // the signature
  static constexpr std::size_t kCoffOffset = kPeOffset + 4;
  static constexpr std::size_t kOptionalOffset = kCoffOffset + 20;

  // COFF file header.
  std::uint16_t machine = 0x14c;
  std::optional<std::uint16_t> numberOfSections;  // default: sections.size()
  std::uint32_t timeDateStamp = 0;
  std::optional<std::uint32_t> pointerToSymbolTable;  // default: the symbol table's place, or 0
  std::optional<std::uint32_t> numberOfSymbols;       // default: symbols.size() / 18
  std::optional<std::uint16_t> sizeOfOptionalHeader;  // default: what is written
  std::uint16_t characteristics = 0x0102;

  // Optional header: absent when `hasOptionalHeader` is false. Magic 0x20b
  // writes the PE32+ layout. NumberOfRvaAndSizes directories are written, the
  // first 16 from DataDirectories and any further ones as zeros.
  bool hasOptionalHeader = true;
  extractor::pe::OptionalHeader optional = defaultOptional();

  std::vector<TestSection> sections;

  // Symbol table (raw 18-byte records, see coffSymbol) and string table
  // content (without the length field). Written after the raw data when
  // `withSymbolTable` is set or either is non-empty.
  bool withSymbolTable = false;
  std::vector<std::uint8_t> symbols;
  std::vector<std::uint8_t> stringTable;
  std::optional<std::uint32_t> stringTableLength;  // default: stringTable.size() + 4

  // Bytes written after everything else, for sections (or anything else) to
  // point into by explicit overrides.
  std::vector<std::uint8_t> tail;

  // Filled by layout() and build(): file offsets of each section's raw data,
  // of the symbol table, of the string table's content and of the tail.
  std::vector<std::uint32_t> rawOffsets;
  std::uint32_t symbolTableOffset = 0;
  std::uint32_t stringTableContentOffset = 0;
  std::uint32_t tailOffset = 0;

  static extractor::pe::OptionalHeader defaultOptional() {
    extractor::pe::OptionalHeader oh;
    oh.magic = extractor::pe::kMagicPE32;
    oh.majorLinkerVersion = 2;
    oh.sizeOfImage = 0x3000;
    oh.sizeOfHeaders = 0x200;
    oh.sectionAlignment = 0x1000;
    oh.fileAlignment = 0x200;
    oh.subsystem = 3;
    oh.numberOfRvaAndSizes = 16;
    return oh;
  }

  TestSection& addSection(std::string name, std::uint32_t virtualAddress,
                          std::vector<std::uint8_t> raw, std::uint32_t virtualSize = 0x1000) {
    TestSection s;
    s.name = std::move(name);
    s.virtualAddress = virtualAddress;
    s.virtualSize = virtualSize;
    s.raw = std::move(raw);
    sections.push_back(std::move(s));
    return sections.back();
  }

  std::size_t optionalHeaderBytes() const {
    if (!hasOptionalHeader) return 0;
    return (optional.is64() ? 112 : 96) + 8 * std::size_t{optional.numberOfRvaAndSizes};
  }
  std::size_t sectionTableOffset() const {
    return kOptionalOffset + (sizeOfOptionalHeader ? *sizeOfOptionalHeader : optionalHeaderBytes());
  }

  bool symbolsWritten() const { return withSymbolTable || !symbols.empty() || !stringTable.empty(); }

  // Places the raw data after the section table, then the symbols and the
  // string table, then the tail.
  void layout() {
    std::size_t end = sectionTableOffset() + 40 * sections.size();
    auto align = [](std::size_t v) { return (v + 15) & ~std::size_t{15}; };
    rawOffsets.assign(sections.size(), 0);
    for (std::size_t i = 0; i < sections.size(); ++i) {
      if (sections[i].raw.empty()) continue;
      end = align(end);
      rawOffsets[i] = static_cast<std::uint32_t>(end);
      end += sections[i].raw.size();
    }
    symbolTableOffset = 0;
    stringTableContentOffset = 0;
    if (symbolsWritten()) {
      symbolTableOffset = static_cast<std::uint32_t>(align(end));
      stringTableContentOffset = static_cast<std::uint32_t>(symbolTableOffset + symbols.size() + 4);
      end = stringTableContentOffset + stringTable.size();
    }
    tailOffset = static_cast<std::uint32_t>(align(end));
  }

  std::vector<std::uint8_t> build() {
    std::vector<std::uint8_t> b(kPeOffset, 0);
    b[0] = 'M';
    b[1] = 'Z';
    put32(b, 0x3c, kPeOffset);
    putBytes(b, kPeOffset, {'P', 'E', 0, 0});
    layout();
    const bool withSymbols = symbolsWritten();

    // COFF file header.
    put16(b, kCoffOffset, machine);
    put16(b, kCoffOffset + 2,
          numberOfSections ? *numberOfSections : static_cast<std::uint16_t>(sections.size()));
    put32(b, kCoffOffset + 4, timeDateStamp);
    put32(b, kCoffOffset + 8, pointerToSymbolTable ? *pointerToSymbolTable : symbolTableOffset);
    put32(b, kCoffOffset + 12,
          numberOfSymbols ? *numberOfSymbols : static_cast<std::uint32_t>(symbols.size() / 18));
    put16(b, kCoffOffset + 16,
          sizeOfOptionalHeader ? *sizeOfOptionalHeader
                               : static_cast<std::uint16_t>(optionalHeaderBytes()));
    put16(b, kCoffOffset + 18, characteristics);

    if (hasOptionalHeader) writeOptional(b);

    std::size_t t = sectionTableOffset();
    for (std::size_t i = 0; i < sections.size(); ++i, t += 40) {
      const TestSection& s = sections[i];
      if (b.size() < t + 40) b.resize(t + 40);
      for (std::size_t j = 0; j < 8; ++j) b[t + j] = j < s.name.size() ? static_cast<std::uint8_t>(s.name[j]) : 0;
      put32(b, t + 8, s.virtualSize);
      put32(b, t + 12, s.virtualAddress);
      put32(b, t + 16, s.sizeOfRawData ? *s.sizeOfRawData : static_cast<std::uint32_t>(s.raw.size()));
      put32(b, t + 20, s.pointerToRawData ? *s.pointerToRawData : rawOffsets[i]);
      put32(b, t + 24, s.pointerToRelocations);
      put32(b, t + 28, s.pointerToLinenumbers);
      put16(b, t + 32, s.numberOfRelocations);
      put16(b, t + 34, s.numberOfLinenumbers);
      put32(b, t + 36, s.characteristics);
    }
    for (std::size_t i = 0; i < sections.size(); ++i)
      if (!sections[i].raw.empty()) putBytes(b, rawOffsets[i], sections[i].raw);
    if (withSymbols) {
      putBytes(b, symbolTableOffset, symbols);
      const std::size_t st = symbolTableOffset + symbols.size();
      put32(b, st, stringTableLength ? *stringTableLength
                                     : static_cast<std::uint32_t>(stringTable.size() + 4));
      putBytes(b, st + 4, stringTable);
    }
    if (!tail.empty()) putBytes(b, tailOffset, tail);
    if (b.size() < 96) b.resize(96);
    return b;
  }

 private:
  void writeOptional(std::vector<std::uint8_t>& b) const {
    const auto& o = optional;
    const bool is64 = o.is64();
    std::size_t p = kOptionalOffset;
    auto w8 = [&](std::uint8_t v) { if (b.size() < p + 1) b.resize(p + 1); b[p++] = v; };
    auto w16 = [&](std::uint16_t v) { put16(b, p, v); p += 2; };
    auto w32 = [&](std::uint32_t v) { put32(b, p, v); p += 4; };
    auto w64 = [&](std::uint64_t v) { put64(b, p, v); p += 8; };
    auto wWide = [&](std::uint64_t v) { if (is64) w64(v); else w32(static_cast<std::uint32_t>(v)); };
    w16(o.magic);
    w8(o.majorLinkerVersion);
    w8(o.minorLinkerVersion);
    w32(o.sizeOfCode);
    w32(o.sizeOfInitializedData);
    w32(o.sizeOfUninitializedData);
    w32(o.addressOfEntryPoint);
    w32(o.baseOfCode);
    if (!is64) w32(o.baseOfData);
    wWide(o.imageBase);
    w32(o.sectionAlignment);
    w32(o.fileAlignment);
    w16(o.majorOperatingSystemVersion);
    w16(o.minorOperatingSystemVersion);
    w16(o.majorImageVersion);
    w16(o.minorImageVersion);
    w16(o.majorSubsystemVersion);
    w16(o.minorSubsystemVersion);
    w32(o.win32VersionValue);
    w32(o.sizeOfImage);
    w32(o.sizeOfHeaders);
    w32(o.checkSum);
    w16(o.subsystem);
    w16(o.dllCharacteristics);
    wWide(o.sizeOfStackReserve);
    wWide(o.sizeOfStackCommit);
    wWide(o.sizeOfHeapReserve);
    wWide(o.sizeOfHeapCommit);
    w32(o.loaderFlags);
    w32(o.numberOfRvaAndSizes);
    for (std::uint32_t i = 0; i < o.numberOfRvaAndSizes; ++i) {
      const auto d = i < 16 ? o.dataDirectories[i] : extractor::pe::DataDirectory{};
      w32(d.virtualAddress);
      w32(d.size);
    }
  }
};

// A built file with the reader's verdict on it. The bytes live on the heap,
// so the parsed file's views stay valid when this is moved.
class ParsedPE {
 public:
  explicit ParsedPE(std::vector<std::uint8_t> bytes)
      : bytes_(std::make_unique<std::vector<std::uint8_t>>(std::move(bytes))),
        parsed_(extractor::pe::parse(support::Bytes(*bytes_))) {}

  bool ok() const { return parsed_.has_value(); }
  std::string error() const { return ok() ? std::string() : parsed_.error().text(); }
  // Precondition: ok().
  const extractor::pe::File& file() const { return *parsed_; }
  const extractor::pe::File* operator->() const { return &*parsed_; }
  support::Bytes data() const { return *bytes_; }
  const std::vector<std::uint8_t>& bytes() const { return *bytes_; }

 private:
  std::unique_ptr<std::vector<std::uint8_t>> bytes_;
  support::Result<extractor::pe::File> parsed_;
};

inline ParsedPE parseBuilt(PEBuilder& p) { return ParsedPE(p.build()); }

}  // namespace brastow::test
