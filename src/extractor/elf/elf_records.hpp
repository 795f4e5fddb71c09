#pragma once
// The fixed-size records of an ELF file, decoded field by field from bytes the
// reader has already sliced out of the file. Each record has a 32-bit and a
// 64-bit form that differ in field order and width, so each form's field
// offsets are written down once here and nowhere else. A decoder is handed a
// span at least one record long (the reader checked the range before slicing)
// and asserts that with BRASTOW_EXPECTS, so the loads inside need no checks
// of their own.

#include <cstdint>

#include "extractor/elf/elf_reader.hpp"
#include "support/byte_reader.hpp"
#include "support/expects.hpp"

namespace brastow::extractor::elf {

// An address, offset or size field: 4 bytes in the 32-bit form, 8 in the 64-bit one.
inline std::uint64_t loadWord(const std::uint8_t* p, Form f) {
  return f.is64 ? support::loadUnchecked<std::uint64_t>(p, f.endian)
                : support::loadUnchecked<std::uint32_t>(p, f.endian);
}

// --- File header (Elf32_Ehdr / Elf64_Ehdr) ----------------------------------
// The 16 identification bytes come first in both forms.
inline constexpr std::uint64_t kIdentSize = 16;
inline constexpr std::uint64_t kIdentClass = 4;    // EI_CLASS
inline constexpr std::uint64_t kIdentData = 5;     // EI_DATA
inline constexpr std::uint64_t kIdentVersion = 6;  // EI_VERSION
inline constexpr std::uint64_t kFileHeaderSize32 = 52;
inline constexpr std::uint64_t kFileHeaderSize64 = 64;
inline constexpr std::uint64_t fileHeaderSize(Form f) {
  return f.is64 ? kFileHeaderSize64 : kFileHeaderSize32;
}

// --- Section header (Elf32_Shdr / Elf64_Shdr) --------------------------------
struct SectionHeaderFields {
  std::uint64_t size, name, type, flags, addr, offset, fileSize, link;
};
inline constexpr SectionHeaderFields kSectionHeader32{40, 0, 4, 8, 12, 16, 20, 24};
inline constexpr SectionHeaderFields kSectionHeader64{64, 0, 4, 8, 16, 24, 32, 40};
inline constexpr const SectionHeaderFields& sectionHeaderFields(Form f) {
  return f.is64 ? kSectionHeader64 : kSectionHeader32;
}

struct SectionHeader {
  std::uint32_t nameOffset = 0;  // sh_name
  std::uint32_t type = 0;        // sh_type
  std::uint64_t flags = 0;       // sh_flags (32 bits wide in the 32-bit form)
  std::uint64_t addr = 0;        // sh_addr
  std::uint64_t offset = 0;      // sh_offset
  std::uint64_t fileSize = 0;    // sh_size
  std::uint32_t link = 0;        // sh_link
};

// Precondition: `record` holds at least one section header of form `f`.
inline SectionHeader decodeSectionHeader(support::Bytes record, Form f) {
  const SectionHeaderFields& at = sectionHeaderFields(f);
  BRASTOW_EXPECTS(record.size() >= at.size);
  const std::uint8_t* p = record.data();
  SectionHeader h;
  h.nameOffset = support::loadUnchecked<std::uint32_t>(p + at.name, f.endian);
  h.type = support::loadUnchecked<std::uint32_t>(p + at.type, f.endian);
  h.flags = loadWord(p + at.flags, f);
  h.addr = loadWord(p + at.addr, f);
  h.offset = loadWord(p + at.offset, f);
  h.fileSize = loadWord(p + at.fileSize, f);
  h.link = support::loadUnchecked<std::uint32_t>(p + at.link, f.endian);
  return h;
}

// --- Program header (Elf32_Phdr / Elf64_Phdr) --------------------------------
// Only the two fields the reader checks are decoded.
struct ProgramHeaderFields {
  std::uint64_t size, offset, fileSize;
};
inline constexpr ProgramHeaderFields kProgramHeader32{32, 4, 16};
inline constexpr ProgramHeaderFields kProgramHeader64{56, 8, 32};
inline constexpr const ProgramHeaderFields& programHeaderFields(Form f) {
  return f.is64 ? kProgramHeader64 : kProgramHeader32;
}

struct ProgramHeader {
  std::uint64_t offset = 0;    // p_offset
  std::uint64_t fileSize = 0;  // p_filesz
};

// Precondition: `record` holds at least one program header of form `f`.
inline ProgramHeader decodeProgramHeader(support::Bytes record, Form f) {
  const ProgramHeaderFields& at = programHeaderFields(f);
  BRASTOW_EXPECTS(record.size() >= at.size);
  return {loadWord(record.data() + at.offset, f), loadWord(record.data() + at.fileSize, f)};
}

// --- Compression header (Elf32_Chdr / Elf64_Chdr), first in SHF_COMPRESSED content
struct CompressionHeaderFields {
  std::uint64_t size, type, uncompressedSize;
};
inline constexpr CompressionHeaderFields kCompressionHeader32{12, 0, 4};
inline constexpr CompressionHeaderFields kCompressionHeader64{24, 0, 8};
inline constexpr const CompressionHeaderFields& compressionHeaderFields(Form f) {
  return f.is64 ? kCompressionHeader64 : kCompressionHeader32;
}

struct CompressionHeader {
  std::uint32_t type = 0;              // ch_type
  std::uint64_t uncompressedSize = 0;  // ch_size
};

// Precondition: `record` holds at least one compression header of form `f`.
inline CompressionHeader decodeCompressionHeader(support::Bytes record, Form f) {
  const CompressionHeaderFields& at = compressionHeaderFields(f);
  BRASTOW_EXPECTS(record.size() >= at.size);
  return {support::loadUnchecked<std::uint32_t>(record.data() + at.type, f.endian),
          loadWord(record.data() + at.uncompressedSize, f)};
}

// --- Symbol (Elf32_Sym / Elf64_Sym) ------------------------------------------
struct SymbolFields {
  std::uint64_t size, name, info, shndx;
};
inline constexpr SymbolFields kSymbol32{16, 0, 12, 14};
inline constexpr SymbolFields kSymbol64{24, 0, 4, 6};
inline constexpr const SymbolFields& symbolFields(Form f) {
  return f.is64 ? kSymbol64 : kSymbol32;
}

// Precondition: `record` holds at least one symbol of form `f`.
inline Symbol decodeSymbol(support::Bytes record, Form f) {
  const SymbolFields& at = symbolFields(f);
  BRASTOW_EXPECTS(record.size() >= at.size);
  const std::uint8_t* p = record.data();
  return {support::loadUnchecked<std::uint32_t>(p + at.name, f.endian), p[at.info],
          support::loadUnchecked<std::uint16_t>(p + at.shndx, f.endian)};
}

// --- The older GNU compressed form: ".zdebug*" content begins "ZLIB" and the
// uncompressed size as a big-endian 64-bit number, whatever the file's order.
inline constexpr std::uint64_t kZdebugHeaderSize = 12;
inline constexpr std::uint64_t kZdebugSizeOffset = 4;

}  // namespace brastow::extractor::elf
