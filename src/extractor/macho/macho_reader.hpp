#pragma once
// A reader of thin (single-architecture) Mach-O files held in memory. Parsing
// walks the load commands once and keeps spans into the file, never copies:
// the section headers' values, the symbol and string tables as spans, and the
// dynamic-symbol-table fields. Everything that can fail is checked while
// parsing, so the accessors below cannot read out of bounds; only a section's
// content is checked when it is asked for.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "support/byte_reader.hpp"
#include "support/error.hpp"

namespace brastow::extractor {

inline constexpr std::uint32_t kMachOMagic32 = 0xFEEDFACE;
inline constexpr std::uint32_t kMachOMagic64 = 0xFEEDFACF;

inline constexpr std::uint32_t kLcSegment = 0x1;
inline constexpr std::uint32_t kLcSymtab = 0x2;
inline constexpr std::uint32_t kLcDysymtab = 0xB;
inline constexpr std::uint32_t kLcLoadDylib = 0xC;
inline constexpr std::uint32_t kLcSegment64 = 0x19;
inline constexpr std::uint32_t kLcRpath = 0x8000001C;

inline constexpr std::size_t kMaxListedSections = 4096;

// LC_SYMTAB commands are 24 bytes, so a 100 MiB file can hold four million
// of them, and every one has its n_strx values checked. The checks wait in a
// list of at most this many distinct tables (1.5 MiB), which is checked and
// emptied whenever it fills: each batch costs one sweep over the entries its
// tables cover, and a file makes at most a few dozen batches.
inline constexpr std::size_t kMaxPendingStrxChecks = std::size_t{1} << 16;

struct MachOSection {
  std::string_view name;  // sectname up to its first NUL (all 16 bytes without one)
  std::uint64_t addr = 0;    // 32-bit fields of LC_SEGMENT are widened
  std::uint64_t size = 0;
  std::uint32_t offset = 0;  // file offset
  std::uint32_t flags = 0;   // type in the low 8 bits, attributes above
};

// The symbol table of one LC_SYMTAB command. Every entry's n_strx has been
// checked to lie below the string table's size.
struct MachOSymtab {
  support::Bytes entries;   // count entries of entrySize bytes
  support::Bytes strings;   // the string table, strsize bytes
  std::uint32_t count = 0;
  std::uint32_t entrySize = 0;  // 16 with the 64-bit magic, 12 otherwise
  support::Endian endian = support::Endian::Little;

  // n_strx of entry i (i < count).
  std::uint32_t strx(std::uint32_t i) const;
  // The text at n_strx up to the first NUL or the end of the string table,
  // before the underscore rule of machOSymbolName.
  std::string_view rawName(std::uint32_t i) const;
  std::string_view name(std::uint32_t i) const;
};

// A name that contains "." and begins with "_" loses that first "_"; every
// other name is kept as it stands.
std::string_view machOSymbolName(std::string_view raw);

struct MachODysymtab {
  std::uint32_t iundefsym = 0;
  std::uint32_t nundefsym = 0;
};

struct MachOFile {
  support::Bytes data;
  support::Endian endian = support::Endian::Little;
  std::uint32_t magic = 0;  // 0xFEEDFACE or 0xFEEDFACF in the file's byte order
  std::uint32_t cputype = 0;
  std::uint32_t filetype = 0;
  // Every segment's sections in load-command order, the first
  // kMaxListedSections of them listed: a 100 MiB file can announce 1.3
  // million section headers, 50 MiB of listing, while the features read ten.
  // The count and the sum of sizes cover all of them.
  std::vector<MachOSection> sections;
  std::uint64_t sectionCount = 0;
  std::uint64_t sectionSizeSum = 0;  // modulo 2^64
  std::optional<MachOSymtab> symtab;     // the last LC_SYMTAB
  std::optional<MachODysymtab> dysymtab; // the last LC_DYSYMTAB

  bool is64() const { return magic == kMachOMagic64; }

  // Exactly `size` bytes at the section's file offset, whatever its type; a
  // zero-fill section therefore reads the start of the file. Size 0 gives no
  // bytes and no error.
  support::Result<support::Bytes> sectionData(const MachOSection& s) const;

  // Calls f with the library name of every LC_LOAD_DYLIB command, in
  // load-command order. The names are not stored: a hostile file may hold
  // millions of tiny commands, and a second walk of the validated area costs
  // nothing.
  void forEachLoadDylib(const std::function<void(std::string_view)>& f) const;

  support::Bytes loadCommands;  // the sizeofcmds bytes after the header
  std::uint32_t commandCount = 0;  // ncmds
};

// Parses the header and the load commands; the error text names the command,
// the field and its value.
support::Result<MachOFile> ParseMachO(support::Bytes data);

}  // namespace brastow::extractor
