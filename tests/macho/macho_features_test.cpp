// ExtractMachO: which values of a Mach-O file land in which place of the
// vector, in every width and byte order, and the bounds on hostile symbol
// tables.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "extractor/byte_stats.hpp"
#include "extractor/extract.hpp"
#include "extractor/feature_layout.hpp"
#include "extractor/legacy_hashing.hpp"
#include "extractor/macho/macho_features.hpp"
#include "macho/macho_builder.hpp"
#include "support/sha256.hpp"

namespace brastow::extractor::macho {
namespace {

using support::Bytes;
using support::Endian;
using test::bytes;
using test::MachOBuilder;
using Sect = MachOBuilder::Section;
namespace general = layout::legacy::general;
namespace header = layout::legacy::header;
namespace section = layout::legacy::section;

constexpr std::size_t kGeneral = layout::kGeneralStart, kHeader = layout::kHeaderStart,
                      kSections = layout::kSectionsStart, kImports = layout::kImportsStart,
                      kExports = layout::kExportsStart, kDataDirs = layout::kDataDirectoriesStart;
constexpr std::size_t kImportBins = kExports - kImports, kExportBins = kDataDirs - kExports;

// The flattened place of field `field` of section block `block`.
constexpr std::size_t sectionPlace(std::size_t block, std::size_t field) {
  return kSections + section::place(block, field);
}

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
    b.cputype(CPU_TYPE_ARM64).filetype(MH_DYLIB);
    const std::uint32_t text = b.addData(std::string("\x55\x48\x89\xE5\xC3\x90\x90\x90", 8));
    b.segment({{.name = "__text", .addr = 0x1000, .size = 8, .offset = text, .flags = 0x80000400},
               {.name = "__const", .segname = "__DATA", .addr = 0x2008, .size = 0, .offset = 0,
                .flags = 0}});
    auto f = b.build();
    auto v = features(f);
    EXPECT_EQ(v[kGeneral + general::kFileSize], static_cast<double>(f.size()));
    EXPECT_EQ(v[kGeneral + general::kSectionSizeSum], 8);
    EXPECT_EQ(v[kGeneral + general::kSectionCount], 2);
    EXPECT_EQ(v[kHeader + header::kMachine], CPU_TYPE_ARM64);
    EXPECT_EQ(v[kHeader + header::kSectionCount], 2);
    EXPECT_EQ(v[kHeader + header::kFileType], MH_DYLIB);
    EXPECT_EQ(v[kHeader + header::kWordSize], l.is64 ? 64 : 32);
    EXPECT_EQ(v[kHeader + header::kEntry], 0);  // ELF only
    const double block0[] = {3966863848.0, 8, 0x1000, 8, double(text), 0x80000400};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(v[sectionPlace(0, k)], block0[k]) << "block 0 place " << k;
    const double textEntropy = localEntropy(Bytes(f.data() + text, 8));
    EXPECT_GT(textEntropy, 0);
    EXPECT_EQ(v[sectionPlace(0, section::kEntropy)], textEntropy);
    EXPECT_EQ(v[kGeneral + general::kFileEntropy], FileEntropy(bytes(f)));
    EXPECT_GT(v[kGeneral + general::kFileEntropy], 0);
    EXPECT_EQ(v[sectionPlace(1, section::kNameHash)], simpleHash("__const"));
    EXPECT_EQ(v[sectionPlace(1, section::kAddress)], 0x2008);
    EXPECT_EQ(v[sectionPlace(1, section::kEntropy)], 0);  // size 0: no content, no entropy
    // Everything not mapped stays 0.
    for (std::size_t p : {619, 621, 622, 623, 624, 625, 628, 631, 687, 695, 712, 938, 942})
      EXPECT_EQ(v[p], 0) << "position " << p;
    EXPECT_EQ(sum(v, kDataDirs, 30), 0);
    EXPECT_EQ(sum(v, kImports, kImportBins), 0);
    EXPECT_EQ(sum(v, kExports, kExportBins), 0);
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
  EXPECT_EQ(v[kGeneral + general::kSectionSizeSum], static_cast<double>(sizeSum));
  EXPECT_LT(v[kGeneral + general::kSectionSizeSum], 1e6);
  EXPECT_EQ(v[kGeneral + general::kSectionCount], 12);
  EXPECT_EQ(v[kHeader + header::kSectionCount], 12);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(v[sectionPlace(i, section::kNameHash)], i == 7 ? 3966863848.0 : simpleHash(names[i]));
    EXPECT_EQ(v[sectionPlace(i, section::kSize)], static_cast<double>(sizes[i]));
    EXPECT_EQ(v[sectionPlace(i, section::kAddress)], static_cast<double>(addrs[i]));
    EXPECT_EQ(v[sectionPlace(i, section::kSizeAgain)], static_cast<double>(sizes[i]));
  }
  EXPECT_EQ(sum(v, sectionPlace(section::kBlocks, 0), kImports - sectionPlace(section::kBlocks, 0)), 0);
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
    EXPECT_EQ(v[sectionPlace(0, section::kSize)], 4096);
    const double expected = longFile ? localEntropy(Bytes(f.data(), 4096)) : 0.0;
    if (longFile) {
      EXPECT_GT(expected, 0);
    }
    EXPECT_EQ(v[sectionPlace(0, section::kEntropy)], expected);
  }
}

// Only LC_LOAD_DYLIB names enter the import bins.
TEST(MachOFeatures, OnlyLoadDylibCommandsAreImports) {
  const std::string lib = "/usr/lib/libSystem.B.dylib";
  struct Case {
    const char* name;
    std::uint32_t cmd;
    bool counted;
  } cases[] = {{"LC_LOAD_DYLIB", LC_LOAD_DYLIB, true},           {"LC_LOAD_WEAK_DYLIB", 0x80000018, false},
               {"LC_REEXPORT_DYLIB", 0x8000001F, false}, {"LC_LAZY_LOAD_DYLIB", 0x20, false},
               {"LC_LOAD_UPWARD_DYLIB", 0x80000023, false}, {"LC_ID_DYLIB", 0xD, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MachOBuilder b(true, Endian::Little);
    b.dylib(lib, c.cmd);
    auto v = features(b.build());
    EXPECT_EQ(v[kImports + 113], c.counted ? 1 : 0);
    EXPECT_EQ(sum(v, kImports, kImportBins), c.counted ? 1 : 0);
  }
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
    EXPECT_EQ(sum(v, kExports, kExportBins), 4);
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
    EXPECT_EQ(sum(v, kExports, kExportBins), c.total);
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
    std::vector<double> expected(kExportBins, 0);
    for (const char* n : {"_printf", "x.y", "x.y", "printf", "_printf", "f", ""})
      expected[simpleHash(n) % kExportBins] += 1;
    EXPECT_EQ(std::vector<double>(v.begin() + kExports, v.begin() + kExports + kExportBins), expected);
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
  std::vector<double> expected(kExportBins, 0);
  for (std::size_t k = 100; k < 2600; ++k) {
    const std::string raw = strtab.substr(strx[k]).substr(0, strtab.substr(strx[k]).find('\0'));
    expected[simpleHash(symbolName(raw)) % kExportBins] += 1;
  }
  const auto v = features(b.build());
  EXPECT_EQ(std::vector<double>(v.begin() + kExports, v.begin() + kExports + kExportBins), expected);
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
  EXPECT_EQ(sum(v, kExports, kExportBins), 0);
  EXPECT_EQ(v[kGeneral + general::kFileSize], static_cast<double>(b.build().size()));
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
    auto m = parse(bytes(f));
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->sections().size(), kMaxListedSections);
    EXPECT_EQ(m->sectionCount(), n);
    EXPECT_EQ(m->sectionSizeSum(), sizes);
    const auto v = features(f);
    EXPECT_EQ(v[kGeneral + general::kSectionSizeSum], static_cast<double>(sizes));
    EXPECT_EQ(v[kGeneral + general::kSectionCount], static_cast<double>(n));
    EXPECT_EQ(v[kHeader + header::kSectionCount], static_cast<double>(n));
    EXPECT_EQ(v[sectionPlace(9, section::kSize)], 12);
  }
}

}  // namespace
}  // namespace brastow::extractor::macho
