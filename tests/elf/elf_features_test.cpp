#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <set>

#include "elf/elf_builder.hpp"
#include "extractor/byte_stats.hpp"
#include "extractor/elf/elf_features.hpp"
#include "extractor/extract.hpp"
#include "extractor/feature_layout.hpp"
#include "extractor/legacy_hashing.hpp"

namespace brastow::extractor::elf {
namespace {

using test::ByteVec;
using test::ElfBuilder;
using test::ElfSymbol;

support::Bytes bytes(const ByteVec& v) { return {v.data(), v.size()}; }

// Shannon entropy in bits per byte, written plainly as a reference.
double refEntropy(const ByteVec& v) {
  std::map<std::uint8_t, double> counts;
  for (auto b : v) counts[b] += 1;
  double e = 0;
  for (auto [b, c] : counts) e -= c / v.size() * std::log2(c / v.size());
  return e;
}

// "s<i>", built by appending (gcc 12 misreports `"s" + std::to_string(i)` at -O3).
std::string numbered(std::size_t i) {
  std::string s = "s";
  s += std::to_string(i);
  return s;
}

ByteVec pattern(std::size_t n, unsigned mul = 7) {
  ByteVec v;
  v.reserve(n);
  for (std::size_t i = 0; i < n; ++i) v.push_back(static_cast<std::uint8_t>((i * mul) % 251));
  return v;
}

FeatureVector extract(const ByteVec& file) {
  PEResult r = ExtractELF(bytes(file));
  EXPECT_FALSE(r.Error) << r.Error->text();
  EXPECT_EQ(r.FileSize, static_cast<std::int64_t>(file.size()));
  EXPECT_EQ(r.SHA256.size(), 64u);
  return r.Features ? *r.Features : FeatureVector{};
}

// Every place of the general, header, section and data-directory groups that
// the ELF mapping does not write must be 0.
void expectNothingElse(const FeatureVector& fv, std::size_t blocks) {
  using namespace layout;
  namespace general = legacy::general;
  namespace header = legacy::header;
  std::set<std::size_t> written;
  for (std::size_t g : {general::kFileSize, general::kSectionSizeSum, general::kSectionCount,
                        general::kFileEntropy})
    written.insert(kGeneralStart + g);
  for (std::size_t h : {header::kMachine, header::kSectionCount, header::kFileType,
                        header::kWordSize, header::kEntry})
    written.insert(kHeaderStart + h);
  for (std::size_t i = 0; i < blocks; ++i)
    for (std::size_t k = 0; k < 7; ++k) written.insert(kSectionsStart + legacy::section::place(i, k));
  const std::vector<double> flat = fv.ToSlice();
  for (std::size_t p = kGeneralStart; p < kImportsStart; ++p)
    if (!written.count(p)) {
      EXPECT_EQ(flat[p], 0) << "position " << p;
    }
  for (std::size_t p = kDataDirectoriesStart; p < kFeatureCount; ++p)
    EXPECT_EQ(flat[p], 0) << "position " << p;
}

// Places 0..6 of section block i: name hash, size, address, size, offset,
// flags, entropy.
std::array<double, 7> block(const FeatureVector& fv, std::size_t i) {
  std::array<double, 7> b{};
  for (std::size_t k = 0; k < 7; ++k) b[k] = fv.SectionInfo[layout::legacy::section::place(i, k)];
  return b;
}

TEST(ElfFeatures, MapsHeaderAndSectionBlocks) {
  const ByteVec text = pattern(3000);
  ElfBuilder b;
  b.machine = 183;
  b.type = 2;
  b.entry = 0xffffffff12345678ull;
  b.add({.name = ".text", .flags = 0x6 | 0xf00000000ull, .addr = 0x401000, .content = text});
  b.add({.name = ".bss", .type = SHT_NOBITS, .flags = 3, .addr = 0x600000, .size = 0x4000});
  b.add({.name = ".data", .flags = 3, .content = {1, 2}, .size = 1u << 20});  // past the end
  b.add({.name = "\xC3\xA9", .content = {7, 7, 7}});
  const ByteVec file = b.build();
  const FeatureVector fv = extract(file);

  const std::uint64_t shstrtabSize = 1 + 6 + 5 + 6 + 3 + 10;
  EXPECT_EQ(fv.GeneralFileInfo[0], file.size());
  EXPECT_EQ(fv.GeneralFileInfo[1], 3000 + 0x4000 + (1u << 20) + 3 + shstrtabSize);
  EXPECT_EQ(fv.GeneralFileInfo[2], 6);
  EXPECT_NEAR(fv.GeneralFileInfo[4], refEntropy(file), 1e-12);
  EXPECT_EQ(fv.HeaderFileInfo[0], 183);
  EXPECT_EQ(fv.HeaderFileInfo[1], 6);
  EXPECT_EQ(fv.HeaderFileInfo[3], 2);
  EXPECT_EQ(fv.HeaderFileInfo[4], 64);
  EXPECT_EQ(fv.HeaderFileInfo[10], static_cast<double>(0xffffffff12345678ull));

  using B = std::array<double, 7>;
  EXPECT_EQ(block(fv, 0), (B{5381, 0, 0, 0, 0, 0, 0}));
  const B t = block(fv, 1);
  EXPECT_EQ((B{t[0], t[1], t[2], t[3], t[5]}), (B{192987352, 3000, 0x401000, 3000, 6}));
  EXPECT_GT(t[4], 0);
  EXPECT_NEAR(t[6], refEntropy(text), 1e-12);
  const B bss = block(fv, 2);
  EXPECT_EQ((B{bss[0], bss[1], bss[2], bss[3], bss[5], bss[6]}),
            (B{static_cast<double>(simpleHash(".bss")), 0x4000, 0x600000, 0x4000, 3, 0}));
  EXPECT_GT(bss[4], 0);
  EXPECT_EQ(block(fv, 3)[1], 1u << 20);
  EXPECT_EQ(block(fv, 3)[6], 0);  // content past the end of the file
  EXPECT_EQ(block(fv, 4)[0], 177806);
  EXPECT_EQ(block(fv, 4)[6], 0);  // one repeated byte
  EXPECT_EQ(block(fv, 5)[0], simpleHash(".shstrtab"));
  expectNothingElse(fv, 6);
}

TEST(ElfFeatures, OnlyTheFirstTenSectionsGetBlocks) {
  ElfBuilder b;
  for (std::size_t i = 1; i <= 10; ++i)
    b.add({.name = numbered(i), .addr = 0x1000u * i, .content = pattern(i)});
  const FeatureVector fv = extract(b.build());  // twelve with entry 0 and .shstrtab
  EXPECT_EQ(fv.GeneralFileInfo[2], 12);
  EXPECT_EQ(fv.HeaderFileInfo[1], 12);
  EXPECT_EQ(fv.GeneralFileInfo[1], 55 + 1 + 10 * 3 + 1 + 10);  // shstrtab: "\0", s1..s10, .shstrtab
  for (std::size_t i = 1; i < 10; ++i) {
    EXPECT_EQ(block(fv, i)[0], simpleHash(numbered(i)));
    EXPECT_EQ(block(fv, i)[2], 0x1000 * i);
  }
  expectNothingElse(fv, 10);
}

TEST(ElfFeatures, NoSectionHeaders) {
  // Without a section header table the name-table index names nothing, so
  // whatever it holds the file reads as with 0.
  for (std::uint16_t shstrndx : {0, 2, 0xff00, 0xffff}) {
    SCOPED_TRACE(shstrndx);
    ElfBuilder b;
    b.add({.name = ".text", .content = pattern(100)});
    b.withSectionHeaders = false;
    b.shstrndx = shstrndx;
    const FeatureVector fv = extract(b.build());
    EXPECT_EQ(fv.GeneralFileInfo[1], 0);
    EXPECT_EQ(fv.GeneralFileInfo[2], 0);
    EXPECT_EQ(fv.HeaderFileInfo[1], 0);
    expectNothingElse(fv, 0);
    for (double v : fv.ImportsInfo) EXPECT_EQ(v, 0);
  }
}

TEST(ElfFeatures, SameValuesInEitherByteOrder) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    std::vector<FeatureVector> got;
    for (bool big : {false, true}) {
      ElfBuilder b;
      b.is64 = is64;
      b.bigEndian = big;
      b.entry = 0x8048000;
      b.add({.name = ".text", .flags = 6, .addr = 0x8049000, .content = pattern(500)});
      const ByteVec plain = pattern(5000, 3);
      b.add({.name = ".debug_str", .flags = SHF_COMPRESSED,
             .content = b.compressed(ELFCOMPRESS_ZLIB, plain.size(), test::zlibCompress(plain))});
      b.addDynamicSymbols({{.name = "printf"}, {.name = "main", .shndx = 1}});
      got.push_back(extract(b.build()));
    }
    const FeatureVector& le = got[0];
    const FeatureVector& be = got[1];
    EXPECT_EQ(le.HeaderFileInfo, be.HeaderFileInfo);
    EXPECT_EQ(le.HeaderFileInfo[4], is64 ? 64 : 32);
    EXPECT_EQ(le.HeaderFileInfo[10], 0x8048000);
    EXPECT_EQ(le.SectionInfo, be.SectionInfo);
    EXPECT_EQ(block(le, 2)[1], 5000);  // the uncompressed size, in the file's byte order
    EXPECT_EQ(le.GeneralFileInfo[1], be.GeneralFileInfo[1]);
    EXPECT_EQ(le.ImportsInfo, be.ImportsInfo);
    EXPECT_EQ(le.ExportsInfo, be.ExportsInfo);
    EXPECT_EQ(le.ImportsInfo[440], 1);
    EXPECT_EQ(le.ExportsInfo[56], 1);
    EXPECT_EQ(le.ExportsInfo[simpleHash("main") % 128], 1);
  }
}

TEST(ElfFeatures, CompressedSectionsReportTheUncompressedContent) {
  const ByteVec plain = pattern(300000, 13);
  struct Case {
    const char* what;
    bool is64, big;
    std::uint32_t chType;
    std::uint64_t flags, declared;
    bool readable;
  };
  const Case cases[] = {
      {"zlib", true, false, ELFCOMPRESS_ZLIB, SHF_COMPRESSED, plain.size(), true},
      {"zstd", true, false, ELFCOMPRESS_ZSTD, SHF_COMPRESSED, plain.size(), true},
      {"zstd, 32-bit big-endian", false, true, ELFCOMPRESS_ZSTD, SHF_COMPRESSED, plain.size(), true},
      {"with SHF_ALLOC", true, false, ELFCOMPRESS_ZLIB, SHF_COMPRESSED | SHF_ALLOC, plain.size(),
       false},
      {"above the inflation limit", true, false, ELFCOMPRESS_ZSTD, SHF_COMPRESSED,
       kMaxInflatedSize + 1, false},
      {"declared larger than the stream", true, false, ELFCOMPRESS_ZLIB, SHF_COMPRESSED,
       plain.size() + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ElfBuilder b;
    b.is64 = c.is64;
    b.bigEndian = c.big;
    const ByteVec stream =
        c.chType == ELFCOMPRESS_ZLIB ? test::zlibCompress(plain) : test::zstdCompress(plain);
    b.add({.name = ".debug_info", .flags = c.flags,
           .content = b.compressed(c.chType, c.declared, stream)});
    const FeatureVector fv = extract(b.build());
    const auto blk = block(fv, 1);
    EXPECT_EQ(blk[1], c.declared);
    EXPECT_EQ(blk[3], c.declared);
    EXPECT_GT(blk[4], 0);
    if (c.readable) {
      EXPECT_NEAR(blk[6], refEntropy(plain), 1e-12);
      EXPECT_EQ(blk[6], localEntropy(bytes(plain)));  // counted in chunks, yet the same value
    } else {
      EXPECT_EQ(blk[6], 0);
    }
  }
}

// `n` bytes cycling through all 256 values: entropy near 8, and a stream of
// it inflates a thousandfold.
ByteVec cycle(std::size_t n) {
  ByteVec v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i);
  return v;
}

// Sections 1 to 3 in the three compressed forms (zlib, zstd, the older
// ".zdebug" one), declaring `sizes` of one stream that inflates to more.
ByteVec threeCompressedForms(const std::array<std::uint64_t, 3>& sizes, const ByteVec& zlibStream,
                             const ByteVec& zstdStream) {
  ElfBuilder b;
  b.add({.name = ".debug_info", .flags = SHF_COMPRESSED,
         .content = b.compressed(ELFCOMPRESS_ZLIB, sizes[0], zlibStream)});
  b.add({.name = ".debug_str", .flags = SHF_COMPRESSED,
         .content = b.compressed(ELFCOMPRESS_ZSTD, sizes[1], zstdStream)});
  ByteVec gnu{'Z', 'L', 'I', 'B'};
  for (int shift = 56; shift >= 0; shift -= 8) gnu.push_back(static_cast<std::uint8_t>(sizes[2] >> shift));
  gnu.insert(gnu.end(), zlibStream.begin(), zlibStream.end());
  b.add({.name = ".zdebug_line", .content = gnu});
  return b.build();
}

// One budget for everything a file inflates, scaled to the file's size: a
// section whose size does not fit what is left is not inflated and keeps 0
// at base + 6, as a broken stream does, and costs nothing.
TEST(ElfFeatures, OneDecompressionBudgetForAllCompressedSections) {
  const ByteVec plain = cycle(40u << 20);
  const ByteVec z = test::zlibCompress(plain), zs = test::zstdCompress(plain);
  // The declared sizes do not change the file's size, nor so its budget.
  const std::uint64_t budget = inflateBudget(threeCompressedForms({0, 0, 0}, z, zs).size());
  ASSERT_LT(budget / 2, plain.size());
  ASSERT_LT(budget + 1, kMaxInflatedSize);  // the budget, not the per-section limit, refuses
  const std::uint64_t third = budget / 3, rest = budget - 2 * third;
  const struct {
    const char* what;
    std::array<std::uint64_t, 3> sizes;
    std::array<bool, 3> read;
  } cases[] = {
      {"the three fill it exactly", {third, third, rest}, {true, true, true}},
      {"the last one byte past it", {third, third, rest + 1}, {true, true, false}},
      {"a refused section spends nothing", {budget + 1, budget / 2, budget - budget / 2},
       {false, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FeatureVector fv = extract(threeCompressedForms(c.sizes, z, zs));
    for (std::size_t i = 0; i < 3; ++i) {
      const auto blk = block(fv, i + 1);
      // The declared size is shown either way (a ".zdebug" section shows its stored size).
      if (i < 2) {
        EXPECT_EQ(blk[1], c.sizes[i]) << i;
      }
      if (c.read[i]) {
        EXPECT_GT(blk[6], 7.99) << i;
      } else {
        EXPECT_EQ(blk[6], 0) << i;
      }
    }
  }
}

// The symbol tables come after the first ten sections' contents: a
// compressed string table that no longer fits leaves both groups at 0.
TEST(ElfFeatures, SymbolTablesPastTheDecompressionBudgetAreFaults) {
  const ByteVec plain = cycle(80u << 20);
  const ByteVec z = test::zlibCompress(plain);
  std::uint64_t names = 0;
  const auto build = [&](std::uint64_t spend) {
    ElfBuilder b;
    b.addDynamicSymbols({{.name = "printf"}});
    test::ElfSection& strings = b.sections[0];
    names = strings.content.size();
    strings.flags = SHF_COMPRESSED;
    strings.content = b.compressed(ELFCOMPRESS_ZLIB, names, test::zlibCompress(strings.content));
    b.add({.name = ".debug_info", .flags = SHF_COMPRESSED, .content = b.compressed(ELFCOMPRESS_ZLIB, spend, z)});
    return b.build();
  };
  const ByteVec probe = build(0);
  // .dynstr is inflated for its block, then once more for the symbols.
  const std::uint64_t room = inflateBudget(probe.size()) - 2 * names;
  ASSERT_LT(room, plain.size());
  for (const auto& [spend, read] : {std::pair{room, true}, std::pair{room + 1, false}}) {
    SCOPED_TRACE(spend - room);
    const FeatureVector fv = extract(build(spend));
    EXPECT_GT(block(fv, 3)[6], 7.99);
    EXPECT_EQ(fv.ImportsInfo[440], read ? 1 : 0);
    EXPECT_EQ(fv.ExportsInfo[56], read ? 1 : 0);
  }
}

TEST(ElfFeatures, DynamicSymbolBins) {
  struct Case {
    const char* what;
    std::vector<ElfSymbol> syms;
    ElfSymbol zero;
    std::map<std::size_t, double> imports, exports;
  };
  const ElfSymbol null{.bind = 0, .type = 0};
  const Case cases[] = {
      {"undefined global", {{.name = "printf"}}, null, {{440, 1}}, {{56, 1}}},
      {"undefined weak", {{.name = "printf", .bind = 2}}, null, {}, {{56, 1}}},
      {"defined global", {{.name = "printf", .shndx = 7}}, null, {}, {{56, 1}}},
      {"empty imported name", {{.name = ""}}, null, {{261, 1}}, {}},
      {"name offset outside the table", {{.name = "printf", .nameOffset = 1u << 20}}, null,
       {{261, 1}}, {}},
      {"entry 0 is skipped", {}, {.name = "printf"}, {}, {}},
      {"a name twice counts twice", {{.name = "printf"}, {.name = "printf", .bind = 2}}, null,
       {{440, 1}}, {{56, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ElfBuilder b;
    b.add({.name = ".text", .content = {0xc3}});
    b.addDynamicSymbols(c.syms, c.zero);
    const FeatureVector fv = extract(b.build());
    for (std::size_t i = 0; i < fv.ImportsInfo.size(); ++i)
      EXPECT_EQ(fv.ImportsInfo[i], c.imports.count(i) ? c.imports.at(i) : 0) << "import bin " << i;
    for (std::size_t i = 0; i < fv.ExportsInfo.size(); ++i)
      EXPECT_EQ(fv.ExportsInfo[i], c.exports.count(i) ? c.exports.at(i) : 0) << "export bin " << i;
  }
}

TEST(ElfFeatures, SymbolTableFaultsLeaveBothGroupsEmpty) {
  const std::vector<ElfSymbol> syms{{.name = "printf"}, {.name = "puts", .shndx = 1}};
  struct Case {
    const char* what;
    std::function<void(ElfBuilder&)> spoil;  // the symbol table is section 2, .dynstr section 1
  };
  const Case cases[] = {
      {"no SHT_DYNSYM", [](ElfBuilder& b) { b.sections.pop_back(); }},
      {"empty SHT_DYNSYM", [](ElfBuilder& b) { b.sections[1].size = 0; }},
      {"not a whole number of entries", [](ElfBuilder& b) { b.sections[1].size = 24 * 3 - 1; }},
      {"sh_link 0", [](ElfBuilder& b) { b.sections[1].link = 0; }},
      {"sh_link past the count", [](ElfBuilder& b) { b.sections[1].link = 4; }},
      {"string table past the end", [](ElfBuilder& b) { b.sections[0].size = 1u << 20; }},
      {"symbols past the end", [](ElfBuilder& b) { b.sections[1].offset = 1u << 20; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ElfBuilder b;
    b.addDynamicSymbols(syms);
    c.spoil(b);
    const FeatureVector fv = extract(b.build());
    for (double v : fv.ImportsInfo) ASSERT_EQ(v, 0);
    for (double v : fv.ExportsInfo) ASSERT_EQ(v, 0);
  }
}

// A compressed symbol or name table is held whole only up to its limit;
// past it the table is a fault like any other and both groups stay 0.
TEST(ElfFeatures, CompressedSymbolTablesUpToTheirLimit) {
  const std::vector<ElfSymbol> syms{{.name = "printf"}};
  struct Case {
    const char* what;
    std::size_t table;      // the compressed one: 0 .dynstr, 1 .dynsym
    std::uint64_t size;     // inflated size, padded with zeros
    bool read;
  };
  const std::uint64_t entry = 24;
  const Case cases[] = {
      {"names at the limit", 0, kMaxInflatedTable, true},
      {"names one byte past it", 0, kMaxInflatedTable + 1, false},
      {"symbols at the limit", 1, kMaxInflatedTable / entry * entry, true},
      {"symbols one entry past it", 1, (kMaxInflatedTable / entry + 1) * entry, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ElfBuilder b;
    b.addDynamicSymbols(syms);
    test::ElfSection& t = b.sections[c.table];
    ByteVec content = t.content;
    content.resize(static_cast<std::size_t>(c.size), 0);  // null symbols or empty names
    t.flags = SHF_COMPRESSED;
    t.content = b.compressed(ELFCOMPRESS_ZLIB, c.size, test::zlibCompress(content));
    const FeatureVector fv = extract(b.build());
    EXPECT_EQ(fv.ImportsInfo[440], c.read ? 1 : 0);
    EXPECT_EQ(fv.ExportsInfo[56], c.read ? 1 : 0);
  }
}

TEST(ElfFeatures, NameHashingStopsAtItsBudget) {
  // Each distinct name offset is hashed once: a thousand symbols sharing one
  // name cost its length once, while distinct names are charged one by one.
  // .dynstr holds "\0", the empty name of entry 0, then the names: the first at 2.
  std::vector<ElfSymbol> shared(1000, ElfSymbol{.name = "printf", .nameOffset = 2});
  std::vector<ElfSymbol> distinct;
  for (int i = 0; i < 10; ++i) distinct.push_back({.name = "name" + std::to_string(i) + "x"});
  struct Case {
    const char* what;
    std::vector<ElfSymbol> syms;
    std::uint64_t budget;
    double imports, exports;  // names added to each group
  };
  const Case cases[] = {
      {"shared name", shared, 6, 1000, 1000},
      {"shared name over budget", shared, 5, 0, 0},
      {"distinct names", distinct, 6 * 10, 10, 10},
      {"distinct names cut", distinct, 6 * 3 + 5, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ElfBuilder b;
    b.addDynamicSymbols(c.syms);
    const ByteVec file = b.build();
    auto f = parse(bytes(file));
    ASSERT_TRUE(f);
    auto table = f->dynamicSymbols();
    ASSERT_TRUE(table) << table.error().text();
    std::array<double, 1280> imports{};
    std::array<double, 128> exports{};
    hashSymbolNames(*table, imports, exports, c.budget);
    double si = 0, se = 0;
    for (double v : imports) si += v;
    for (double v : exports) se += v;
    EXPECT_EQ(si, c.imports);
    EXPECT_EQ(se, c.exports);
  }
}

}  // namespace
}  // namespace brastow::extractor::elf
