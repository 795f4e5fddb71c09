/*
 * Tests the ELF reader against files that ElfBuilder assembles in memory. Most files start from
 * basic(), which holds a null entry, .text and the builder's .shstrtab. A test then either changes
 * builder fields before build() or patches the built bytes. parse must reject malformed headers
 * and tables with a specific error text, and must read headers, names and extended numbering in
 * both classes and byte orders. readELFSectionData must deliver exactly a section's size in
 * bounded chunks, whether the bytes are stored plainly, zlib or zstd compressed, or in the .zdebug
 * ZLIB form.
 */
#include "extractor/elf/elf_reader.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "elf/elf_builder.hpp"
#include "extractor/elf/elf_features.hpp"
#include "extractor/extract.hpp"
#include "support/sha256.hpp"

namespace brastow::extractor::elf {
namespace {

using test::ByteVec;
using test::ElfBuilder;
using test::ElfSection;

// Built, this gives three section entries: the null entry at 0, .text at 1 and .shstrtab at 2. The
// error texts below rely on that count of 3, and the byte patches rely on index 2.
ElfBuilder basic(bool is64 = true, bool big = false) {
  ElfBuilder b;
  b.is64 = is64;
  b.bigEndian = big;
  b.add({.name = ".text", .flags = 6, .addr = 0x1000, .content = {0x90, 0x90, 0xc3}});
  return b;
}

// Only a view over the vector's storage, so the vector must outlive every use of the result.
support::Bytes bytes(const ByteVec& v) { return {v.data(), v.size()}; }

// Byte `field` of section header `index` of a built 64-bit file.
std::size_t shdr(const ElfBuilder& b, std::size_t index, std::size_t field) {
  // Assumes 64-byte Elf64_Shdr entries, so it is valid only for 64-bit builds. In that layout
  // sh_offset spans bytes 24 to 31 and sh_size bytes 32 to 39, so field 32 is the low byte of
  // sh_size in a little-endian file.
  return static_cast<std::size_t>(b.builtShoff + 64 * index + field);
}

TEST(ElfParse, RejectsMalformedFiles) {
  struct Case {
    const char* what;
    std::function<ByteVec()> file;
    const char* error;  // part of the reader's text
  };
  // The returned factory rebuilds the file on each call, so every case gets a fresh builder
  // changed only by its own lambda.
  const auto with = [](std::function<void(ElfBuilder&)> f, bool is64 = true) {
    return [f, is64] {
      ElfBuilder b = basic(is64);
      f(b);
      return b.build();
    };
  };
  // Patches the finished bytes for faults the builder cannot express; the builder is passed along
  // so shdr can find builtShoff.
  const auto patched = [](std::function<void(ByteVec&, const ElfBuilder&)> f) {
    return [f] {
      ElfBuilder b = basic();
      ByteVec v = b.build();
      f(v, b);
      return v;
    };
  };
  // Offsets and sizes with the top bit set count as negative. The extended cases need e_shnum or
  // e_shstrndx to defer to entry 0. Setting byte 31 of entry 2 puts 0x01 in the top byte of its
  // offset, far past the file.
  const Case cases[] = {
      {"magic alone", [] { return ByteVec{0x7f, 'E', 'L', 'F'}; }, "shorter than the 16-byte"},
      {"class 3", with([](ElfBuilder& b) { b.elfClass = 3; }), "unknown class 3"},
      {"encoding 0", with([](ElfBuilder& b) { b.encoding = 3; }), "unknown data encoding 3"},
      {"ident version 2", with([](ElfBuilder& b) { b.identVersion = 2; }),
       "identification version 2"},
      {"header version differs", with([](ElfBuilder& b) { b.version = 2; }),
       "header version 2 differs"},
      {"header cut short", patched([](ByteVec& v, const ElfBuilder&) { v.resize(40); }),
       "shorter than the 64-byte header"},
      {"sections at offset 0", with([](ElfBuilder& b) { b.shoff = 0; }),
       "section headers at offset 0"},
      {"small section entries", with([](ElfBuilder& b) { b.shentsize = 32; }),
       "section header entry size 32"},
      {"section table past the end", with([](ElfBuilder& b) { b.shnum = 200; }),
       "runs past the end of the file"},
      {"section table offset past the end", with([](ElfBuilder& b) { b.shoff = 1u << 20; }),
       "runs past the end of the file"},
      {"extended: entry 0 not SHT_NULL",
       with([](ElfBuilder& b) { b.extended = true, b.extendedCount = 0xff00, b.null.type = 1; }),
       "section 0 has type 1"},
      {"extended count below 0xff00", with([](ElfBuilder& b) { b.extended = true; }),
       "extended section count 3 is below 0xff00"},
      {"extended name index below 0xff00",
       with([](ElfBuilder& b) { b.shstrndx = 0xffff, b.extendedIndex = 2; }),
       "extended section-name table index 2"},
      {"extended name index not below the count",
       with([](ElfBuilder& b) { b.shstrndx = 0xffff, b.extendedIndex = 0xff00; }),
       "index 65280 is not below the section count 3"},
      {"name table index past the count", with([](ElfBuilder& b) { b.shstrndx = 3; }),
       "index 3 is not below the section count 3"},
      {"name table not a string table", with([](ElfBuilder& b) { b.shstrndx = 1; }),
       "has type 1, not SHT_STRTAB"},
      {"name offset outside the table",
       with([](ElfBuilder& b) { b.sections[0].nameOffset = 500; }), "name offset 0x1f4"},
      {"name without its NUL",
       patched([](ByteVec& v, const ElfBuilder& b) {
         // Shrink .shstrtab by one byte: its last name loses its NUL.
         v[shdr(b, 2, 32)] -= 1;
       }),
       "is not a NUL-terminated text"},
      {"name table outside the file",
       patched([](ByteVec& v, const ElfBuilder& b) { v[shdr(b, 2, 31)] = 0x01; }),
       "section-name table 2: section 2: content"},
      {"negative section offset",
       with([](ElfBuilder& b) { b.sections[0].offset = 0x8000000000000000ull; }),
       "section 1: offset 0x8000000000000000 is negative"},
      {"negative section size",
       with([](ElfBuilder& b) { b.sections[0].size = ~0ull; }),
       "section 1: size 0xffffffffffffffff is negative"},
      {"compression header cut short",
       with([](ElfBuilder& b) { b.sections[0].flags = SHF_COMPRESSED; }),
       "compression header at"},
      {"program headers at offset 0",
       with([](ElfBuilder& b) { b.programHeaders.push_back({}), b.phoff = 0; }),
       "program headers at offset 0"},
      {"small program header entries",
       with([](ElfBuilder& b) { b.programHeaders.push_back({}), b.phentsize = 20; }),
       "program header entry size 20"},
      {"program headers past the end",
       with([](ElfBuilder& b) { b.programHeaders.push_back({}), b.phnum = 5000; }),
       "program header table at"},
      {"negative program header offset",
       with([](ElfBuilder& b) { b.programHeaders.push_back({.offset = 1ull << 63}); }),
       "program header 0: offset 0x8000000000000000 is negative"},
      {"negative program header size",
       with([](ElfBuilder& b) { b.programHeaders.push_back({.filesz = ~0ull}); }),
       "program header 0: file size"},
  };
  // Even on failure the result still carries the input's size and SHA-256, with no features and an
  // error that has a cause.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ByteVec file = c.file();
    const PEResult r = ExtractELF(bytes(file));
    EXPECT_EQ(r.FileSize, static_cast<std::int64_t>(file.size()));
    EXPECT_EQ(r.SHA256, support::Sha256Hex(bytes(file)));
    EXPECT_FALSE(r.Features);
    ASSERT_TRUE(r.Error);
    // rfind at position 0 is a starts-with test: it returns 0 only when the prefix opens the text.
    EXPECT_EQ(r.Error->text().rfind("ELF parse error: ", 0), 0u) << r.Error->text();
    EXPECT_NE(r.Error->text().find(c.error), std::string::npos) << r.Error->text();
    ASSERT_NE(r.Error->cause(), nullptr);
  }
}

TEST(ElfParse, ReadsHeaderAndSectionsInBothOrdersAndClasses) {
  for (bool is64 : {false, true}) {
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::to_string(is64) + std::to_string(big));
      ElfBuilder b = basic(is64, big);
      b.machine = 0x28;
      b.type = 2;
      b.entry = 0x12345678;
      // A program header over the first 64 bytes, so the program-header table is present as well.
      b.programHeaders.push_back({.offset = 0, .filesz = 64});
      // NOBITS occupies no file bytes, yet its size of 0x400 must still be reported as the section
      // size.
      b.add({.name = ".bss", .type = SHT_NOBITS, .flags = 3, .addr = 0x2000, .size = 0x400});
      const ByteVec v = b.build();
      auto f = parse(bytes(v));
      ASSERT_TRUE(f) << f.error().text();
      EXPECT_EQ(f->is64(), is64);
      EXPECT_EQ(f->machine(), 0x28);
      EXPECT_EQ(f->type(), 2);
      EXPECT_EQ(f->entry(), 0x12345678u);
      // Null entry, .text, .bss and .shstrtab give the count of 4.
      ASSERT_EQ(f->sectionCount(), 4u);
      const Section text = f->section(1), bss = f->section(2);
      // Entry 0 is the null section, so its name resolves to the empty string.
      EXPECT_EQ(f->sectionName(f->section(0)), "");
      EXPECT_EQ(f->sectionName(text), ".text");
      EXPECT_EQ(f->sectionName(bss), ".bss");
      EXPECT_EQ(f->sectionName(f->section(3)), ".shstrtab");
      EXPECT_EQ(text.size, 3u);
      EXPECT_EQ(text.addr, 0x1000u);
      EXPECT_EQ(text.flags, 6u);
      EXPECT_EQ(bss.size, 0x400u);
      auto src = f->content(text);
      ASSERT_TRUE(src);
      EXPECT_EQ(ByteVec(src->input.begin(), src->input.end()), (ByteVec{0x90, 0x90, 0xc3}));
    }
  }
}

// The bytes of a mapped file that another process rewrites can change after
// parse found the NULs of its string tables: every name still ends inside its
// table, wherever its NUL went.
TEST(ElfParse, NamesStayInsideTablesWhoseBytesChangeAfterParse) {
  ElfBuilder b = basic();
  b.addDynamicSymbols({{.name = "printf"}, {.name = "malloc"}});
  ByteVec v = b.build();
  auto f = parse(bytes(v));
  ASSERT_TRUE(f) << f.error().text();
  auto symbols = f->dynamicSymbols();
  ASSERT_TRUE(symbols) << symbols.error().text();
  // Offsets in v, taken from section headers read before the bytes change.
  std::vector<std::pair<std::size_t, std::size_t>> tables;  // [begin, end) in v
  for (std::uint64_t i = 0; i < f->sectionCount(); ++i) {
    const Section s = f->section(i);
    if (s.type == SHT_STRTAB) tables.emplace_back(s.offset, s.offset + s.size);
  }
  ASSERT_EQ(tables.size(), 2u);  // .dynstr and .shstrtab
  // Filling both tables with 'A' removes every NUL that parse found, which stands in for a
  // concurrent rewrite.
  for (auto [begin, end] : tables) std::fill(v.begin() + begin, v.begin() + end, 'A');
  const auto inside = [&](std::string_view text) {
    // The pointer difference gives the name's offset in v, so this check holds only while names
    // are views into the input rather than copies.
    const auto at = static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(text.data()) - v.data());
    for (auto [begin, end] : tables)
      if (at >= begin && at + text.size() <= end) return true;
    return false;
  };
  for (std::uint64_t i = 1; i < f->sectionCount(); ++i) {
    const std::string_view name = f->sectionName(f->section(i));
    // Each name must be empty or lie wholly inside one table's range; section 0 is skipped because
    // its name is always empty.
    EXPECT_TRUE(name.empty() || inside(name)) << i;
  }
  for (std::uint64_t k = 0; k < symbols->count(); ++k) {
    const std::string_view name = symbols->name(symbols->at(k).nameOffset);
    EXPECT_TRUE(name.empty() || inside(name)) << k;
  }
}

TEST(ElfParse, ExtendedNumberingAndEmptyNames) {
  // More sections than e_shnum can hold: the count and the name-table index live in entry 0.
  ElfBuilder b = basic();
  // 0xff00 extra sections plus the null entry, .text and .shstrtab make 0xff03, so .shstrtab lands
  // at index 0xff02.
  for (int i = 0; i < 0xff00; ++i) b.add({.type = 1});
  b.extended = true;
  const ByteVec v = b.build();
  auto f = parse(bytes(v));
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->sectionCount(), 0xff00u + 3);
  EXPECT_EQ(f->sectionName(f->section(1)), ".text");
  EXPECT_EQ(f->sectionName(f->section(0xff02)), ".shstrtab");

  // Name-table index 0: every name is empty, even where sh_name points nowhere.
  ElfBuilder n = basic();
  // An sh_name of 9999 points past any table; with index 0 meaning no name table, it must yield an
  // empty name rather than an error.
  n.sections[0].nameOffset = 9999;
  n.shstrndx = 0;
  const ByteVec w = n.build();
  auto g = parse(bytes(w));
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->sectionName(g->section(1)), "");

  // No section-header table at all.
  ElfBuilder none = basic();
  // With no section-header table, the count must be 0 and parsing must still succeed.
  none.withSectionHeaders = false;
  none.shstrndx = 0;
  const ByteVec x = none.build();
  auto h = parse(bytes(x));
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->sectionCount(), 0u);
}

// Deterministic bytes that vary with position, so a lost, repeated or reordered chunk changes the
// result.
ByteVec pattern(std::size_t n) {
  ByteVec v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 9));
  return v;
}

// The bytes readELFSectionData delivers for section 1 of `file`, or its error.
support::Result<ByteVec> deliver(const ByteVec& file, std::size_t* chunks = nullptr) {
  auto f = parse(bytes(file));
  if (!f) return f.error();
  ByteVec out;
  std::size_t calls = 0;
  // Each chunk must stay within kChunkSize; the chunks are joined in order and counted for the
  // caller.
  auto r = readELFSectionData(*f, f->section(1), [&](support::Bytes b) {
    EXPECT_LE(b.size(), kChunkSize);
    out.insert(out.end(), b.begin(), b.end());
    ++calls;
  });
  if (chunks) *chunks = calls;
  if (!r) return r.error();
  // The read's returned count must match the bytes actually delivered.
  EXPECT_EQ(*r, out.size());
  return out;
}

TEST(ElfContent, DeliversExactlyTheSectionSize) {
  const ByteVec plain = pattern(200000);  // several chunks when inflated
  const ByteVec z = test::zlibCompress(plain), zs = test::zstdCompress(plain);
  // Fed in two calls, so the encoder cannot shrink the window to the input.
  const ByteVec wideWindow = [&] {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    // 2^26 bytes is the 64 MiB window that the matching case expects the reader to refuse.
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 26);
    ByteVec out(ZSTD_compressBound(plain.size()) + 1024);
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    ZSTD_inBuffer first{plain.data(), plain.size() / 2, 0};
    ZSTD_compressStream2(c, &o, &first, ZSTD_e_continue);
    ZSTD_inBuffer second{plain.data() + plain.size() / 2, plain.size() - plain.size() / 2, 0};
    // With ZSTD_e_end the call returns the bytes still to flush, so the loop ends once the frame
    // is complete.
    while (ZSTD_compressStream2(c, &o, &second, ZSTD_e_end) != 0) {
    }
    ZSTD_freeCCtx(c);
    out.resize(o.pos);
    return out;
  }();
  struct Case {
    const char* what;
    std::function<void(ElfBuilder&)> setup;
    std::optional<ByteVec> expect;  // nothing: the read fails
  };
  const auto one = [](ElfSection s) { return [s](ElfBuilder& b) { b.add(s); }; };
  // A default builder, used only for its compressed() header layout of a 64-bit little-endian
  // file.
  ElfBuilder shape;  // for compression headers of 64-bit little-endian files
  const ByteVec gnu = [&] {
    // Bytes 4 to 11 hold the 8-byte size: 0x03*65536 + 0x0d*256 + 0x40 = 200000.
    ByteVec v{'Z', 'L', 'I', 'B', 0, 0, 0, 0, 0, 0x03, 0x0d, 0x40};  // 200000, big-endian
    v.insert(v.end(), z.begin(), z.end());
    return v;
  }();
  // Traced through these cases: size 0 at a far offset gives empty output, not an error. The ZLIB
  // form is inflated only under a .zdebug name. A declared size of 1000 cuts the 200000-byte
  // stream after 1000 bytes. A declared size above the stream's length fails the read.
  const Case cases[] = {
      {"plain bytes", one({.name = ".data", .content = {1, 2, 3}}), ByteVec{1, 2, 3}},
      {"size 0", one({.name = ".data", .offset = 1u << 30, .size = 0}), ByteVec{}},
      {"NOBITS", one({.name = ".bss", .type = SHT_NOBITS, .size = 1u << 20}), ByteVec{}},
      {"past the end of the file", one({.name = ".data", .content = {1}, .size = 1u << 20}),
       std::nullopt},
      {"zlib", one({.name = ".debug_info", .flags = SHF_COMPRESSED,
                    .content = shape.compressed(ELFCOMPRESS_ZLIB, plain.size(), z)}),
       plain},
      {"zstd", one({.name = ".debug_info", .flags = SHF_COMPRESSED,
                    .content = shape.compressed(ELFCOMPRESS_ZSTD, plain.size(), zs)}),
       plain},
      {".zdebug ZLIB form", one({.name = ".zdebug_info", .content = gnu}), plain},
      {"ZLIB form needs the .zdebug name", one({.name = ".debug_info", .content = gnu}), gnu},
      {"more output than declared stops at the size",
       one({.name = ".debug_info", .flags = SHF_COMPRESSED,
            .content = shape.compressed(ELFCOMPRESS_ZLIB, 1000, z)}),
       ByteVec(plain.begin(), plain.begin() + 1000)},
      {"fewer bytes than declared",
       one({.name = ".debug_info", .flags = SHF_COMPRESSED,
            .content = shape.compressed(ELFCOMPRESS_ZSTD, plain.size() + 1, zs)}),
       std::nullopt},
      {"cut stream",
       one({.name = ".debug_info", .flags = SHF_COMPRESSED,
            .content = shape.compressed(ELFCOMPRESS_ZLIB, plain.size(),
                                        ByteVec(z.begin(), z.begin() + z.size() / 2))}),
       std::nullopt},
      {"corrupt stream",
       one({.name = ".debug_info", .flags = SHF_COMPRESSED,
            .content = shape.compressed(ELFCOMPRESS_ZSTD, plain.size(), ByteVec(64, 0x55))}),
       std::nullopt},
      {"compressed and SHF_ALLOC",
       one({.name = ".debug_info", .flags = SHF_COMPRESSED | SHF_ALLOC,
            .content = shape.compressed(ELFCOMPRESS_ZLIB, plain.size(), z)}),
       std::nullopt},
      {"unknown compression type",
       one({.name = ".debug_info", .flags = SHF_COMPRESSED,
            .content = shape.compressed(3, plain.size(), z)}),
       std::nullopt},
      {"zstd frame asking for a 64 MiB window",
       one({.name = ".debug_info", .flags = SHF_COMPRESSED,
            .content = shape.compressed(ELFCOMPRESS_ZSTD, plain.size(), wideWindow)}),
       std::nullopt},
      {"declared size above the limit",
       one({.name = ".debug_info", .flags = SHF_COMPRESSED,
            .content = shape.compressed(ELFCOMPRESS_ZLIB, kMaxInflatedSize + 1, z)}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A default builder with no .text, so the one added section sits at index 1, which is where
    // deliver reads.
    ElfBuilder b;
    c.setup(b);
    const ByteVec file = b.build();
    auto got = deliver(file);
    if (c.expect) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.expect);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

TEST(ElfContent, InflatesInSmallChunks) {
  const ByteVec plain = pattern(1 << 20);
  ElfBuilder b;
  b.add({.name = ".debug_info", .flags = SHF_COMPRESSED,
         .content = b.compressed(ELFCOMPRESS_ZSTD, plain.size(), test::zstdCompress(plain))});
  std::size_t chunks = 0;
  auto got = deliver(b.build(), &chunks);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, plain);
  // With no chunk above kChunkSize, 1 MiB needs at least size / kChunkSize deliveries.
  EXPECT_GE(chunks, plain.size() / kChunkSize);
}

}  // namespace
}  // namespace brastow::extractor::elf
