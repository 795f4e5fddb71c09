#pragma once
// The parsed ELF file: header fields, the section-header table and the dynamic
// symbol table of one file held in memory. Nothing is copied out of the file:
// sections are decoded from the header table on request (a hostile file can
// hold millions of them), names and contents are views into the bytes, and a
// compressed content is inflated in small chunks into a caller's sink.
//
// Parse() validates the whole header table once (offsets, sizes, compression
// headers, name offsets), so section(i) cannot fail afterwards.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "support/byte_reader.hpp"
#include "support/error.hpp"
#include "extractor/section_content.hpp"

namespace brastow::extractor::elf {

inline constexpr std::uint32_t SHT_NULL = 0;
inline constexpr std::uint32_t SHT_STRTAB = 3;
inline constexpr std::uint32_t SHT_NOBITS = 8;
inline constexpr std::uint32_t SHT_DYNSYM = 11;
inline constexpr std::uint64_t SHF_ALLOC = 0x2;
inline constexpr std::uint64_t SHF_COMPRESSED = 0x800;
inline constexpr std::uint32_t ELFCOMPRESS_ZLIB = 1;
inline constexpr std::uint32_t ELFCOMPRESS_ZSTD = 2;
inline constexpr std::uint8_t STB_GLOBAL = 1;
inline constexpr std::uint16_t SHN_UNDEF = 0;

// A compressed content is inflated only to be counted, never kept, but a
// declared size above this is refused outright: no real section comes near it,
// and it bounds the time a decompression bomb can take.
inline constexpr std::uint64_t kMaxInflatedSize = 256ull << 20;


// Symbol and name tables must be held whole to be read at random. When such a
// table is compressed (no linker does this; SHF_ALLOC tables cannot be), it is
// inflated into memory only up to this size, so a bomb cannot exhaust memory.
// A symbol table and its names are held at once: two of these, with the
// process itself, stay inside the 32 MiB an extraction may use beyond the
// file.
inline constexpr std::uint64_t kMaxInflatedTable = 8ull << 20;

struct Section {
  std::uint64_t index = 0;
  std::uint32_t nameOffset = 0;  // sh_name
  std::uint32_t type = 0;
  std::uint64_t flags = 0;       // sh_flags, all 64 bits
  std::uint64_t addr = 0;
  std::uint64_t offset = 0;
  std::uint64_t fileSize = 0;    // sh_size as stored
  std::uint32_t link = 0;
  // sh_size, or for SHF_COMPRESSED the uncompressed size of the compression header.
  std::uint64_t size = 0;
  std::uint32_t compressionType = 0;  // ch_type; SHF_COMPRESSED only
};


// A table held whole: a view into the file, or an inflated copy it owns.
struct Table {
  support::Bytes bytes;
  std::shared_ptr<const std::vector<std::uint8_t>> owned;
};

struct Symbol {
  std::uint32_t nameOffset = 0;
  std::uint8_t info = 0;
  std::uint16_t shndx = 0;

  std::uint8_t binding() const { return static_cast<std::uint8_t>(info >> 4); }
  // An undefined global: what the file needs from elsewhere (weak ones excluded).
  bool imported() const { return binding() == STB_GLOBAL && shndx == SHN_UNDEF; }
};

// The dynamic symbols after entry 0, in table order, with their string table.
class SymbolTable {
 public:
  SymbolTable(Table symbols, Table strings, std::uint64_t entrySize, support::Endian endian,
              bool is64);

  std::uint64_t count() const { return count_; }
  Symbol at(std::uint64_t i) const;  // i < count(); entry i + 1 of the table

  // True when the name at `offset` is a non-empty NUL-terminated text of the
  // string table; any other name reads as the empty text. Constant time.
  bool hasName(std::uint32_t offset) const;
  // The name at `offset` (empty when !hasName). Scans to the NUL: callers that
  // look up many names bound their scanning themselves.
  std::string_view name(std::uint32_t offset) const;
  support::Bytes strings() const { return strings_.bytes; }

 private:
  Table symbols_, strings_;
  std::uint64_t entrySize_;
  std::uint64_t count_;
  std::uint64_t nulBound_;  // one past the last NUL of the string table (0: none)
  support::Endian endian_;
  bool is64_;
};

class ElfFile {
 public:
  static support::Result<ElfFile> Parse(support::Bytes data);

  std::uint8_t elfClass() const { return class_; }
  bool is64() const { return class_ == 2; }
  support::Endian endian() const { return endian_; }
  std::uint16_t type() const { return type_; }
  std::uint16_t machine() const { return machine_; }
  std::uint64_t entry() const { return entry_; }

  std::uint64_t sectionCount() const { return count_; }
  Section section(std::uint64_t i) const;  // i < sectionCount()
  // The section's name in the section-name table; empty when there is none.
  // Scans to the name's NUL, so it is meant for a few sections, not all.
  std::string_view sectionName(const Section& s) const;

  // Where the section's content comes from, by the content rules (compressed,
  // ".zdebug" ZLIB form, plain bytes); an error when it cannot be delivered.
  support::Result<ContentSource> contentSource(const Section& s) const;
  // The content held whole (inflated into memory up to kMaxInflatedTable).
  support::Result<Table> loadTable(const Section& s) const;

  // The first SHT_DYNSYM section's symbols, or why they cannot be read.
  support::Result<SymbolTable> DynamicSymbols() const;

 private:
  ElfFile() = default;
  support::Result<Section> decodeSection(std::uint64_t i) const;
  support::Result<void> parseHeader();
  support::Result<void> parseProgramHeaders(std::uint64_t phoff, std::uint16_t phentsize,
                                            std::uint16_t phnum);
  support::Result<void> parseSections(std::uint64_t shoff, std::uint16_t shentsize,
                                      std::uint16_t shnum, std::uint16_t shstrndx);

  support::Bytes data_;
  std::uint8_t class_ = 0;
  support::Endian endian_ = support::Endian::Little;
  std::uint16_t type_ = 0;
  std::uint16_t machine_ = 0;
  std::uint64_t entry_ = 0;
  support::Bytes headers_;  // the section-header table
  std::uint64_t entrySize_ = 0;
  std::uint64_t count_ = 0;
  bool hasNames_ = false;
  Table names_;             // the section-name table
};

}  // namespace brastow::extractor::elf
