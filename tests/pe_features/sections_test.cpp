#include <gtest/gtest.h>

#include <random>

#include "extractor/byte_stats.hpp"
#include "extractor/feature_hashing.hpp"
#include "extractor/pe/pe_features.hpp"
#include "extractor/pe/section_entropy.hpp"
#include "pe_fixture.hpp"

namespace brastow::extractor::pe {
namespace {

using testing::PEFixture;

constexpr std::uint32_t kCode = 0x20, kInitData = 0x40, kExec = 0x20000000, kRead = 0x40000000,
                        kWrite = 0x80000000;

std::vector<double> slice(const std::array<double, 255>& info, std::size_t from, std::size_t n) {
  return {info.begin() + static_cast<std::ptrdiff_t>(from),
          info.begin() + static_cast<std::ptrdiff_t>(from + n)};
}

TEST(SectionCharacteristics, NamesInTableOrder) {
  using V = std::vector<std::string_view>;
  const struct {
    std::uint32_t chars;
    V names;
  } cases[] = {
      {0, {}},
      {kCode | kExec | kRead, {"CNT_CODE", "MEM_EXECUTE", "MEM_READ"}},
      // Alignment nibble (0x00F00000) and bits without a row add nothing.
      {0x00F00000 | 0x10 | 0x8, {"TYPE_NO_PAD"}},
      {0xFFFFFFFF,
       {"TYPE_NO_PAD", "CNT_CODE", "CNT_INITIALIZED_DATA", "CNT_UNINITIALIZED_DATA", "LNK_OTHER",
        "LNK_INFO", "LNK_REMOVE", "LNK_COMDAT", "NO_DEFER_SPEC_EXC", "GPREL", "LNK_NRELOC_OVFL",
        "MEM_DISCARDABLE", "MEM_NOT_CACHED", "MEM_NOT_PAGED", "MEM_SHARED", "MEM_EXECUTE",
        "MEM_READ", "MEM_WRITE"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SectionCharacteristicsStrings(c.chars), c.names) << c.chars;
  const V list = SectionCharacteristicsStrings(kExec | kRead);
  EXPECT_TRUE(containsString(list, "MEM_READ"));
  EXPECT_FALSE(containsString(list, "MEM_REA"));
  EXPECT_FALSE(containsString({}, ""));
}

TEST(SectionInfo, NoSectionsGivesZeros) {
  PEFixture f;
  f.pe32().AddressOfEntryPoint = 0x1000;
  const auto info = extractSectionInfo(f.pe());
  for (double v : info) EXPECT_EQ(v, 0.0);
}

std::vector<std::string> charsOf(std::initializer_list<std::uint32_t> flags) {
  std::vector<std::string> out;
  for (std::uint32_t f : flags)
    for (auto n : SectionCharacteristicsStrings(f)) out.emplace_back(n);
  return out;
}

struct SectionRow {
  std::string name;
  std::uint32_t va, vsize, chars;
};

// The entry section searches, the entry name's characters and the
// characteristics of every section of that name.
TEST(SectionInfo, EntrySection) {
  const struct Case {
    const char* what;
    bool optional;
    std::uint32_t entryPoint;
    std::vector<SectionRow> sections;
    std::vector<std::string> entryChars;
    std::vector<std::string> entryCharsList;
  } cases[] = {
      {"entry point in .text", true, 0x1010,
       {{".data", 0x2000, 0x100, kInitData | kRead}, {".text", 0x1000, 0x100, kCode | kExec | kRead}},
       {".", "t", "e", "x", "t"},
       charsOf({kCode | kExec | kRead})},
      {"entry point at a section's end, size-0 section at it", true, 0x1100,
       {{"a", 0x1000, 0x100, kRead}, {"b", 0x1100, 0, kRead}, {"cd", 0x3000, 0x10, kExec}},
       {"c", "d"},
       charsOf({kExec})},
      {"no optional header: entry point 0 lies in no section", false, 0,
       {{".data", 0x1000, 0x100, kRead}, {"x", 0x2000, 0x100, kExec | kRead}},
       {"x"},
       charsOf({kExec | kRead})},
      {"entry section without a name", true, 0x1000,
       {{"", 0x1000, 0x100, kRead}, {"c", 0x2000, 0x100, kExec}},
       {"c"},
       charsOf({kExec})},
      {"two .text, the second holds the entry point", true, 0x2000,
       {{".text", 0x1000, 0x100, kCode | kExec | kRead}, {".text", 0x2000, 0x100, kInitData | kRead}},
       {".", "t", "e", "x", "t"},
       charsOf({kCode | kExec | kRead, kInitData | kRead})},
      {"nothing holds it, nothing executable: empty names match", true, 0x9000,
       {{"", 0x1000, 0x100, kRead}, {"d", 0x2000, 0x100, kWrite}, {"", 0x3000, 0x100, kInitData}},
       {},
       charsOf({kRead, kInitData})},
      {"VirtualAddress + VirtualSize wraps to a small end", true, 0xFFFFFF10,
       {{"w", 0xFFFFFF00, 0x200, kRead}, {"e", 0xFFFFFF00, 0x20, kRead}},
       {"e"},
       charsOf({kRead})},
      {"UTF-8 and invalid bytes", true, 0x1000,
       {{"\xC3\xA9" "a\xFF\xE2\x82", 0x1000, 0x100, kRead}},
       {"\xC3\xA9", "a", "\xEF\xBF\xBD", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
       charsOf({kRead})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PEFixture f;
    if (c.optional) f.pe32().AddressOfEntryPoint = c.entryPoint;
    for (const auto& s : c.sections) f.section(s.name, s.va, s.vsize, 0, 0, s.chars);
    const auto info = extractSectionInfo(f.pe());
    EXPECT_EQ(slice(info, 155, 50), HashStrings(c.entryChars, 50));
    EXPECT_EQ(slice(info, 205, 50), HashStrings(c.entryCharsList, 50));
  }
}

TEST(SectionInfo, CountsAndHashedPairs) {
  PEFixture f(0x1000);
  std::mt19937 rng(7);
  for (std::size_t i = 0x200; i < 0x600; ++i) f.file()[i] = static_cast<std::uint8_t>(rng());
  f.pe32();
  f.section(".text", 0x1000, 0x500, 0x200, 0x200, kCode | kExec | kRead);  // readable
  f.section(".data", 0x2000, 0x80, 0x400, 0x100, kInitData | kRead | kWrite);
  f.section("x", 0x3000, 0x10, 0, 0x100, kExec | kWrite);  // PointerToRawData 0
  f.section("", 0x4000, 0x20, 0x600, 0, kRead);            // SizeOfRawData 0
  f.section("x", 0x5000, 0x30, 0xF00, 0x101, 0);           // ends one byte past the file
  f.section("x", 0x6000, 0x40, 0x400, 0x1, kRead);          // same name thrice
  const auto info = extractSectionInfo(f.pe());

  EXPECT_EQ(slice(info, 0, 5), (std::vector<double>{6, 1, 1, 1, 2}));
  const auto& d = f.data();
  const double textEntropy = localEntropy(d.subspan(0x200, 0x200));
  const double dataEntropy = localEntropy(d.subspan(0x400, 0x100));
  const double oneByte = localEntropy(d.subspan(0x400, 1));
  const std::vector<NameValue> sizes = {{".text", 0x200}, {".data", 0x100}, {"x", 0x100},
                                        {"", 0},          {"x", 0x101},     {"x", 1}};
  const std::vector<NameValue> entropies = {{".text", textEntropy}, {".data", dataEntropy},
                                            {"x", 0}, {"", 0}, {"x", 0}, {"x", oneByte}};
  const std::vector<NameValue> vsizes = {{".text", 0x500}, {".data", 0x80}, {"x", 0x10},
                                         {"", 0x20},       {"x", 0x30},     {"x", 0x40}};
  EXPECT_EQ(slice(info, 5, 50), HashPairs(sizes, 50));
  EXPECT_EQ(slice(info, 55, 50), HashPairs(entropies, 50));
  EXPECT_EQ(slice(info, 105, 50), HashPairs(vsizes, 50));
}

TEST(SectionInfo, SectionsOfOneNameShareABin) {
  // Long names are views into the file; equal names at one place or at two
  // places are the same name.
  const std::string longName(100, 'L');
  const std::string elsewhere = longName;
  for (std::string_view name : {std::string_view(".rsrc"), std::string_view(longName)}) {
    PEFixture f;
    f.pe32();
    for (std::uint32_t size : {0x10u, 0x20u, 0x30u}) f.section("", 0x1000, size, 0, 0);
    PEFile pe = f.pe();
    pe.sections[0].Name = pe.sections[1].Name = name;
    pe.sections[2].Name = name.size() > 5 ? std::string_view(elsewhere) : name;
    const auto info = extractSectionInfo(pe);
    const auto one = HashStrings({std::string(name)}, 50);  // +1 or -1 in the name's bin
    std::vector<double> expected(50);
    for (std::size_t i = 0; i < 50; ++i) expected[i] = one[i] * 0x60;
    EXPECT_EQ(slice(info, 105, 50), expected) << name;
  }
}

// A long entry name is matched by its bytes wherever it lies: the sections
// at a second place holding the same name count, each time they are met, and
// a different name of the same length does not.
TEST(SectionInfo, LongNamesMatchTheEntryNameByContent) {
  const std::string entry(100, 'L'), copy(100, 'L'), other(100, 'M');
  PEFixture f;
  f.pe32().AddressOfEntryPoint = 0x1000;
  const std::uint32_t chars[] = {kRead, kWrite, kExec, kInitData, kCode, kExec | kRead};
  for (std::size_t i = 0; i < 6; ++i) f.section("", 0x1000 * (i + 1), 0x100, 0, 0, chars[i]);
  PEFile pe = f.pe();
  const std::string_view names[] = {entry, copy, other, copy, other, entry};
  for (std::size_t i = 0; i < 6; ++i) pe.sections[i].Name = names[i];
  const auto info = extractSectionInfo(pe);
  EXPECT_EQ(slice(info, 205, 50),
            HashStrings(charsOf({kRead, kWrite, kInitData, kExec | kRead}), 50));
  EXPECT_EQ(slice(info, 155, 50), HashStrings(std::vector<std::string>(100, "L"), 50));
}

// Sections laid over the same bytes many times over take the prefix-count
// path; each must still get exactly the entropy of its own bytes.
TEST(SectionEntropy, OverlappingSectionsMatchDirectCounts) {
  PEFixture f(100000);
  std::mt19937 rng(3);
  for (std::size_t i = 0; i < 100000; ++i)
    f.file()[i] = static_cast<std::uint8_t>(i < 50000 ? rng() % 7 : rng());
  f.pe32();
  for (std::uint32_t i = 0; i < 60; ++i)
    f.section("s", 0x1000 * (i + 1), 0x10, 1 + i * 1237, 90000 - i * 1500, kRead);
  f.section("t", 0x100000, 0x10, 8192, 8192, kRead);  // block-aligned both ends
  f.section("u", 0x200000, 0x10, 99999, 1, kRead);     // last byte of the file
  const PEFile& pe = f.pe();
  const SectionEntropies e(pe);
  for (std::size_t i = 0; i < pe.sections.size(); ++i) {
    const auto raw = pe.sectionData(pe.sections[i]);
    ASSERT_TRUE(raw);
    EXPECT_EQ(e.of(i), localEntropy(*raw)) << i;
  }
}

TEST(SectionEntropy, CountsGiveLocalEntropy) {
  std::vector<std::uint8_t> bytes(5000);
  std::mt19937 rng(11);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() % 200);
  std::uint64_t counts[256] = {};
  for (auto b : bytes) ++counts[b];
  EXPECT_EQ(entropyOfCounts(counts, static_cast<double>(bytes.size())), localEntropy(bytes));
}

}  // namespace
}  // namespace brastow::extractor::pe
