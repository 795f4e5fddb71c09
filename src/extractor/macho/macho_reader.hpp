#pragma once
// A reader of thin (single-architecture) Mach-O files held in memory. parse()
// walks the load commands once and keeps spans into the file, never copies:
// the section headers' values, the symbol and string tables as spans, and the
// dynamic-symbol-table fields. Everything that can fail is checked while
// parsing, so the accessors below cannot read out of bounds; only a section's
// content is checked when it is asked for.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "extractor/limits.hpp"
#include "extractor/section_content.hpp"
#include "support/byte_reader.hpp"
#include "support/error.hpp"

namespace brastow::extractor::macho {

// mach_header magic values, read in the file's byte order; the lowest bit
// marks the 64-bit form.
inline constexpr std::uint32_t MH_MAGIC = 0xFEEDFACE;
inline constexpr std::uint32_t MH_MAGIC_64 = 0xFEEDFACF;

// Load-command numbers the reader decodes or checks.
inline constexpr std::uint32_t LC_SEGMENT = 0x1;
inline constexpr std::uint32_t LC_SYMTAB = 0x2;
inline constexpr std::uint32_t LC_DYSYMTAB = 0xB;
inline constexpr std::uint32_t LC_LOAD_DYLIB = 0xC;
inline constexpr std::uint32_t LC_SEGMENT_64 = 0x19;
inline constexpr std::uint32_t LC_RPATH = 0x8000001C;

// cputype values of the files made for today's machines (the 64-bit ABI bit
// set on the family).
inline constexpr std::uint32_t CPU_ARCH_ABI64 = 0x01000000;
inline constexpr std::uint32_t CPU_TYPE_X86 = 7;
inline constexpr std::uint32_t CPU_TYPE_ARM = 12;
inline constexpr std::uint32_t CPU_TYPE_X86_64 = CPU_TYPE_X86 | CPU_ARCH_ABI64;
inline constexpr std::uint32_t CPU_TYPE_ARM64 = CPU_TYPE_ARM | CPU_ARCH_ABI64;

// filetype values.
inline constexpr std::uint32_t MH_OBJECT = 1;
inline constexpr std::uint32_t MH_EXECUTE = 2;
inline constexpr std::uint32_t MH_DYLIB = 6;

struct Section {
  std::string_view name;     // sectname up to its first NUL (all 16 bytes without one)
  std::uint64_t addr = 0;    // 32-bit fields of LC_SEGMENT are widened
  std::uint64_t size = 0;
  std::uint32_t offset = 0;  // file offset
  std::uint32_t flags = 0;   // type in the low 8 bits, attributes above
};

// A name that contains "." and begins with "_" loses that first "_"; every
// other name is kept as it stands.
std::string_view symbolName(std::string_view raw);

class Parser;  // the steps of parse(), in macho_reader.cpp

// The symbol table of one LC_SYMTAB command. parse() checked that the entries
// and the string table lie in the file and that every entry's n_strx lies
// below the string table's size.
class Symtab {
 public:
  std::uint32_t count() const { return count_; }
  std::uint32_t entrySize() const { return entrySize_; }  // nlist_64: 16, nlist: 12
  support::Bytes strings() const { return strings_; }     // strsize bytes

  // n_strx of entry i. Precondition: i < count() (the entries lie in the file).
  std::uint32_t strx(std::uint32_t i) const;
  // The text at n_strx up to the first NUL or the end of the string table,
  // before the underscore rule of symbolName. Precondition: i < count().
  std::string_view rawName(std::uint32_t i) const;
  std::string_view name(std::uint32_t i) const { return symbolName(rawName(i)); }

 private:
  friend class Parser;
  Symtab(support::Bytes entries, support::Bytes strings, std::uint32_t count,
         std::uint32_t entrySize, support::Endian endian)
      : entries_(entries), strings_(strings), count_(count), entrySize_(entrySize), endian_(endian) {}

  support::Bytes entries_;  // count entries of entrySize bytes
  support::Bytes strings_;
  std::uint32_t count_;
  std::uint32_t entrySize_;
  support::Endian endian_;
};

// The fields of LC_DYSYMTAB the features use. parse() checked the undefined
// range against the LC_SYMTAB read before it (a later LC_SYMTAB may replace
// that table).
struct Dysymtab {
  std::uint32_t iundefsym = 0;
  std::uint32_t nundefsym = 0;
};

class File {
 public:
  support::Endian endian() const { return endian_; }
  std::uint32_t magic() const { return magic_; }  // MH_MAGIC or MH_MAGIC_64
  bool is64() const { return magic_ == MH_MAGIC_64; }
  std::uint32_t cputype() const { return cputype_; }
  std::uint32_t filetype() const { return filetype_; }

  // Every segment's sections in load-command order, the first
  // kMaxListedSections of them; the count and the sum of sizes cover all.
  std::span<const Section> sections() const { return sections_; }
  std::uint64_t sectionCount() const { return sectionCount_; }
  std::uint64_t sectionSizeSum() const { return sectionSizeSum_; }  // modulo 2^64

  const std::optional<Symtab>& symtab() const { return symtab_; }      // the last LC_SYMTAB
  const std::optional<Dysymtab>& dysymtab() const { return dysymtab_; }  // the last LC_DYSYMTAB

  // Exactly `size` bytes at the section's file offset, whatever its type; a
  // zero-fill section therefore reads the start of the file. Size 0 gives no
  // bytes and no error. Always Codec::None.
  support::Result<ContentSource> content(const Section& s) const;

  // Calls f with the library name of every LC_LOAD_DYLIB command, in
  // load-command order. The names are not stored: a hostile file may hold
  // millions of tiny commands, and a second walk of the validated area costs
  // nothing.
  void forEachLoadDylib(const std::function<void(std::string_view)>& f) const;

 private:
  friend class Parser;
  File() = default;

  support::Bytes data_;
  support::Endian endian_ = support::Endian::Little;
  std::uint32_t magic_ = 0;
  std::uint32_t cputype_ = 0;
  std::uint32_t filetype_ = 0;
  std::vector<Section> sections_;
  std::uint64_t sectionCount_ = 0;
  std::uint64_t sectionSizeSum_ = 0;
  std::optional<Symtab> symtab_;
  std::optional<Dysymtab> dysymtab_;
  support::Bytes loadCommands_;    // the sizeofcmds bytes after the header
  std::uint32_t commandCount_ = 0;  // ncmds, every one checked to lie in loadCommands_
};

// Parses the header and the load commands; the error text names the command,
// the field and its value.
support::Result<File> parse(support::Bytes data);

}  // namespace brastow::extractor::macho
