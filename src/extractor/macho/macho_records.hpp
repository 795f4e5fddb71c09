#pragma once
// The fixed records of a Mach-O file and their decoders, in the layout style
// of extractor/record_fields.hpp. The 32- and 64-bit forms of a record have
// the same fields, the 64-bit one with wider addresses and sizes (`wide`), so
// one decoder takes the layout of either form.

#include <cstdint>

#include "extractor/record_fields.hpp"
#include "support/byte_reader.hpp"
#include "support/expects.hpp"

namespace brastow::extractor::macho::records {

// mach_header, and mach_header_64 with a reserved word more.
struct HeaderLayout {
  std::uint64_t recordSize, magic, cputype, filetype, ncmds, sizeofcmds;
};
inline constexpr HeaderLayout kHeader32{
    .recordSize = 28, .magic = 0, .cputype = 4, .filetype = 12, .ncmds = 16, .sizeofcmds = 20};
inline constexpr HeaderLayout kHeader64{
    .recordSize = 32, .magic = 0, .cputype = 4, .filetype = 12, .ncmds = 16, .sizeofcmds = 20};

struct Header {
  std::uint32_t cputype, filetype, ncmds, sizeofcmds;
};
// Precondition: b holds l.recordSize bytes.
inline Header decodeHeader(support::Bytes b, const HeaderLayout& l, support::Endian e) {
  BRASTOW_EXPECTS(b.size() >= l.recordSize);
  return {.cputype = u32At(b, l.cputype, e),
          .filetype = u32At(b, l.filetype, e),
          .ncmds = u32At(b, l.ncmds, e),
          .sizeofcmds = u32At(b, l.sizeofcmds, e)};
}

// load_command: the two fields every command begins with.
struct LoadCommandLayout {
  std::uint64_t recordSize, cmd, cmdsize;
};
inline constexpr LoadCommandLayout kLoadCommand{.recordSize = 8, .cmd = 0, .cmdsize = 4};

struct LoadCommandHeader {
  std::uint32_t cmd, cmdsize;
};
// Precondition: b holds kLoadCommand.recordSize bytes.
inline LoadCommandHeader decodeLoadCommandHeader(support::Bytes b, support::Endian e) {
  return {.cmd = u32At(b, kLoadCommand.cmd, e), .cmdsize = u32At(b, kLoadCommand.cmdsize, e)};
}

// segment_command (LC_SEGMENT) and segment_command_64 (LC_SEGMENT_64); their
// section headers follow them inside the command.
struct SegmentLayout {
  std::uint64_t recordSize, fileoff, filesize, nsects;
  bool wide;  // 64-bit vmaddr, vmsize, fileoff, filesize
};
inline constexpr SegmentLayout kSegment32{
    .recordSize = 56, .fileoff = 32, .filesize = 36, .nsects = 48, .wide = false};
inline constexpr SegmentLayout kSegment64{
    .recordSize = 72, .fileoff = 40, .filesize = 48, .nsects = 64, .wide = true};

struct SegmentCommand {
  std::uint64_t fileoff, filesize;
  std::uint32_t nsects;
};
// Precondition: cmd holds l.recordSize bytes.
inline SegmentCommand decodeSegment(support::Bytes cmd, const SegmentLayout& l, support::Endian e) {
  BRASTOW_EXPECTS(cmd.size() >= l.recordSize);
  return {.fileoff = wordAt(cmd, l.fileoff, l.wide, e),
          .filesize = wordAt(cmd, l.filesize, l.wide, e),
          .nsects = u32At(cmd, l.nsects, e)};
}

// section and section_64.
struct SectionLayout {
  std::uint64_t recordSize, sectname, addr, size, offset, reloff, nreloc, flags;
  bool wide;  // 64-bit addr and size
};
inline constexpr std::uint64_t kSectnameSize = 16;
inline constexpr SectionLayout kSection32{.recordSize = 68, .sectname = 0, .addr = 32, .size = 36, .offset = 40,
                                          .reloff = 48, .nreloc = 52, .flags = 56, .wide = false};
inline constexpr SectionLayout kSection64{.recordSize = 80, .sectname = 0, .addr = 32, .size = 40, .offset = 48,
                                          .reloff = 56, .nreloc = 60, .flags = 64, .wide = true};

struct SectionHeader {
  support::Bytes sectname;  // the 16-byte field
  std::uint64_t addr, size;
  std::uint32_t offset, reloff, nreloc, flags;
};
// Precondition: b holds l.recordSize bytes.
inline SectionHeader decodeSectionHeader(support::Bytes b, const SectionLayout& l, support::Endian e) {
  BRASTOW_EXPECTS(b.size() >= l.recordSize);
  return {.sectname = b.subspan(static_cast<std::size_t>(l.sectname), kSectnameSize),
          .addr = wordAt(b, l.addr, l.wide, e),
          .size = wordAt(b, l.size, l.wide, e),
          .offset = u32At(b, l.offset, e),
          .reloff = u32At(b, l.reloff, e),
          .nreloc = u32At(b, l.nreloc, e),
          .flags = u32At(b, l.flags, e)};
}

// relocation_info and the entries of the indirect symbol table.
inline constexpr std::uint64_t kRelocationSize = 8;
inline constexpr std::uint64_t kIndirectEntrySize = 4;

// symtab_command (LC_SYMTAB).
struct SymtabCommandLayout {
  std::uint64_t recordSize, symoff, nsyms, stroff, strsize;
};
inline constexpr SymtabCommandLayout kSymtabCommand{
    .recordSize = 24, .symoff = 8, .nsyms = 12, .stroff = 16, .strsize = 20};

struct SymtabCommand {
  std::uint32_t symoff, nsyms, stroff, strsize;
};
// Precondition: cmd holds kSymtabCommand.recordSize bytes.
inline SymtabCommand decodeSymtabCommand(support::Bytes cmd, support::Endian e) {
  const SymtabCommandLayout& l = kSymtabCommand;
  BRASTOW_EXPECTS(cmd.size() >= l.recordSize);
  return {.symoff = u32At(cmd, l.symoff, e),
          .nsyms = u32At(cmd, l.nsyms, e),
          .stroff = u32At(cmd, l.stroff, e),
          .strsize = u32At(cmd, l.strsize, e)};
}

// dysymtab_command (LC_DYSYMTAB): the fields the reader uses of its eighteen.
struct DysymtabCommandLayout {
  std::uint64_t recordSize, iundefsym, nundefsym, indirectsymoff, nindirectsyms;
};
inline constexpr DysymtabCommandLayout kDysymtabCommand{
    .recordSize = 80, .iundefsym = 24, .nundefsym = 28, .indirectsymoff = 56, .nindirectsyms = 60};

struct DysymtabCommand {
  std::uint32_t iundefsym, nundefsym, indirectsymoff, nindirectsyms;
};
// Precondition: cmd holds kDysymtabCommand.recordSize bytes.
inline DysymtabCommand decodeDysymtabCommand(support::Bytes cmd, support::Endian e) {
  const DysymtabCommandLayout& l = kDysymtabCommand;
  BRASTOW_EXPECTS(cmd.size() >= l.recordSize);
  return {.iundefsym = u32At(cmd, l.iundefsym, e),
          .nundefsym = u32At(cmd, l.nundefsym, e),
          .indirectsymoff = u32At(cmd, l.indirectsymoff, e),
          .nindirectsyms = u32At(cmd, l.nindirectsyms, e)};
}

// dylib_command (LC_LOAD_DYLIB and its kin: then a timestamp and two
// versions) and rpath_command (LC_RPATH). Each begins with an lc_str, the
// offset of a NUL-terminated text from the command's start, at the same place.
struct NameCommandLayout {
  std::uint64_t recordSize, name;
};
inline constexpr NameCommandLayout kDylibCommand{.recordSize = 24, .name = 8};
inline constexpr NameCommandLayout kRpathCommand{.recordSize = 12, .name = 8};

// The lc_str offset of an LC_LOAD_DYLIB or LC_RPATH. Precondition: cmd holds
// the lc_str field.
inline std::uint32_t decodeNameOffset(support::Bytes cmd, support::Endian e) {
  static_assert(kDylibCommand.name == kRpathCommand.name);
  return u32At(cmd, kDylibCommand.name, e);
}

// nlist and nlist_64: n_strx leads both.
struct NlistLayout {
  std::uint32_t recordSize;
  std::uint64_t strx;
};
inline constexpr NlistLayout kNlist32{.recordSize = 12, .strx = 0};
inline constexpr NlistLayout kNlist64{.recordSize = 16, .strx = 0};

// n_strx of the entry at `at`. Precondition: the entry lies in b.
inline std::uint32_t decodeStrx(support::Bytes b, std::uint64_t at, support::Endian e) {
  static_assert(kNlist32.strx == kNlist64.strx);
  return u32At(b, at + kNlist32.strx, e);
}

}  // namespace brastow::extractor::macho::records
