#pragma once
// The fixed records of a Mach-O file and their decoders, for the reader's own
// files. Each record's fields are read at the offsets named here; a decoder
// reads without bounds checks, so its precondition is that the span holds the
// whole record, which the reader checked before calling it (asserted with
// BRASTOW_EXPECTS). The 32- and 64-bit forms of a record have the same fields,
// the 64-bit one with wider addresses and sizes, so one decoder takes the
// layout of either form.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "support/byte_reader.hpp"
#include "support/expects.hpp"

namespace brastow::extractor::macho::records {

// Precondition: [at, at + 4) lies in b.
inline std::uint32_t u32At(support::Bytes b, std::uint64_t at, support::Endian e) {
  BRASTOW_EXPECTS(support::inRange(at, 4, b.size()));
  return support::loadUnchecked<std::uint32_t>(b.data() + at, e);
}

// A 32-bit field, or a 64-bit one when `wide`. Precondition: the field lies in b.
inline std::uint64_t wordAt(support::Bytes b, std::uint64_t at, bool wide, support::Endian e) {
  if (!wide) return u32At(b, at, e);
  BRASTOW_EXPECTS(support::inRange(at, 8, b.size()));
  return support::loadUnchecked<std::uint64_t>(b.data() + at, e);
}

// A fixed-size text field or a string-table tail: up to the first NUL, or all
// of it without one.
inline std::string_view textUpToNul(support::Bytes b) {
  const auto* p = reinterpret_cast<const char*>(b.data());
  const void* nul = b.empty() ? nullptr : std::memchr(p, 0, b.size());
  return {p, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - p) : b.size()};
}

// Numbers in error texts.
inline std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}
inline std::string dec(std::uint64_t v) { return std::to_string(v); }

// mach_header (28 bytes) and mach_header_64 (32: a reserved word more).
namespace header {
inline constexpr std::uint64_t kMagic = 0;
inline constexpr std::uint64_t kCputype = 4;
inline constexpr std::uint64_t kFiletype = 12;  // after cpusubtype
inline constexpr std::uint64_t kNcmds = 16;
inline constexpr std::uint64_t kSizeofcmds = 20;
inline constexpr std::uint64_t kSize32 = 28;
inline constexpr std::uint64_t kSize64 = 32;
}  // namespace header

struct Header {
  std::uint32_t cputype, filetype, ncmds, sizeofcmds;
};
// Precondition: b holds header::kSize32 bytes.
inline Header decodeHeader(support::Bytes b, support::Endian e) {
  BRASTOW_EXPECTS(b.size() >= header::kSize32);
  return {u32At(b, header::kCputype, e), u32At(b, header::kFiletype, e), u32At(b, header::kNcmds, e),
          u32At(b, header::kSizeofcmds, e)};
}

// load_command: the two fields every command begins with.
namespace load_command {
inline constexpr std::uint64_t kCmd = 0;
inline constexpr std::uint64_t kCmdsize = 4;
inline constexpr std::uint64_t kSize = 8;
}  // namespace load_command

struct LoadCommandHeader {
  std::uint32_t cmd, cmdsize;
};
// Precondition: b holds load_command::kSize bytes.
inline LoadCommandHeader decodeLoadCommandHeader(support::Bytes b, support::Endian e) {
  return {u32At(b, load_command::kCmd, e), u32At(b, load_command::kCmdsize, e)};
}

// segment_command (LC_SEGMENT) and segment_command_64 (LC_SEGMENT_64); their
// section headers follow them inside the command.
struct SegmentLayout {
  std::uint64_t size;
  std::uint64_t fileoff, filesize, nsects;
  bool wide;  // 64-bit vmaddr, vmsize, fileoff, filesize
};
inline constexpr SegmentLayout kSegment32{.size = 56, .fileoff = 32, .filesize = 36, .nsects = 48, .wide = false};
inline constexpr SegmentLayout kSegment64{.size = 72, .fileoff = 40, .filesize = 48, .nsects = 64, .wide = true};

struct SegmentCommand {
  std::uint64_t fileoff, filesize;
  std::uint32_t nsects;
};
// Precondition: cmd holds l.size bytes.
inline SegmentCommand decodeSegment(support::Bytes cmd, const SegmentLayout& l, support::Endian e) {
  BRASTOW_EXPECTS(cmd.size() >= l.size);
  return {wordAt(cmd, l.fileoff, l.wide, e), wordAt(cmd, l.filesize, l.wide, e), u32At(cmd, l.nsects, e)};
}

// section (68 bytes) and section_64 (80).
struct SectionLayout {
  std::uint64_t size;
  std::uint64_t sectname, addr, sizeField, offset, reloff, nreloc, flags;
  bool wide;  // 64-bit addr and size
};
inline constexpr std::uint64_t kSectnameSize = 16;
inline constexpr SectionLayout kSection32{.size = 68, .sectname = 0, .addr = 32, .sizeField = 36, .offset = 40,
                                          .reloff = 48, .nreloc = 52, .flags = 56, .wide = false};
inline constexpr SectionLayout kSection64{.size = 80, .sectname = 0, .addr = 32, .sizeField = 40, .offset = 48,
                                          .reloff = 56, .nreloc = 60, .flags = 64, .wide = true};

struct SectionHeader {
  support::Bytes sectname;  // the 16-byte field
  std::uint64_t addr, size;
  std::uint32_t offset, reloff, nreloc, flags;
};
// Precondition: b holds l.size bytes.
inline SectionHeader decodeSectionHeader(support::Bytes b, const SectionLayout& l, support::Endian e) {
  BRASTOW_EXPECTS(b.size() >= l.size);
  return {b.subspan(static_cast<std::size_t>(l.sectname), kSectnameSize),
          wordAt(b, l.addr, l.wide, e),
          wordAt(b, l.sizeField, l.wide, e),
          u32At(b, l.offset, e),
          u32At(b, l.reloff, e),
          u32At(b, l.nreloc, e),
          u32At(b, l.flags, e)};
}

// relocation_info and the entries of the indirect symbol table.
inline constexpr std::uint64_t kRelocationSize = 8;
inline constexpr std::uint64_t kIndirectEntrySize = 4;

// symtab_command (LC_SYMTAB).
namespace symtab_command {
inline constexpr std::uint64_t kSymoff = 8;
inline constexpr std::uint64_t kNsyms = 12;
inline constexpr std::uint64_t kStroff = 16;
inline constexpr std::uint64_t kStrsize = 20;
inline constexpr std::uint64_t kSize = 24;
}  // namespace symtab_command

struct SymtabCommand {
  std::uint32_t symoff, nsyms, stroff, strsize;
};
// Precondition: cmd holds symtab_command::kSize bytes.
inline SymtabCommand decodeSymtabCommand(support::Bytes cmd, support::Endian e) {
  BRASTOW_EXPECTS(cmd.size() >= symtab_command::kSize);
  return {u32At(cmd, symtab_command::kSymoff, e), u32At(cmd, symtab_command::kNsyms, e),
          u32At(cmd, symtab_command::kStroff, e), u32At(cmd, symtab_command::kStrsize, e)};
}

// dysymtab_command (LC_DYSYMTAB): the fields the reader uses of its eighteen.
namespace dysymtab_command {
inline constexpr std::uint64_t kIundefsym = 24;
inline constexpr std::uint64_t kNundefsym = 28;
inline constexpr std::uint64_t kIndirectsymoff = 56;
inline constexpr std::uint64_t kNindirectsyms = 60;
inline constexpr std::uint64_t kSize = 80;
}  // namespace dysymtab_command

struct DysymtabCommand {
  std::uint32_t iundefsym, nundefsym, indirectsymoff, nindirectsyms;
};
// Precondition: cmd holds dysymtab_command::kSize bytes.
inline DysymtabCommand decodeDysymtabCommand(support::Bytes cmd, support::Endian e) {
  BRASTOW_EXPECTS(cmd.size() >= dysymtab_command::kSize);
  return {u32At(cmd, dysymtab_command::kIundefsym, e), u32At(cmd, dysymtab_command::kNundefsym, e),
          u32At(cmd, dysymtab_command::kIndirectsymoff, e), u32At(cmd, dysymtab_command::kNindirectsyms, e)};
}

// dylib_command (LC_LOAD_DYLIB and its kin) and rpath_command (LC_RPATH): an
// lc_str, the offset of a NUL-terminated text from the command's start, first.
namespace dylib_command {
inline constexpr std::uint64_t kNameOffset = 8;
inline constexpr std::uint64_t kSize = 24;  // then timestamp and two versions
}  // namespace dylib_command
namespace rpath_command {
inline constexpr std::uint64_t kPathOffset = 8;
inline constexpr std::uint64_t kSize = 12;
}  // namespace rpath_command

// The lc_str offset of an LC_LOAD_DYLIB or LC_RPATH. Precondition: cmd holds
// the lc_str field.
inline std::uint32_t decodeNameOffset(support::Bytes cmd, support::Endian e) {
  static_assert(dylib_command::kNameOffset == rpath_command::kPathOffset);
  return u32At(cmd, dylib_command::kNameOffset, e);
}

// nlist (12 bytes) and nlist_64 (16): n_strx leads both.
namespace nlist {
inline constexpr std::uint64_t kStrx = 0;
inline constexpr std::uint32_t kSize32 = 12;
inline constexpr std::uint32_t kSize64 = 16;
}  // namespace nlist

// n_strx of the entry at `at`. Precondition: the entry lies in b.
inline std::uint32_t decodeStrx(support::Bytes b, std::uint64_t at, support::Endian e) {
  return u32At(b, at + nlist::kStrx, e);
}

}  // namespace brastow::extractor::macho::records
