// The Mach-O reader: what parse() accepts, what it keeps, and every rejection
// with the field its text names.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "extractor/extract.hpp"
#include "extractor/macho/macho_reader.hpp"
#include "macho/macho_builder.hpp"
#include "support/sha256.hpp"

namespace brastow::extractor::macho {
namespace {

using support::Endian;
using test::bytes;
using test::MachOBuilder;

// Section content: exactly size bytes at the offset, whatever the type.
TEST(MachOReader, SectionContentIsTakenAtItsOffsetWhateverItsType) {
  MachOBuilder b(true, Endian::Little);
  b.addData(std::vector<std::uint8_t>(0x1000, 0xAB));  // file is 0x2000 bytes
  b.segment({{.name = "__bss", .segname = "__DATA", .size = 4096, .offset = 0, .flags = 1},
             {.name = "__big", .size = 0x1001, .offset = 0x1000},
             {.name = "__empty", .size = 0, .offset = 0xFFFFFFFF},
             {.name = "__end", .size = 1, .offset = 0x1FFF}});
  auto f = b.build();
  auto m = parse(bytes(f));
  ASSERT_TRUE(m) << m.error().text();
  const auto sections = m->sections();
  auto bss = m->content(sections[0]);
  ASSERT_TRUE(bss);
  EXPECT_EQ(bss->codec, Codec::None);
  EXPECT_EQ(bss->input.data(), f.data());  // a span into the file, not a copy
  EXPECT_EQ(bss->input.size(), 4096u);
  EXPECT_EQ(bss->size, 4096u);
  auto big = m->content(sections[1]);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().text().find("section __big: offset 0x1000 + size 0x1001"), std::string::npos)
      << big.error().text();
  auto empty = m->content(sections[2]);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->input.empty());
  EXPECT_EQ(empty->size, 0u);
  auto end = m->content(sections[3]);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->input.size(), 1u);
  EXPECT_EQ(end->input.data(), f.data() + 0x1FFF);
}

// The library name ends at the first NUL or at the end of the command.
TEST(MachOReader, LibraryNamesInLoadCommandOrder) {
  MachOBuilder b(false, Endian::Little);
  b.dylib("/a.dylib").rpath("@loader_path").dylib("/b", LC_LOAD_DYLIB, {}, /*nul=*/false).dylib("", LC_LOAD_DYLIB, 23);
  auto f = b.build();
  auto m = parse(bytes(f));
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
  for (auto [raw, name] : cases) EXPECT_EQ(symbolName(raw), name) << raw;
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
      {"32-bit segment shorter than its header", le32().raw(LC_SEGMENT, {0, 0, 0, 0}).build(), "56"},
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
      {"LC_SYMTAB too short", le64().raw(LC_SYMTAB, {0, 0}).build(), "24"},
      {"LC_DYSYMTAB before LC_SYMTAB", le64().dysymtab(0, 0).symbols({"_a"}).build(), "before"},
      {"iundefsym above the symbol count", le64().symbols({"_a"}).dysymtab(2, 0).build(), "2 + 0"},
      {"undefined range above the symbol count", le64().symbols({"_a"}).dysymtab(1, 1).build(),
       "1 + 1"},
      {"iundefsym + nundefsym wraps in 32 bits",
       le64().symbols({"_a", "_b"}).dysymtab(2, 0xFFFFFFFF).build(), "4294967295"},
      {"indirect symbol table past the end",
       le64().symbols({"_a"}).dysymtab(0, 1, 0x1000, 0x40000000).build(), "indirect"},
      {"dylib name offset at cmdsize", le64().dylib("/a", LC_LOAD_DYLIB, 32).build(), "name offset 32"},
      {"run-path offset beyond cmdsize", big().rpath("/p", 0x100).build(), "path offset 256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PEResult r = ExtractMachO(bytes(c.file));
    ASSERT_TRUE(r.Error);
    EXPECT_EQ(r.Error->text().rfind("Mach-O parse error: ", 0), 0u) << r.Error->text();
    ASSERT_NE(r.Error->cause(), nullptr);
    EXPECT_NE(r.Error->cause()->text().find(c.mentions), std::string::npos) << r.Error->text();
    EXPECT_FALSE(r.Features);
    EXPECT_EQ(r.FileSize, static_cast<std::int64_t>(c.file.size()));
    EXPECT_EQ(r.SHA256, support::Sha256Hex(bytes(c.file)));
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
    auto m = parse(bytes(f));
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
  put(0, MH_MAGIC_64);
  put(4, CPU_TYPE_X86_64);
  put(12, MH_EXECUTE);
  put(16, static_cast<std::uint32_t>(tables.size() + (tail.empty() ? 0 : 1)));
  put(20, static_cast<std::uint32_t>(area));
  std::size_t at = 32;
  for (const auto& t : tables) {
    for (std::uint32_t v : {LC_SYMTAB, 24u, symoff + 16 * t[0], t[1], stroff, t[2]}) put(at, v), at += 4;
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
    auto m = parse(bytes(f));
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
    auto m = parse(bytes(symtabCommands(tables, {}, strx)));
    if (want.empty()) {
      EXPECT_TRUE(m) << m.error().text();
    } else {
      ASSERT_FALSE(m);
      EXPECT_NE(m.error().text().find(want + ","), std::string::npos) << m.error().text() << "\nwant " << want;
    }
  }
}

}  // namespace
}  // namespace brastow::extractor::macho
