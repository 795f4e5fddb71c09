#include <gtest/gtest.h>

#include <random>

#include "extractor/byte_stats.hpp"
#include "extractor/counts_math.hpp"
#include "extractor/feature_hashing.hpp"
#include "extractor/feature_layout.hpp"
#include "extractor/pe/pe_features.hpp"
#include "extractor/pe/section_entropy.hpp"
#include "pe/pe_builder.hpp"

namespace brastow::extractor::pe {
namespace {

using test::ParsedPE;
using test::PEBuilder;
using Bytes = std::vector<std::uint8_t>;
namespace at = layout::pe::sections;

constexpr std::uint32_t kCode = 0x20, kInitData = 0x40, kExec = kSectionMemExecute,
                        kRead = kSectionMemRead, kWrite = kSectionMemWrite;

std::vector<double> slice(const std::array<double, 255>& info, std::size_t from, std::size_t n) {
  return {info.begin() + static_cast<std::ptrdiff_t>(from),
          info.begin() + static_cast<std::ptrdiff_t>(from + n)};
}

// A builder whose file has no sections yet; without `optional` no optional
// header.
PEBuilder builder(bool optional = true, std::uint32_t entryPoint = 0) {
  PEBuilder p;
  p.hasOptionalHeader = optional;
  p.optional.addressOfEntryPoint = entryPoint;
  return p;
}

// A section without raw data.
void bare(PEBuilder& p, std::string name, std::uint32_t va, std::uint32_t vsize, std::uint32_t chars) {
  p.addSection(std::move(name), va, {}, vsize).characteristics = chars;
}

ParsedPE parsed(PEBuilder& p) {
  ParsedPE f(p.build());
  EXPECT_TRUE(f.ok()) << f.error();
  return f;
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
}

TEST(SectionInfo, NoSectionsGivesZeros) {
  PEBuilder p = builder(true, 0x1000);
  const auto f = parsed(p);
  ASSERT_TRUE(f.ok());
  const auto info = extractSectionInfo(f.file());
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
    PEBuilder p = builder(c.optional, c.entryPoint);
    for (const auto& s : c.sections) bare(p, s.name, s.va, s.vsize, s.chars);
    const auto f = parsed(p);
    ASSERT_TRUE(f.ok());
    const auto info = extractSectionInfo(f.file());
    EXPECT_EQ(slice(info, at::kEntryName, at::kEntryNameBins), HashStrings(c.entryChars, at::kEntryNameBins));
    EXPECT_EQ(slice(info, at::kEntryCharacteristics, at::kEntryCharacteristicsBins),
              HashStrings(c.entryCharsList, at::kEntryCharacteristicsBins));
  }
}

// Sections point into one run of 0x1000 bytes at the end of the file (the
// builder's tail), so their raw data can overlap and run past the end.
TEST(SectionInfo, CountsAndHashedPairs) {
  PEBuilder p = builder();
  p.tail.assign(0x1000, 0);
  std::mt19937 rng(7);
  for (std::size_t i = 0x200; i < 0x600; ++i) p.tail[i] = static_cast<std::uint8_t>(rng());
  struct Row {
    const char* name;
    std::uint32_t va, vsize, rawPtr, rawSize, chars;  // rawPtr: in the tail, or 0
  };
  const Row rows[] = {
      {".text", 0x1000, 0x500, 0x200, 0x200, kCode | kExec | kRead},  // readable
      {".data", 0x2000, 0x80, 0x400, 0x100, kInitData | kRead | kWrite},
      {"x", 0x3000, 0x10, 0, 0x100, kExec | kWrite},  // PointerToRawData 0
      {"", 0x4000, 0x20, 0x600, 0, kRead},            // SizeOfRawData 0
      {"x", 0x5000, 0x30, 0xF00, 0x101, 0},           // ends one byte past the file
      {"x", 0x6000, 0x40, 0x400, 0x1, kRead},         // same name thrice
  };
  for (const Row& r : rows) bare(p, r.name, r.va, r.vsize, r.chars);
  p.layout();
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    p.sections[i].pointerToRawData = rows[i].rawPtr ? p.tailOffset + rows[i].rawPtr : 0;
    p.sections[i].sizeOfRawData = rows[i].rawSize;
  }
  const auto f = parsed(p);
  ASSERT_TRUE(f.ok());
  ASSERT_EQ(f.data().size(), p.tailOffset + 0x1000u);
  const auto info = extractSectionInfo(f.file());

  std::array<double, 5> counts{};
  counts[at::kCount] = 6;
  counts[at::kZeroSize] = 1;
  counts[at::kEmptyName] = 1;
  counts[at::kReadExecute] = 1;
  counts[at::kWrite] = 2;
  EXPECT_EQ(slice(info, 0, 5), std::vector<double>(counts.begin(), counts.end()));
  const auto d = f.data().subspan(p.tailOffset);
  const double textEntropy = localEntropy(d.subspan(0x200, 0x200));
  const double dataEntropy = localEntropy(d.subspan(0x400, 0x100));
  const double oneByte = localEntropy(d.subspan(0x400, 1));
  const std::vector<NameValue> sizes = {{".text", 0x200}, {".data", 0x100}, {"x", 0x100},
                                        {"", 0},          {"x", 0x101},     {"x", 1}};
  const std::vector<NameValue> entropies = {{".text", textEntropy}, {".data", dataEntropy},
                                            {"x", 0}, {"", 0}, {"x", 0}, {"x", oneByte}};
  const std::vector<NameValue> vsizes = {{".text", 0x500}, {".data", 0x80}, {"x", 0x10},
                                         {"", 0x20},       {"x", 0x30},     {"x", 0x40}};
  EXPECT_EQ(slice(info, at::kSizes, at::kPairBins), HashPairs(sizes, at::kPairBins));
  EXPECT_EQ(slice(info, at::kEntropies, at::kPairBins), HashPairs(entropies, at::kPairBins));
  EXPECT_EQ(slice(info, at::kVirtualSizes, at::kPairBins), HashPairs(vsizes, at::kPairBins));
}

// "/<offset>" names that name the same place of the string table, or equal
// text at a second place.
std::string longNameAt(std::size_t offset) {
  std::string name = "/";
  name += std::to_string(4 + offset);
  return name;
}

TEST(SectionInfo, SectionsOfOneNameShareABin) {
  // Short names sit in three header fields; long names at one place of the
  // string table twice and once at another place holding the same text.
  const std::string longName(100, 'L');
  for (bool isLong : {false, true}) {
    PEBuilder p = builder();
    std::string name = ".rsrc";
    std::string names[3] = {name, name, name};
    if (isLong) {
      name = longName;
      const std::string table = longName + '\0' + longName + '\0';
      p.stringTable.assign(table.begin(), table.end());
      names[0] = names[1] = longNameAt(0);
      names[2] = longNameAt(longName.size() + 1);
    }
    for (std::size_t i = 0; i < 3; ++i) bare(p, names[i], 0x1000, 0x10 * std::uint32_t(i + 1), 0);
    const auto f = parsed(p);
    ASSERT_TRUE(f.ok());
    const auto info = extractSectionInfo(f.file());
    const auto one = HashStrings({name}, at::kPairBins);  // +1 or -1 in the name's bin
    std::vector<double> expected(at::kPairBins);
    for (std::size_t i = 0; i < at::kPairBins; ++i) expected[i] = one[i] * 0x60;
    EXPECT_EQ(slice(info, at::kVirtualSizes, at::kPairBins), expected) << isLong;
  }
}

// A long entry name is matched by its bytes wherever it lies: the sections
// at a second place holding the same name count, each time they are met, and
// a different name of the same length does not.
TEST(SectionInfo, LongNamesMatchTheEntryNameByContent) {
  const std::string entry(100, 'L'), other(100, 'M');
  const std::string table = entry + '\0' + entry + '\0' + other + '\0';
  PEBuilder p = builder(true, 0x1000);
  p.stringTable.assign(table.begin(), table.end());
  const std::string atEntry = longNameAt(0), atCopy = longNameAt(101), atOther = longNameAt(202);
  const std::uint32_t chars[] = {kRead, kWrite, kExec, kInitData, kCode, kExec | kRead};
  const std::string names[] = {atEntry, atCopy, atOther, atCopy, atOther, atEntry};
  for (std::size_t i = 0; i < 6; ++i) bare(p, names[i], 0x1000 * std::uint32_t(i + 1), 0x100, chars[i]);
  const auto f = parsed(p);
  ASSERT_TRUE(f.ok());
  const auto info = extractSectionInfo(f.file());
  EXPECT_EQ(slice(info, at::kEntryCharacteristics, at::kEntryCharacteristicsBins),
            HashStrings(charsOf({kRead, kWrite, kInitData, kExec | kRead}), at::kEntryCharacteristicsBins));
  EXPECT_EQ(slice(info, at::kEntryName, at::kEntryNameBins),
            HashStrings(std::vector<std::string>(100, "L"), at::kEntryNameBins));
}

// Sections laid over the same bytes many times over take the prefix-count
// path; each must still get exactly the entropy of its own bytes.
TEST(SectionEntropy, OverlappingSectionsMatchDirectCounts) {
  PEBuilder p = builder();
  p.tail.resize(100000);
  std::mt19937 rng(3);
  for (std::size_t i = 0; i < p.tail.size(); ++i)
    p.tail[i] = static_cast<std::uint8_t>(i < 50000 ? rng() % 7 : rng());
  struct Run {
    std::uint32_t offset, size;  // in the tail
  };
  std::vector<Run> runs;
  for (std::uint32_t i = 0; i < 60; ++i) runs.push_back({1 + i * 1237, 90000 - i * 1500});
  runs.push_back({0, 8192});   // one whole prefix block of the file, placed below
  runs.push_back({99999, 1});  // last byte of the file
  for (std::size_t i = 0; i < runs.size(); ++i) bare(p, "s", 0x1000 * std::uint32_t(i + 1), 0x10, kRead);
  p.layout();
  ASSERT_LT(p.tailOffset, 8192u);
  runs[60].offset = 8192 - p.tailOffset;  // file offsets 8192 to 16384
  for (std::size_t i = 0; i < runs.size(); ++i) {
    p.sections[i].pointerToRawData = p.tailOffset + runs[i].offset;
    p.sections[i].sizeOfRawData = runs[i].size;
  }
  const auto f = parsed(p);
  ASSERT_TRUE(f.ok());
  const SectionEntropies e(f.file());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto raw = f->content(f->section(i));
    ASSERT_TRUE(raw);
    EXPECT_EQ(e.of(i), localEntropy(raw->input)) << i;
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
