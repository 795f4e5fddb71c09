#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "extractor/byte_stats.hpp"
#include "extractor/extract.hpp"
#include "extractor/legacy_hashing.hpp"
#include "extractor/macho/macho_reader.hpp"
#include "macho/macho_builder.hpp"
#include "support/sha256.hpp"

namespace brastow::extractor {
namespace {

using support::Bytes;
using support::Endian;
using test::MachOBuilder;
using Sect = MachOBuilder::Section;

constexpr std::size_t kGeneral = 616, kHeader = 626, kSections = 688, kImports = 943,
                      kExports = 2223, kDataDirs = 2351;

Bytes bytes(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

std::vector<double> features(const std::vector<std::uint8_t>& file) {
  PEResult r = ExtractMachO(bytes(file));
  EXPECT_FALSE(r.Error) << r.Error->text();
  EXPECT_EQ(r.FileSize, static_cast<std::int64_t>(file.size()));
  EXPECT_EQ(r.SHA256, support::Sha256Hex(bytes(file)));
  if (!r.Features) return std::vector<double>(kFeatureCount, -1);
  return r.Features->ToSlice();
}

double sum(const std::vector<double>& v, std::size_t from, std::size_t n) {
  return std::accumulate(v.begin() + from, v.begin() + from + n, 0.0);
}

struct Layout {
  const char* name;
  bool is64;
  Endian endian;
};
const Layout kLayouts[] = {{"64-bit little-endian", true, Endian::Little},
                           {"64-bit big-endian", true, Endian::Big},
                           {"32-bit little-endian", false, Endian::Little},
                           {"32-bit big-endian", false, Endian::Big}};

// Header, general and section values of a small file in each width and byte order.
TEST(MachOFeatures, HeaderGeneralAndSectionPlacesInEveryLayout) {
  for (const auto& l : kLayouts) {
    SCOPED_TRACE(l.name);
    MachOBuilder b(l.is64, l.endian);
    b.cputype(0x0100000C).filetype(6);
    const std::uint32_t text = b.addData(std::string("\x55\x48\x89\xE5\xC3\x90\x90\x90", 8));
    b.segment({{.name = "__text", .addr = 0x1000, .size = 8, .offset = text, .flags = 0x80000400},
               {.name = "__const", .segname = "__DATA", .addr = 0x2008, .size = 0, .offset = 0,
                .flags = 0}});
    auto f = b.build();
    auto v = features(f);
    EXPECT_EQ(v[kGeneral + 0], static_cast<double>(f.size()));
    EXPECT_EQ(v[kGeneral + 1], 8);
    EXPECT_EQ(v[kGeneral + 2], 2);
    EXPECT_EQ(v[kHeader + 0], 0x0100000C);
    EXPECT_EQ(v[kHeader + 1], 2);
    EXPECT_EQ(v[kHeader + 3], 6);
    EXPECT_EQ(v[630], l.is64 ? 64 : 32);
    EXPECT_EQ(v[636], 0);
    const double block0[] = {3966863848.0, 8, 0x1000, 8, double(text), 0x80000400};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(v[kSections + k], block0[k]) << "block 0 place " << k;
    const double textEntropy = localEntropy(Bytes(f.data() + text, 8));
    EXPECT_GT(textEntropy, 0);
    EXPECT_EQ(v[kSections + 6], textEntropy);
    EXPECT_EQ(v[kGeneral + 4], FileEntropy(bytes(f)));
    EXPECT_GT(v[kGeneral + 4], 0);
    EXPECT_EQ(v[kSections + 25 + 0], simpleHash("__const"));
    EXPECT_EQ(v[kSections + 25 + 2], 0x2008);
    EXPECT_EQ(v[kSections + 25 + 6], 0);  // size 0: no content, no entropy
    // Everything not mapped stays 0.
    for (std::size_t p : {619, 621, 622, 623, 624, 625, 628, 631, 687, 695, 712, 938, 942})
      EXPECT_EQ(v[p], 0) << "position " << p;
    EXPECT_EQ(sum(v, kDataDirs, 30), 0);
    EXPECT_EQ(sum(v, kImports, 1280), 0);
    EXPECT_EQ(sum(v, kExports, 128), 0);
  }
}

// __text hashes the same whichever segment holds it, and LC_SEGMENT and
// LC_SEGMENT_64 commands in one file each contribute their sections in order.
TEST(MachOFeatures, SectionListAcrossSegmentKindsAndTwelveSections) {
  MachOBuilder b(true, Endian::Little);
  std::vector<Sect> first, second;
  std::vector<std::string> names;
  std::vector<std::uint64_t> addrs, sizes;
  for (int i = 0; i < 12; ++i) {
    names.push_back("__s" + std::to_string(i));
    // 64-bit addresses in the LC_SEGMENT_64 command, 32-bit ones in LC_SEGMENT.
    addrs.push_back(i < 5 ? (std::uint64_t{1} << 40) + i : 0xFFFFFFF0u + i);
    sizes.push_back(0x10u + i);
  }
  names[7] = "__text";             // in a data segment of the 32-bit segment command
  names[2] = "__sixteen_chars_";   // no NUL in the 16-byte field
  sizes[3] = sizes[4] = std::uint64_t{1} << 63;  // their sum wraps to 0
  for (int i = 0; i < 12; ++i)
    (i < 5 ? first : second)
        .push_back({.name = names[i], .segname = i == 7 ? "__DATA" : "__TEXT", .addr = addrs[i],
                    .size = sizes[i]});
  b.segment(first, true).segment(second, false);
  auto v = features(b.build());
  std::uint64_t sizeSum = 0;
  for (auto s : sizes) sizeSum += s;
  EXPECT_EQ(v[617], static_cast<double>(sizeSum));
  EXPECT_LT(v[617], 1e6);
  EXPECT_EQ(v[618], 12);
  EXPECT_EQ(v[627], 12);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(names[i]);
    const std::size_t base = kSections + 25 * i;
    EXPECT_EQ(v[base + 0], i == 7 ? 3966863848.0 : simpleHash(names[i]));
    EXPECT_EQ(v[base + 1], static_cast<double>(sizes[i]));
    EXPECT_EQ(v[base + 2], static_cast<double>(addrs[i]));
    EXPECT_EQ(v[base + 3], static_cast<double>(sizes[i]));
  }
  EXPECT_EQ(sum(v, kSections + 250, 5), 0);
}

// Section content: exactly size bytes at the offset, whatever the type.
TEST(MachOReader, SectionContentIsTakenAtItsOffsetWhateverItsType) {
  MachOBuilder b(true, Endian::Little);
  b.addData(std::vector<std::uint8_t>(0x1000, 0xAB));  // file is 0x2000 bytes
  b.segment({{.name = "__bss", .segname = "__DATA", .size = 4096, .offset = 0, .flags = 1},
             {.name = "__big", .size = 0x1001, .offset = 0x1000},
             {.name = "__empty", .size = 0, .offset = 0xFFFFFFFF},
             {.name = "__end", .size = 1, .offset = 0x1FFF}});
  auto f = b.build();
  auto m = ParseMachO(bytes(f));
  ASSERT_TRUE(m) << m.error().text();
  auto bss = m->sectionData(m->sections[0]);
  ASSERT_TRUE(bss);
  EXPECT_EQ(bss->data(), f.data());  // a span into the file, not a copy
  EXPECT_EQ(bss->size(), 4096u);
  EXPECT_FALSE(m->sectionData(m->sections[1]));
  auto empty = m->sectionData(m->sections[2]);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto end = m->sectionData(m->sections[3]);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->size(), 1u);
}

// A zero-fill __bss of 4096 bytes gets the entropy of the file's first 4096
// bytes when the file is that long, and 0 when it is shorter.
TEST(MachOFeatures, ZeroFillSectionEntropyReadsTheFileStart) {
  for (bool longFile : {true, false}) {
    SCOPED_TRACE(longFile ? "file of 8192 bytes" : "file shorter than 4096 bytes");
    MachOBuilder b(false, Endian::Big);
    if (longFile) {
      std::vector<std::uint8_t> tail(0x1000);
      for (std::size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<std::uint8_t>(i * 7);
      b.addData(tail);
    }
    b.segment({{.name = "__bss", .segname = "__DATA", .addr = 0x3000, .size = 4096, .flags = 1}});
    auto f = b.build();
    ASSERT_EQ(f.size() >= 4096, longFile);
    auto v = features(f);
    EXPECT_EQ(v[kSections + 1], 4096);
    const double expected = longFile ? localEntropy(Bytes(f.data(), 4096)) : 0.0;
    if (longFile) {
      EXPECT_GT(expected, 0);
    }
    EXPECT_EQ(v[kSections + 6], expected);
  }
}

// Only LC_LOAD_DYLIB names enter the import bins.
TEST(MachOFeatures, OnlyLoadDylibCommandsAreImports) {
  const std::string lib = "/usr/lib/libSystem.B.dylib";
  struct Case {
    const char* name;
    std::uint32_t cmd;
    bool counted;
  } cases[] = {{"LC_LOAD_DYLIB", 0xC, true},           {"LC_LOAD_WEAK_DYLIB", 0x80000018, false},
               {"LC_REEXPORT_DYLIB", 0x8000001F, false}, {"LC_LAZY_LOAD_DYLIB", 0x20, false},
               {"LC_LOAD_UPWARD_DYLIB", 0x80000023, false}, {"LC_ID_DYLIB", 0xD, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MachOBuilder b(true, Endian::Little);
    b.dylib(lib, c.cmd);
    auto v = features(b.build());
    EXPECT_EQ(v[kImports + 113], c.counted ? 1 : 0);
    EXPECT_EQ(sum(v, kImports, 1280), c.counted ? 1 : 0);
  }
}

// The library name ends at the first NUL or at the end of the command.
TEST(MachOReader, LibraryNamesInLoadCommandOrder) {
  MachOBuilder b(false, Endian::Little);
  b.dylib("/a.dylib").rpath("@loader_path").dylib("/b", 0xC, {}, /*nul=*/false).dylib("", 0xC, 23);
  auto f = b.build();
  auto m = ParseMachO(bytes(f));
  ASSERT_TRUE(m) << m.error().text();
  std::vector<std::string> names;
  m->forEachLoadDylib([&](std::string_view n) { names.emplace_back(n); });
  // The last command's name offset 23 points at the zero byte of the version field before it.
  EXPECT_EQ(names, (std::vector<std::string>{"/a.dylib", "/b", ""}));
}

TEST(MachOReader, LeadingUnderscoreIsDroppedOnlyFromNamesWithADot) {
  const std::pair<const char*, const char*> cases[] = {
      {"_printf", "_printf"}, {"_foo.bar", "foo.bar"}, {"foo.bar", "foo.bar"},
      {"__a.b", "_a.b"},      {"_", "_"},              {".", "."},
      {"", ""},               {"_.", "."}};
  for (auto [raw, name] : cases) EXPECT_EQ(machOSymbolName(raw), name) << raw;
}

// Undefined symbols' names go to the export bins: the underscore is hashed
// unless the name has a dot, an empty name counts, duplicates count twice.
TEST(MachOFeatures, UndefinedSymbolsAreTheExports) {
  for (const auto& l : kLayouts) {
    SCOPED_TRACE(l.name);
    MachOBuilder b(l.is64, l.endian);
    b.symbols({"_defined", "_printf", "_foo.bar", "", "_printf", "_after"}).dysymtab(1, 4);
    auto v = features(b.build());
    EXPECT_EQ(v[kExports + 119], 2);  // _printf twice
    EXPECT_EQ(v[kExports + 76], 1);   // foo.bar
    EXPECT_EQ(v[kExports + 5], 1);    // empty name
    EXPECT_EQ(sum(v, kExports, 128), 4);
  }
}

// Which symbol table and which range are used for the exports.
TEST(MachOFeatures, ExportSymbolTableSelection) {
  struct Case {
    const char* name;
    std::function<void(MachOBuilder&)> build;
    double printfCount;  // ExportsInfo place 119
    double total;
  } cases[] = {
      {"no LC_DYSYMTAB", [](MachOBuilder& b) { b.symbols({"_printf", "_foo.bar"}); }, 0, 0},
      {"no LC_SYMTAB either", [](MachOBuilder& b) { b.dylib("/x"); }, 0, 0},
      {"empty undefined range", [](MachOBuilder& b) { b.symbols({"_printf"}).dysymtab(1, 0); }, 0, 0},
      {"the last LC_DYSYMTAB",
       [](MachOBuilder& b) { b.symbols({"_foo.bar", "_printf"}).dysymtab(0, 1).dysymtab(1, 1); }, 1, 1},
      {"a later, larger LC_SYMTAB is the table used",
       [](MachOBuilder& b) { b.symbols({"_a"}).dysymtab(0, 1).symbols({"_printf", "_printf"}); }, 1, 1},
      // The range was checked against the first table; the final one has one
      // symbol only. The file is accepted and has no export values.
      {"a later LC_SYMTAB the range no longer fits",
       [](MachOBuilder& b) { b.symbols({"_printf", "_printf"}).dysymtab(0, 2).symbols({"_printf"}); }, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MachOBuilder b(true, Endian::Little);
    c.build(b);
    auto v = features(b.build());
    EXPECT_EQ(v[kExports + 119], c.printfCount);
    EXPECT_EQ(sum(v, kExports, 128), c.total);
  }
}

// Names sharing one string table: a name without NUL runs to the table's end,
// overlapping names resolve to their own tails, and entries are read in the
// file's byte order.
TEST(MachOFeatures, NamesOverlappingInOneStringTable) {
  for (const auto& l : kLayouts) {
    SCOPED_TRACE(l.name);
    MachOBuilder b(l.is64, l.endian);
    const std::string strtab = std::string("\0_x.y\0_printf", 13);  // no final NUL
    const std::uint32_t stroff = b.addData(strtab);
    std::vector<std::uint8_t> entries;
    for (std::uint32_t strx : {6u, 1u, 2u, 7u, 6u, 12u, 0u}) b.putSymbol(entries, strx);
    const std::uint32_t symoff = b.addData(entries);
    b.symtab(symoff, 7, stroff, static_cast<std::uint32_t>(strtab.size())).dysymtab(0, 7);
    auto v = features(b.build());
    std::vector<double> expected(128, 0);
    for (const char* n : {"_printf", "x.y", "x.y", "printf", "_printf", "f", ""})
      expected[simpleHash(n) % 128] += 1;
    EXPECT_EQ(std::vector<double>(v.begin() + kExports, v.begin() + kExports + 128), expected);
  }
}

// Many symbols over a string table of many 512-bit blocks, repeats and
// overlapping names among them, within an undefined range that starts and
// ends inside the table: each is counted under its own name.
TEST(MachOFeatures, ManyNamesOverOneStringTable) {
  std::mt19937 rng(17);
  std::string strtab(5000, 'a');
  for (auto& c : strtab) c = "ab_._\0cd"[rng() % 8];
  MachOBuilder b(true, Endian::Little);
  const std::uint32_t stroff = b.addData(strtab);
  std::vector<std::uint32_t> strx(3000);
  for (auto& x : strx) x = rng() % 5 == 0 ? 4999 - rng() % 3 : rng() % 5000;
  std::vector<std::uint8_t> entries;
  for (std::uint32_t x : strx) b.putSymbol(entries, x);
  const std::uint32_t symoff = b.addData(entries);
  b.symtab(symoff, 3000, stroff, 5000).dysymtab(100, 2500);
  std::vector<double> expected(128, 0);
  for (std::size_t k = 100; k < 2600; ++k) {
    const std::string raw = strtab.substr(strx[k]).substr(0, strtab.substr(strx[k]).find('\0'));
    expected[simpleHash(machOSymbolName(raw)) % 128] += 1;
  }
  const auto v = features(b.build());
  EXPECT_EQ(std::vector<double>(v.begin() + kExports, v.begin() + kExports + 128), expected);
}

// Three hundred names that start one byte apart in one 1 MiB run share their
// tails: 300 MiB of name text, past the bound of what one file may have hashed.
// The file is accepted and its exports are left at 0.
TEST(MachOFeatures, NameTextBeyondTheBoundLeavesExportsAtZero) {
  MachOBuilder b(true, Endian::Little);
  std::string strtab(1 << 20, 'a');
  strtab.push_back('\0');
  const std::uint32_t stroff = b.addData(strtab);
  std::vector<std::uint8_t> entries;
  for (std::uint32_t k = 0; k < 300; ++k) b.putSymbol(entries, k);
  const std::uint32_t symoff = b.addData(entries);
  b.symtab(symoff, 300, stroff, static_cast<std::uint32_t>(strtab.size())).dysymtab(0, 300);
  auto v = features(b.build());
  EXPECT_EQ(sum(v, kExports, 128), 0);
  EXPECT_EQ(v[kGeneral + 0], static_cast<double>(b.build().size()));
}

std::vector<std::uint8_t> withByte(std::vector<std::uint8_t> f, std::size_t i, std::uint8_t v) {
  f[i] = v;
  return f;
}

std::vector<std::uint8_t> prefixOf(std::vector<std::uint8_t> f, std::size_t n) {
  f.resize(n);
  return f;
}

// Every rejection: the error text, no vector, size and digest still set.
TEST(MachOFeatures, ParseFailures) {
  const auto big = [] { return MachOBuilder(true, Endian::Big); };
  const auto le64 = [] { return MachOBuilder(true, Endian::Little); };
  const auto le32 = [] { return MachOBuilder(false, Endian::Little); };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    const char* mentions;  // in the reader's text
  } cases[] = {
      {"magic alone", {0xCF, 0xFA, 0xED, 0xFE}, "header"},
      {"FE ED FA 00", withByte(big().build(), 3, 0x00), "neither byte order"},
      {"truncated 64-bit header", prefixOf(big().build(), 31), "header"},
      {"load commands past the end", big().sizeofcmds(64).build(), "sizeofcmds"},
      {"more commands than the area holds", le64().dylib("/a").ncmds(2).build(), "left"},
      {"cmdsize below 8", le64().raw(0x1234, {}, 4).build(), "cmdsize 4"},
      {"cmdsize past the area", le64().raw(0x1234, {0}, 16).build(), "cmdsize"},
      {"segment too short for its sections",
       le64().segment({{.name = "__a"}}, {}, 0, 0, 2).build(), "section headers"},
      {"32-bit segment shorter than its header", le32().raw(0x1, {0, 0, 0, 0}).build(), "56"},
      {"negative fileoff", le64().segment({}, true, 0x8000000000000000ull, 0).build(), "fileoff"},
      {"negative filesize", big().segment({}, true, 0, ~0ull).build(), "filesize"},
      {"relocations past the end",
       le32().segment({{.name = "__text", .reloff = 0x100, .nreloc = 0x20000000}}).build(),
       "relocation"},
      {"symbol table past the end", le64().symtab(0x100, 1000, 0, 0).build(), "symoff"},
      {"string table past the end", le32().symtab(0, 0, 0x10, 0xFFFFFFF0).build(), "strsize"},
      {"n_strx not below strsize",
       le64().symtab(0x20, 1, 0, 2).build(),  // the one entry is this command: n_strx = cmd = 2
       "n_strx 0x2, not below strsize 0x2"},
      {"LC_SYMTAB too short", le64().raw(0x2, {0, 0}).build(), "24"},
      {"LC_DYSYMTAB before LC_SYMTAB", le64().dysymtab(0, 0).symbols({"_a"}).build(), "before"},
      {"iundefsym above the symbol count", le64().symbols({"_a"}).dysymtab(2, 0).build(), "2 + 0"},
      {"undefined range above the symbol count", le64().symbols({"_a"}).dysymtab(1, 1).build(),
       "1 + 1"},
      {"iundefsym + nundefsym wraps in 32 bits",
       le64().symbols({"_a", "_b"}).dysymtab(2, 0xFFFFFFFF).build(), "4294967295"},
      {"indirect symbol table past the end",
       le64().symbols({"_a"}).dysymtab(0, 1, 0x1000, 0x40000000).build(), "indirect"},
      {"dylib name offset at cmdsize", le64().dylib("/a", 0xC, 32).build(), "name offset 32"},
      {"run-path offset beyond cmdsize", big().rpath("/p", 0x100).build(), "path offset 256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t>& file = c.file;
    PEResult r = ExtractMachO(bytes(file));
    ASSERT_TRUE(r.Error);
    EXPECT_EQ(r.Error->text().rfind("Mach-O parse error: ", 0), 0u) << r.Error->text();
    ASSERT_NE(r.Error->cause(), nullptr);
    EXPECT_NE(r.Error->cause()->text().find(c.mentions), std::string::npos) << r.Error->text();
    EXPECT_FALSE(r.Features);
    EXPECT_EQ(r.FileSize, static_cast<std::int64_t>(file.size()));
    EXPECT_EQ(r.SHA256, support::Sha256Hex(bytes(file)));
  }
}

// Every LC_SYMTAB is checked, not only the last, also when many of them
// share one table (checked together in one sweep).
TEST(MachOReader, EveryLcSymtabHasItsNStrxChecked) {
  // One table of 6 entries with n_strx 1..6; the string table is 8 bytes.
  struct Case {
    const char* name;
    std::vector<std::array<std::uint32_t, 3>> tables;  // first entry, count, strsize
    bool ok;
  } cases[] = {
      {"all fit", {{0, 6, 8}, {1, 5, 8}, {0, 3, 4}, {2, 1, 4}}, true},
      {"an early table's strsize is too small", {{0, 3, 3}, {0, 6, 8}}, false},
      {"a middle range has the one too large", {{0, 2, 8}, {2, 2, 4}, {4, 2, 8}}, false},
      {"same start, growing counts", {{1, 1, 3}, {1, 2, 3}, {1, 3, 3}}, false},
      {"the largest value at a range's first entry", {{0, 6, 8}, {5, 1, 7}}, true},
      {"the largest value at a range's first entry, too large", {{0, 6, 8}, {5, 1, 6}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MachOBuilder b(true, Endian::Big);
    const std::uint32_t stroff = b.addData(std::string(8, 'a'));
    std::vector<std::uint8_t> entries;
    for (std::uint32_t k = 1; k <= 6; ++k) b.putSymbol(entries, k);
    const std::uint32_t symoff = b.addData(entries);
    for (const auto& t : c.tables) b.symtab(symoff + 16 * t[0], t[1], stroff, t[2]);
    auto f = b.build();
    auto m = ParseMachO(bytes(f));
    EXPECT_EQ(bool(m), c.ok) << (m ? "" : m.error().text());
  }
}

// A 64-bit little-endian file of LC_SYMTAB commands, each {first entry,
// count, strsize} over one table of symbols with the given n_strx (1 to 6 by
// default), placed after the commands with a string table of 128 KiB; `tail`
// is appended to the commands and counted as one more command.
std::vector<std::uint8_t> symtabCommands(const std::vector<std::array<std::uint32_t, 3>>& tables,
                                         const std::vector<std::uint8_t>& tail = {},
                                         const std::vector<std::uint32_t>& strx = {1, 2, 3, 4, 5, 6}) {
  std::vector<std::uint8_t> f(32, 0);
  const auto put = [&f](std::size_t at, std::uint32_t v) {
    if (f.size() < at + 4) f.resize(at + 4, 0);
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  const std::size_t area = 24 * tables.size() + tail.size();
  const std::uint32_t symoff = static_cast<std::uint32_t>(32 + area);
  const std::uint32_t stroff = symoff + static_cast<std::uint32_t>(16 * strx.size());
  put(0, 0xFEEDFACF);
  put(4, 0x01000007);
  put(12, 2);
  put(16, static_cast<std::uint32_t>(tables.size() + (tail.empty() ? 0 : 1)));
  put(20, static_cast<std::uint32_t>(area));
  std::size_t at = 32;
  for (const auto& t : tables) {
    for (std::uint32_t v : {2u, 24u, symoff + 16 * t[0], t[1], stroff, t[2]}) put(at, v), at += 4;
  }
  f.insert(f.end(), tail.begin(), tail.end());
  for (std::size_t k = 0; k < strx.size(); ++k) put(symoff + 16 * k, strx[k]);
  f.resize(stroff + (128u << 10), 'a');
  return f;
}

// The n_strx checks of many LC_SYMTAB commands run in batches of distinct
// tables; a fault is found wherever the batches are cut, and it is reported
// after any fault of the command walk.
TEST(MachOReader, LcSymtabChecksAcrossBatches) {
  using Tables = std::vector<std::array<std::uint32_t, 3>>;
  const std::size_t batch = kMaxPendingStrxChecks;
  // `n` distinct good tables: the whole table with strsize 7, 8, ...
  const auto distinct = [](std::size_t n) {
    Tables t;
    for (std::size_t k = 0; k < n; ++k) t.push_back({0, 6, static_cast<std::uint32_t>(7 + k)});
    return t;
  };
  const auto with = [](Tables t, std::size_t at, std::array<std::uint32_t, 3> one) {
    t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), one);
    return t;
  };
  const std::array<std::uint32_t, 3> bad{0, 6, 6}, good{0, 6, 8};
  // A command of 4 bytes: a fault of the walk after every LC_SYMTAB.
  const std::vector<std::uint8_t> shortCommand{0x34, 0x12, 0, 0, 4, 0, 0, 0};
  struct Case {
    const char* name;
    Tables tables;
    std::vector<std::uint8_t> tail;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"one table repeated past a batch", Tables(batch + 10, good), {}, nullptr},
      {"distinct tables past a batch", distinct(batch + 10), {}, nullptr},
      {"a bad table first", with(distinct(batch + 10), 0, bad), {}, "symbol 5 has n_strx 0x6"},
      {"a bad table closing the first batch", with(distinct(batch + 10), batch - 1, bad), {},
       "(load command 65535)"},
      {"a bad table opening the second batch", with(distinct(batch + 10), batch, bad), {},
       "(load command 65536)"},
      {"a bad table in the last batch", with(distinct(batch + 10), batch + 10, bad), {},
       "n_strx 0x6, not below strsize 0x6"},
      {"a bad table among repeats of itself", Tables(batch + 1, bad), {}, "(load command 0)"},
      {"the walk's fault before a bad table's", with(distinct(batch), 0, bad), shortCommand,
       "cmdsize 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = symtabCommands(c.tables, c.tail);
    auto m = ParseMachO(bytes(f));
    if (c.error == nullptr) {
      EXPECT_TRUE(m) << m.error().text();
    } else {
      ASSERT_FALSE(m);
      EXPECT_NE(m.error().text().find(c.error), std::string::npos) << m.error().text();
    }
  }
}

// Many tables over one long table of n_strx with many repeats, across the
// blocks the sweep keeps maxima of: exactly the one table whose strsize is
// not above its largest n_strx fails, and the error names the last symbol of
// its range holding that value.
TEST(MachOReader, LcSymtabSweepFindsEachTablesLargestNStrx) {
  std::mt19937 rng(21);
  std::vector<std::uint32_t> strx(1000);
  for (auto& v : strx) v = rng() % 50;
  strx[500] = 70;  // one value far above the rest
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::array<std::uint32_t, 3>> tables;
    const std::size_t n = 2 + rng() % 12, bad = rng() % (n + 1);  // bad == n: none fails
    std::string want;
    for (std::size_t t = 0; t < n; ++t) {
      const std::uint32_t a = rng() % 1000, count = 1 + rng() % (1000 - a);
      std::uint32_t max = 0, at = a;
      for (std::uint32_t k = a; k < a + count; ++k)
        if (strx[k] >= max) max = strx[k], at = k;
      tables.push_back({a, count, t == bad ? max : max + 1});
      if (t == bad)
        want = "(load command " + std::to_string(t) + "): symbol " + std::to_string(at - a) +
               " has n_strx " + (std::ostringstream() << "0x" << std::hex << max).str();
    }
    auto m = ParseMachO(bytes(symtabCommands(tables, {}, strx)));
    if (want.empty()) {
      EXPECT_TRUE(m) << m.error().text();
    } else {
      ASSERT_FALSE(m);
      EXPECT_NE(m.error().text().find(want + ","), std::string::npos) << m.error().text() << "\nwant " << want;
    }
  }
}

// Past the listed sections the rest are counted and their sizes summed; the
// blocks describe the first ten.
TEST(MachOFeatures, SectionsPastTheListedOnesStillCount) {
  for (std::size_t n : {kMaxListedSections, kMaxListedSections + 1, kMaxListedSections + 7}) {
    SCOPED_TRACE(n);
    std::vector<Sect> sects;
    std::uint64_t sizes = 0;
    for (std::size_t i = 0; i < n; ++i) {
      sects.push_back({.name = "__s" + std::to_string(i % 10), .size = 3 + i});
      sizes += 3 + i;
    }
    const auto f = MachOBuilder(true, Endian::Little).segment(sects).build();
    auto m = ParseMachO(bytes(f));
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->sections.size(), kMaxListedSections);
    EXPECT_EQ(m->sectionCount, n);
    EXPECT_EQ(m->sectionSizeSum, sizes);
    const auto v = features(f);
    EXPECT_EQ(v[617], static_cast<double>(sizes));
    EXPECT_EQ(v[618], static_cast<double>(n));
    EXPECT_EQ(v[627], static_cast<double>(n));
    EXPECT_EQ(v[kSections + 25 * 9 + 1], 12);
  }
}

}  // namespace
}  // namespace brastow::extractor
