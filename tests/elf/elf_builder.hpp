/*
 * ElfSection, ElfSymbol and ElfProgramHeader are plain descriptions that ElfBuilder collects in
 * its public fields; add() and addDynamicSymbols() append sections, and build() turns everything
 * into one byte image. build() lays out the ELF header space, the program-header slots, each
 * section's content on an 8-byte boundary, then the section-header table, and finally fills in the
 * program headers and the ELF header at the front. Every multi-byte field goes through put() in
 * the builder's byte order, so sections and symbols must be added after is64 and bigEndian are
 * set. zlibCompress and zstdCompress produce streams that compressed() wraps as section content.
 */
#pragma once
// Builds small ELF files in memory for the reader's tests: either class, either
// byte order, any sections (entry 0 and the section-name table are added by
// build()), a dynamic symbol table, and header fields that can be overridden to
// make a file malformed in exactly one way.

#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brastow::test {

using ByteVec = std::vector<std::uint8_t>;

struct ElfSection {
  std::string name{};
  std::uint32_t type = 1;  // SHT_PROGBITS
  std::uint64_t flags = 0;
  std::uint64_t addr = 0;
  ByteVec content{};
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint64_t entsize = 0;
  // Lets a header point somewhere other than the bytes actually placed, e.g. past the end of the
  // file.
  std::optional<std::uint64_t> offset{};  // default: where the content was placed
  // Lets the declared size differ from the placed content, as for SHT_NOBITS or an oversized
  // section.
  std::optional<std::uint64_t> size{};    // default: content.size() (0 for NOBITS without content)
  std::optional<std::uint32_t> nameOffset{};
};

struct ElfSymbol {
  std::string name{};
  std::uint8_t bind = 1;  // STB_GLOBAL
  std::uint8_t type = 2;  // STT_FUNC
  std::uint16_t shndx = 0;
  std::optional<std::uint32_t> nameOffset{};  // default: the name's place in .dynstr
};

// Only the fields the tests vary; build() writes filesz as both the file size and the memory size.
struct ElfProgramHeader {
  std::uint32_t type = 1;
  std::uint64_t offset = 0;
  std::uint64_t filesz = 0;
};

class ElfBuilder {
 public:
  bool is64 = true;
  bool bigEndian = false;
  std::uint16_t type = 3;       // ET_DYN
  std::uint16_t machine = 62;   // EM_X86_64
  std::uint64_t entry = 0x1040;
  std::uint8_t elfClass = 0;    // 0: from is64
  std::uint8_t encoding = 0;    // 0: from bigEndian
  std::uint8_t identVersion = 1;
  std::uint32_t version = 1;

  // Kept apart from sections so that index 0 is always this entry and add() can number from 1.
  ElfSection null{.type = 0};   // entry 0
  std::vector<ElfSection> sections;
  std::vector<ElfProgramHeader> programHeaders;
  bool withSectionHeaders = true;
  bool withNameTable = true;
  bool extended = false;  // e_shnum 0 and e_shstrndx 0xffff, the values kept in entry 0

  // Each optional, when set, replaces the value build() would compute for that ELF header field.
  std::optional<std::uint16_t> shnum, shstrndx, shentsize, phentsize, phnum;
  std::optional<std::uint64_t> shoff, phoff;
  std::optional<std::uint64_t> extendedCount;   // sh_size of entry 0 when extended
  std::optional<std::uint32_t> extendedIndex;   // sh_link of entry 0 when extended

  // Adds a section; returns its index in the header table.
  std::uint32_t add(ElfSection s) {
    sections.push_back(std::move(s));
    // Entry 0 precedes sections in the table, so the new size is the new index: the first add()
    // returns 1.
    return static_cast<std::uint32_t>(sections.size());
  }

  // Adds .dynstr and .dynsym holding entry 0 (`zero`, a null symbol by default)
  // and then `symbols`.
  std::uint32_t addDynamicSymbols(const std::vector<ElfSymbol>& symbols,
                                  ElfSymbol zero = {.bind = 0, .type = 0}) {
    // Entry 0 goes first, so symbols[i] ends up at table index i + 1.
    std::vector<ElfSymbol> syms{zero};
    syms.insert(syms.end(), symbols.begin(), symbols.end());
    // The table begins with a NUL and each name, even a repeated or empty one, gets its own copy;
    // with the default null entry and "printf" the offsets are 1 and 2.
    ByteVec strings{0};
    std::vector<std::uint32_t> offsets;
    for (const auto& s : syms) {
      offsets.push_back(static_cast<std::uint32_t>(strings.size()));
      strings.insert(strings.end(), s.name.begin(), s.name.end());
      strings.push_back(0);
    }
    // Type 3 (SHT_STRTAB) with SHF_ALLOC; its returned index becomes the symbol table's sh_link.
    const std::uint32_t strIndex = add({.name = ".dynstr", .type = 3, .flags = 2, .content = strings});
    ByteVec table;
    for (std::size_t i = 0; i < syms.size(); ++i) {
      ByteVec e;
      const std::uint32_t off = syms[i].nameOffset.value_or(offsets[i]);
      // st_info packs the binding into the high four bits and the type into the low four.
      const std::uint8_t info = static_cast<std::uint8_t>(syms[i].bind << 4 | syms[i].type);
      put(e, off, 4);
      // Elf64_Sym order: name, info, other, shndx, then 8-byte value and size, 24 bytes; Elf32_Sym
      // puts 4-byte value and size before info, 16 bytes.
      if (is64) {
        e.push_back(info);
        e.push_back(0);
        put(e, syms[i].shndx, 2);
        put(e, 0, 8);
        put(e, 0, 8);
      } else {
        put(e, 0, 4);
        put(e, 0, 4);
        e.push_back(info);
        e.push_back(0);
        put(e, syms[i].shndx, 2);
      }
      table.insert(table.end(), e.begin(), e.end());
    }
    // Type 11 (SHT_DYNSYM); sh_info 1 marks the first non-local symbol, and entsize matches the
    // entry layout written above.
    return add({.name = ".dynsym", .type = 11, .flags = 2, .content = table, .link = strIndex,
                .info = 1, .entsize = static_cast<std::uint64_t>(is64 ? 24 : 16)});
  }

  // Content of an SHF_COMPRESSED section: the compression header in this
  // file's class and byte order, then `stream`.
  ByteVec compressed(std::uint32_t chType, std::uint64_t size, const ByteVec& stream) const {
    // Elf64_Chdr is ch_type, a reserved word, ch_size and ch_addralign, 24 bytes; Elf32_Chdr drops
    // the reserved word, 12 bytes. The size is written as given, so it may disagree with what the
    // stream inflates to.
    ByteVec out;
    put(out, chType, 4);
    if (is64) {
      put(out, 0, 4);
      put(out, size, 8);
      put(out, 1, 8);
    } else {
      put(out, size, 4);
      put(out, 1, 4);
    }
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
  }

  // Offset of the section-header table in the last built file.
  std::uint64_t builtShoff = 0;

  ByteVec build() {
    const std::uint64_t ehsize = is64 ? 64 : 52;
    const std::uint64_t shdrSize = is64 ? 64 : 40;
    const std::uint64_t phdrSize = is64 ? 56 : 32;
    std::vector<ElfSection> all;
    // Prepending entry 0 makes an index into all equal to the section's header index.
    all.push_back(null);
    all.insert(all.end(), sections.begin(), sections.end());

    ByteVec names{0};
    std::vector<std::uint32_t> nameOffsets;
    const auto addName = [&](const std::string& n) {
      // Every unnamed section shares offset 0, the table's leading NUL.
      if (n.empty()) return std::uint32_t{0};
      const auto off = static_cast<std::uint32_t>(names.size());
      names.insert(names.end(), n.begin(), n.end());
      names.push_back(0);
      return off;
    };
    for (const auto& s : all) nameOffsets.push_back(addName(s.name));
    std::uint32_t nameIndex = 0;
    if (withNameTable) {
      // The table's own name must be added before names is copied into it, or .shstrtab would not
      // find its name.
      nameOffsets.push_back(addName(".shstrtab"));
      ElfSection t{.name = ".shstrtab", .type = 3};
      all.push_back(t);
      nameIndex = static_cast<std::uint32_t>(all.size() - 1);
      all.back().content = names;
    }

    // Zero-filled space for the ELF header, written last once every offset is known.
    ByteVec out(ehsize, 0);
    const std::uint64_t phStart = out.size();
    // Program-header slots sit right after the ELF header and are filled after the sections are
    // placed.
    out.resize(out.size() + phdrSize * programHeaders.size(), 0);
    std::vector<std::uint64_t> offsets;
    for (const auto& s : all) {
      while (out.size() % 8) out.push_back(0);
      offsets.push_back(out.size());
      out.insert(out.end(), s.content.begin(), s.content.end());
    }
    while (out.size() % 8) out.push_back(0);
    builtShoff = withSectionHeaders ? out.size() : 0;
    if (withSectionHeaders) {
      for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& s = all[i];
        ByteVec h;
        std::uint64_t size = s.size.value_or(s.content.size());
        std::uint32_t link = s.link;
        // In extended form entry 0 carries the real section count in sh_size, by default
        // all.size().
        if (i == 0 && (extended || extendedCount)) size = extendedCount.value_or(all.size());
        // and the name-table index in sh_link, by default the .shstrtab index.
        if (i == 0 && (extended || extendedIndex)) link = extendedIndex.value_or(nameIndex);
        // Entry 0 points at offset 0 unless overridden; other sections default to where their
        // content went.
        const std::uint64_t off = s.offset.value_or(i == 0 ? 0 : offsets[i]);
        put(h, s.nameOffset.value_or(nameOffsets[i]), 4);
        put(h, s.type, 4);
        const int w = is64 ? 8 : 4;
        put(h, s.flags, w);
        put(h, s.addr, w);
        put(h, off, w);
        put(h, size, w);
        put(h, link, 4);
        put(h, s.info, 4);
        // sh_addralign is always written as 1.
        put(h, 1, w);
        put(h, s.entsize, w);
        out.insert(out.end(), h.begin(), h.end());
      }
    }
    ByteVec ph;
    for (const auto& p : programHeaders) {
      put(ph, p.type, 4);
      if (is64) {
        // Elf64_Phdr has p_flags second: type, flags, offset, vaddr, paddr, filesz, memsz, align
        // 8.
        put(ph, 4, 4);
        put(ph, p.offset, 8);
        put(ph, 0, 8);
        put(ph, 0, 8);
        put(ph, p.filesz, 8);
        put(ph, p.filesz, 8);
        put(ph, 8, 8);
      } else {
        // Elf32_Phdr puts p_flags near the end: type, offset, vaddr, paddr, filesz, memsz, flags,
        // align 4.
        put(ph, p.offset, 4);
        put(ph, 0, 4);
        put(ph, 0, 4);
        put(ph, p.filesz, 4);
        put(ph, p.filesz, 4);
        put(ph, 4, 4);
        put(ph, 4, 4);
      }
    }
    // Overwrites the zeroed slots reserved at phStart.
    std::copy(ph.begin(), ph.end(), out.begin() + static_cast<std::ptrdiff_t>(phStart));

    // e_ident: magic, class, data encoding and version; a zero override for class or encoding
    // means the value derived from is64 or bigEndian.
    ByteVec h{0x7f, 'E', 'L', 'F', elfClass ? elfClass : static_cast<std::uint8_t>(is64 ? 2 : 1),
              encoding ? encoding : static_cast<std::uint8_t>(bigEndian ? 2 : 1), identVersion};
    h.resize(16, 0);
    put(h, type, 2);
    put(h, machine, 2);
    put(h, version, 4);
    const int w = is64 ? 8 : 4;
    put(h, entry, w);
    // e_phoff is 0 when there are no program headers.
    put(h, phoff.value_or(programHeaders.empty() ? 0 : phStart), w);
    put(h, shoff.value_or(builtShoff), w);
    // e_flags is always 0.
    put(h, 0, 4);
    put(h, ehsize, 2);
    put(h, phentsize.value_or(static_cast<std::uint16_t>(phdrSize)), 2);
    put(h, phnum.value_or(static_cast<std::uint16_t>(programHeaders.size())), 2);
    put(h, shentsize.value_or(static_cast<std::uint16_t>(shdrSize)), 2);
    const auto count = static_cast<std::uint16_t>(withSectionHeaders ? all.size() : 0);
    // Extended form writes e_shnum 0 and e_shstrndx 0xffff, sending a reader to entry 0 for the
    // real values.
    put(h, shnum.value_or(extended ? 0 : count), 2);
    put(h, shstrndx.value_or(extended ? 0xffff : static_cast<std::uint16_t>(nameIndex)), 2);
    // The ELF header bytes come to exactly ehsize, 64 or 52, and replace the reserved space.
    std::copy(h.begin(), h.end(), out.begin());
    return out;
  }

  // Writes the low `width` bytes of v, dropping any higher ones; put(out, 0x1234, 2) gives 34 12
  // little-endian and 12 34 big-endian.
  void put(ByteVec& out, std::uint64_t v, int width) const {
    for (int i = 0; i < width; ++i) {
      const int shift = bigEndian ? 8 * (width - 1 - i) : 8 * i;
      out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  }
};

inline ByteVec zlibCompress(const ByteVec& in) {
  // compressBound gives the worst-case output size; compress2 at level 9 lowers n to the bytes
  // actually written, and the buffer is trimmed to that.
  uLongf n = compressBound(static_cast<uLong>(in.size()));
  ByteVec out(n);
  if (compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), 9) != Z_OK)
    throw std::runtime_error("compress2");
  out.resize(n);
  return out;
}

inline ByteVec zstdCompress(const ByteVec& in) {
  ByteVec out(ZSTD_compressBound(in.size()));
  // Level 3; the returned count is either the compressed length or an error code, told apart by
  // ZSTD_isError.
  const std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error("ZSTD_compress");
  out.resize(n);
  return out;
}

}  // namespace brastow::test
