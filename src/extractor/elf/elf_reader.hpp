#pragma once
// The parsed ELF file: header fields, the section-header table and the dynamic
// symbol table of one file held in memory. Nothing is copied out of the file:
// sections are decoded from the header table on request (a hostile file can
// hold millions of them), names and contents are views into the bytes, and a
// compressed content is inflated in small chunks into a caller's sink.
//
// parse() validates the whole header table once (offsets, sizes, compression
// headers, name offsets), so section(i) and sectionName() cannot fail
// afterwards. A File cannot be changed once parsed, except for what is left of
// its decompression budget, which deliver() spends: a File is read by one
// thread at a time.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "extractor/limits.hpp"
#include "extractor/section_content.hpp"
#include "support/byte_reader.hpp"
#include "support/error.hpp"

namespace brastow::extractor::elf {

// e_ident values the reader accepts.
inline constexpr std::uint8_t ELFCLASS32 = 1;
inline constexpr std::uint8_t ELFCLASS64 = 2;
inline constexpr std::uint8_t ELFDATA2LSB = 1;
inline constexpr std::uint8_t ELFDATA2MSB = 2;
inline constexpr std::uint8_t EV_CURRENT = 1;

// Section types (sh_type).
inline constexpr std::uint32_t SHT_NULL = 0;
inline constexpr std::uint32_t SHT_PROGBITS = 1;
inline constexpr std::uint32_t SHT_STRTAB = 3;
inline constexpr std::uint32_t SHT_NOBITS = 8;
inline constexpr std::uint32_t SHT_DYNSYM = 11;

// Section flags (sh_flags).
inline constexpr std::uint64_t SHF_ALLOC = 0x2;
inline constexpr std::uint64_t SHF_COMPRESSED = 0x800;

// Compression types (ch_type).
inline constexpr std::uint32_t ELFCOMPRESS_ZLIB = 1;
inline constexpr std::uint32_t ELFCOMPRESS_ZSTD = 2;

// Symbol binding (the high four bits of st_info).
inline constexpr std::uint8_t STB_GLOBAL = 1;

// Special section indices. A count or index at or above SHN_LORESERVE does not
// fit the 16-bit header fields and is kept in section entry 0; SHN_XINDEX in
// e_shstrndx says so.
inline constexpr std::uint16_t SHN_UNDEF = 0;
inline constexpr std::uint16_t SHN_LORESERVE = 0xff00;
inline constexpr std::uint16_t SHN_XINDEX = 0xffff;

// The class and byte order of a file: which form its records take.
struct Form {
  bool is64 = false;
  support::Endian endian = support::Endian::Little;
};

// A section header as the feature steps see it. Its fields take the names of
// the header's fields, but for two: a name offset is `nameOffset`, since the
// name is text that sectionName() looks up, and the stored sh_size is
// `fileSize`, since `size` is what the content inflates to.
struct Section {
  std::uint64_t index = 0;
  std::uint32_t nameOffset = 0;  // sh_name
  std::uint32_t type = 0;
  std::uint64_t flags = 0;       // all 64 bits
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
  std::uint32_t nameOffset = 0;  // st_name, an offset into the symbols' string table
  std::uint8_t info = 0;
  std::uint16_t shndx = 0;

  std::uint8_t binding() const { return static_cast<std::uint8_t>(info >> 4); }
  // An undefined global: what the file needs from elsewhere (weak ones excluded).
  bool imported() const { return binding() == STB_GLOBAL && shndx == SHN_UNDEF; }
};

// The dynamic symbols after entry 0, in table order, with their string table.
// Built by File::dynamicSymbols(), which checked that the table is a whole
// number of entries, at least one.
class SymbolTable {
 public:
  std::uint64_t count() const { return count_; }
  // Entry i + 1 of the table. Precondition: i < count().
  Symbol at(std::uint64_t i) const;

  // True when the name at `offset` is a non-empty NUL-terminated text of the
  // string table; any other name reads as the empty text. Constant time.
  bool hasName(std::uint32_t offset) const;
  // The name at `offset` (empty when !hasName). Scans to the NUL, never past
  // the table: callers that look up many names bound their scanning themselves.
  std::string_view name(std::uint32_t offset) const;
  support::Bytes strings() const { return strings_.bytes; }

 private:
  friend class File;
  SymbolTable(Table symbols, Table strings, Form form);

  Table symbols_, strings_;
  Form form_;
  std::uint64_t entrySize_;
  std::uint64_t count_;
  std::uint64_t nulBound_;  // one past the last NUL of the string table (0: none)
};

class File;
class Parser;  // the steps of parse(), in elf_reader.cpp

// Reads the header, the program-header table (checked, not kept) and the
// section-header table with its section-name table. The error names the field
// and value that made the file unreadable.
support::Result<File> parse(support::Bytes data);

class File {
 public:
  bool is64() const { return form_.is64; }  // ELFCLASS64
  std::uint16_t type() const { return type_; }
  std::uint16_t machine() const { return machine_; }
  std::uint64_t entry() const { return entry_; }

  std::uint64_t sectionCount() const { return count_; }
  // Section i of the header table. Precondition: i < sectionCount().
  Section section(std::uint64_t i) const;
  // The section's name in the section-name table; empty when there is none.
  // Scans to the name's NUL, so it is meant for a few sections, not all.
  // Precondition: `s` came from this file's section().
  std::string_view sectionName(const Section& s) const;

  // Where the section's content comes from: the stored bytes; for
  // SHF_COMPRESSED the stream after the compression header; for a ".zdebug"
  // section that starts "ZLIB", the older GNU form's zlib stream. An error
  // when it cannot be delivered (outside the file, unknown codec, too large).
  support::Result<ContentSource> content(const Section& s) const;

  // Streams `src`, the content() of `s`, into `sink`. A compressed content
  // takes its whole uncompressed size from the file's decompression budget
  // before it is inflated, so that no stream stops halfway for want of
  // budget; when less is left, it is an error and nothing is inflated. Every
  // inflation of this file's contents goes through here.
  support::Result<void> deliver(const Section& s, const ContentSource& src,
                                const ByteSink& sink) const;

  // The first SHT_DYNSYM section's symbols, or why they cannot be read.
  support::Result<SymbolTable> dynamicSymbols() const;

 private:
  friend class Parser;
  File() = default;

  // Entry i of the section-header table. Precondition: i < count_.
  support::Bytes headerRecord(std::uint64_t i) const;
  support::Result<Section> decodeSection(std::uint64_t i) const;
  // The content held whole (inflated into memory up to kMaxInflatedTable).
  support::Result<Table> loadTable(const Section& s) const;

  support::Bytes data_;
  Form form_;
  std::uint16_t type_ = 0;
  std::uint16_t machine_ = 0;
  std::uint64_t entry_ = 0;
  support::Bytes headers_;  // the section-header table, count_ entries
  std::uint64_t entrySize_ = 0;
  std::uint64_t count_ = 0;
  bool hasNames_ = false;
  Table names_;              // the section-name table
  std::uint64_t nameBound_ = 0;  // one past its last NUL; every sh_name is below it
  // inflateBudget() of the file's size, less what deliver() has taken.
  mutable std::uint64_t inflateLeft_ = 0;
};

}  // namespace brastow::extractor::elf
