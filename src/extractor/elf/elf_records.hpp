#pragma once
// The fixed-size records of an ELF file and their decoders, in the layout
// style of extractor/record_fields.hpp. Each record has a 32-bit and a 64-bit
// form that differ in field order and width, so each form has its own layout;
// `wide` says whether the address, offset and size fields are 64 bits.

#include <cstdint>

#include "extractor/elf/elf_reader.hpp"
#include "extractor/record_fields.hpp"
#include "support/byte_reader.hpp"
#include "support/expects.hpp"

namespace brastow::extractor::elf {

// --- Identification: the first 16 bytes, the same in both forms --------------
struct IdentLayout {
  std::uint64_t recordSize, elfClass, data, version;  // EI_CLASS, EI_DATA, EI_VERSION
};
inline constexpr IdentLayout kIdent{.recordSize = 16, .elfClass = 4, .data = 5, .version = 6};

// --- File header (Elf32_Ehdr / Elf64_Ehdr) ---------------------------------------
struct FileHeaderLayout {
  std::uint64_t recordSize, type, machine, version, entry, phoff, shoff, phentsize, phnum, shentsize,
      shnum, shstrndx;
  bool wide;
};
inline constexpr FileHeaderLayout kFileHeader32{
    .recordSize = 52, .type = 16, .machine = 18, .version = 20, .entry = 24, .phoff = 28, .shoff = 32,
    .phentsize = 42, .phnum = 44, .shentsize = 46, .shnum = 48, .shstrndx = 50, .wide = false};
inline constexpr FileHeaderLayout kFileHeader64{
    .recordSize = 64, .type = 16, .machine = 18, .version = 20, .entry = 24, .phoff = 32, .shoff = 40,
    .phentsize = 54, .phnum = 56, .shentsize = 58, .shnum = 60, .shstrndx = 62, .wide = true};
inline constexpr const FileHeaderLayout& fileHeaderLayout(Form f) {
  return f.is64 ? kFileHeader64 : kFileHeader32;
}

struct FileHeader {
  std::uint16_t type, machine;
  std::uint32_t version;
  std::uint64_t entry, phoff, shoff;
  std::uint16_t phentsize, phnum, shentsize, shnum, shstrndx;
};

// Precondition: `record` holds the whole file header of form `f`.
inline FileHeader decodeFileHeader(support::Bytes record, Form f) {
  const FileHeaderLayout& l = fileHeaderLayout(f);
  BRASTOW_EXPECTS(record.size() >= l.recordSize);
  const support::Endian e = f.endian;
  return {.type = u16At(record, l.type, e),
          .machine = u16At(record, l.machine, e),
          .version = u32At(record, l.version, e),
          .entry = wordAt(record, l.entry, l.wide, e),
          .phoff = wordAt(record, l.phoff, l.wide, e),
          .shoff = wordAt(record, l.shoff, l.wide, e),
          .phentsize = u16At(record, l.phentsize, e),
          .phnum = u16At(record, l.phnum, e),
          .shentsize = u16At(record, l.shentsize, e),
          .shnum = u16At(record, l.shnum, e),
          .shstrndx = u16At(record, l.shstrndx, e)};
}

// --- Section header (Elf32_Shdr / Elf64_Shdr) --------------------------------
struct SectionHeaderLayout {
  std::uint64_t recordSize, name, type, flags, addr, offset, size, link;
  bool wide;  // also sh_flags
};
inline constexpr SectionHeaderLayout kSectionHeader32{.recordSize = 40, .name = 0, .type = 4, .flags = 8,
                                                      .addr = 12, .offset = 16, .size = 20, .link = 24,
                                                      .wide = false};
inline constexpr SectionHeaderLayout kSectionHeader64{.recordSize = 64, .name = 0, .type = 4, .flags = 8,
                                                      .addr = 16, .offset = 24, .size = 32, .link = 40,
                                                      .wide = true};
inline constexpr const SectionHeaderLayout& sectionHeaderLayout(Form f) {
  return f.is64 ? kSectionHeader64 : kSectionHeader32;
}

struct SectionHeader {
  std::uint32_t name = 0;  // an offset into the section-name table
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t addr = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;  // as stored: compressed content counts its stream
  std::uint32_t link = 0;
};

// Precondition: `record` holds at least one section header of form `f`.
inline SectionHeader decodeSectionHeader(support::Bytes record, Form f) {
  const SectionHeaderLayout& l = sectionHeaderLayout(f);
  BRASTOW_EXPECTS(record.size() >= l.recordSize);
  const support::Endian e = f.endian;
  return {.name = u32At(record, l.name, e),
          .type = u32At(record, l.type, e),
          .flags = wordAt(record, l.flags, l.wide, e),
          .addr = wordAt(record, l.addr, l.wide, e),
          .offset = wordAt(record, l.offset, l.wide, e),
          .size = wordAt(record, l.size, l.wide, e),
          .link = u32At(record, l.link, e)};
}

// --- Program header (Elf32_Phdr / Elf64_Phdr): the two fields the reader checks
struct ProgramHeaderLayout {
  std::uint64_t recordSize, offset, filesz;
  bool wide;
};
inline constexpr ProgramHeaderLayout kProgramHeader32{.recordSize = 32, .offset = 4, .filesz = 16, .wide = false};
inline constexpr ProgramHeaderLayout kProgramHeader64{.recordSize = 56, .offset = 8, .filesz = 32, .wide = true};
inline constexpr const ProgramHeaderLayout& programHeaderLayout(Form f) {
  return f.is64 ? kProgramHeader64 : kProgramHeader32;
}

struct ProgramHeader {
  std::uint64_t offset = 0;
  std::uint64_t filesz = 0;
};

// Precondition: `record` holds at least one program header of form `f`.
inline ProgramHeader decodeProgramHeader(support::Bytes record, Form f) {
  const ProgramHeaderLayout& l = programHeaderLayout(f);
  BRASTOW_EXPECTS(record.size() >= l.recordSize);
  return {.offset = wordAt(record, l.offset, l.wide, f.endian),
          .filesz = wordAt(record, l.filesz, l.wide, f.endian)};
}

// --- Compression header (Elf32_Chdr / Elf64_Chdr), first in SHF_COMPRESSED content
struct CompressionHeaderLayout {
  std::uint64_t recordSize, type, size;
  bool wide;
};
inline constexpr CompressionHeaderLayout kCompressionHeader32{.recordSize = 12, .type = 0, .size = 4, .wide = false};
inline constexpr CompressionHeaderLayout kCompressionHeader64{.recordSize = 24, .type = 0, .size = 8, .wide = true};
inline constexpr const CompressionHeaderLayout& compressionHeaderLayout(Form f) {
  return f.is64 ? kCompressionHeader64 : kCompressionHeader32;
}

struct CompressionHeader {
  std::uint32_t type = 0;
  std::uint64_t size = 0;  // uncompressed
};

// Precondition: `record` holds at least one compression header of form `f`.
inline CompressionHeader decodeCompressionHeader(support::Bytes record, Form f) {
  const CompressionHeaderLayout& l = compressionHeaderLayout(f);
  BRASTOW_EXPECTS(record.size() >= l.recordSize);
  return {.type = u32At(record, l.type, f.endian), .size = wordAt(record, l.size, l.wide, f.endian)};
}

// --- Symbol (Elf32_Sym / Elf64_Sym) ------------------------------------------
struct SymbolLayout {
  std::uint64_t recordSize, name, info, shndx;
};
inline constexpr SymbolLayout kSymbol32{.recordSize = 16, .name = 0, .info = 12, .shndx = 14};
inline constexpr SymbolLayout kSymbol64{.recordSize = 24, .name = 0, .info = 4, .shndx = 6};
inline constexpr const SymbolLayout& symbolLayout(Form f) { return f.is64 ? kSymbol64 : kSymbol32; }

// Precondition: `record` holds at least one symbol of form `f`.
inline Symbol decodeSymbol(support::Bytes record, Form f) {
  const SymbolLayout& l = symbolLayout(f);
  BRASTOW_EXPECTS(record.size() >= l.recordSize);
  return {.nameOffset = u32At(record, l.name, f.endian),
          .info = u8At(record, l.info),
          .shndx = u16At(record, l.shndx, f.endian)};
}

// --- The older GNU compressed form: ".zdebug*" content begins "ZLIB" and the
// uncompressed size as a big-endian 64-bit number, whatever the file's order.
struct ZdebugHeaderLayout {
  std::uint64_t recordSize, magic, size;
};
inline constexpr ZdebugHeaderLayout kZdebugHeader{.recordSize = 12, .magic = 0, .size = 4};

}  // namespace brastow::extractor::elf
