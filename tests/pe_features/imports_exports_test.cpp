#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <variant>

#include "extractor/feature_hashing.hpp"
#include "extractor/pe/imports_exports.hpp"
#include "extractor/pe/pe_features.hpp"
#include "pe_fixture.hpp"

namespace brastow::extractor::pe {
namespace {

using testing::PEFixture;

// One import section: VirtualAddress 0x1000, raw data at file offset 0x400.
// Descriptors start at the section's first byte; names and tables follow
// from offset 0x800 on.
class ImportFile {
 public:
  static constexpr std::uint32_t kVA = 0x1000, kRaw = 0x400, kSize = 0x8000;

  explicit ImportFile(bool wide = false, std::uint32_t rvaAndSizes = 16, std::uint32_t size = kSize,
                      std::uint32_t dataStart = 0x800)
      : wide_(wide), cursor_(dataStart) {
    auto& oh = wide ? f.pe32plus(rvaAndSizes) : f.pe32(rvaAndSizes);
    oh.DataDirectories[1] = {kVA, 0x28};
    f.section(".idata", kVA, size, kRaw, size);
    f.fill(kRaw, size, 0);
  }

  // A name entry and a table: strings are by-name functions, numbers are
  // lookup entries as stored.
  using Function = std::variant<std::string, std::uint64_t>;
  void library(std::string_view name, const std::vector<Function>& functions) {
    std::vector<std::uint64_t> entries;
    for (const auto& fn : functions) {
      if (auto* s = std::get_if<std::string>(&fn))
        entries.push_back(hintName(*s));
      else
        entries.push_back(std::get<std::uint64_t>(fn));
    }
    descriptor(table(entries), string(name));
  }
  void descriptor(std::uint32_t lookupRva, std::uint32_t nameRva) {
    f.u32(kRaw + 20 * descriptors_, lookupRva);
    f.u32(kRaw + 20 * descriptors_ + 12, nameRva);
    ++descriptors_;
  }
  std::uint32_t string(std::string_view s) {
    const std::uint32_t rva = kVA + cursor_;
    f.bytes(kRaw + cursor_, s);
    cursor_ += static_cast<std::uint32_t>(s.size()) + 1;
    return rva;
  }
  std::uint32_t hintName(std::string_view s) {
    const std::uint32_t rva = kVA + cursor_;
    cursor_ += 2;
    string(s);
    return rva;
  }
  std::uint32_t table(const std::vector<std::uint64_t>& entries) {
    const std::uint32_t w = wide_ ? 8 : 4;
    cursor_ = (cursor_ + 7) & ~7u;
    const std::uint32_t rva = kVA + cursor_;
    for (std::uint64_t e : entries) {
      if (wide_) f.u64(kRaw + cursor_, e); else f.u32(kRaw + cursor_, static_cast<std::uint32_t>(e));
      cursor_ += w;
    }
    cursor_ += w;  // the zero entry
    return rva;
  }

  PEFixture f{kRaw};

 private:
  bool wide_;
  std::uint32_t descriptors_ = 0;
  std::uint32_t cursor_;
};

std::array<double, 1280> expectedImports(const std::vector<std::string>& libraries,
                                         const std::vector<std::string>& texts) {
  std::array<double, 1280> out{};
  const auto a = HashStrings(libraries, 256), b = HashStrings(texts, 1024);
  std::copy(a.begin(), a.end(), out.begin());
  std::copy(b.begin(), b.end(), out.begin() + 256);
  return out;
}

TEST(Imports, Features) {
  const std::string longName(10001, 'F');
  const struct Case {
    const char* what;
    bool wide;
    std::uint32_t rvaAndSizes;
    std::function<void(ImportFile&)> build;
    std::vector<std::string> libraries;
    std::vector<std::string> texts;
  } cases[] = {
      {"two libraries", false, 16,
       [](ImportFile& i) {
         i.library("USER32.dll", {"MessageBoxW"});
         i.library("Ws2_32.DLL", {"send", "recv"});
       },
       {"user32.dll", "ws2_32.dll"},
       {"user32.dll:MessageBoxW", "ws2_32.dll:send", "ws2_32.dll:recv"}},
      {"fewer than two data directories", false, 1,
       [](ImportFile& i) { i.library("a.dll", {"f"}); }, {}, {}},
      {"second descriptor with lookup address 0 ends the list", false, 16,
       [](ImportFile& i) {
         i.library("a.dll", {"f"});
         i.descriptor(0, i.string("b.dll"));
         i.library("c.dll", {"g"});
       },
       {"a.dll"}, {"a.dll:f"}},
      {"an empty lookup table is no library", false, 16,
       [](ImportFile& i) {
         i.library("empty.dll", {});
         i.library("b.dll", {"g"});
       },
       {"b.dll"}, {"b.dll:g"}},
      {"names that differ in case are one library", false, 16,
       [](ImportFile& i) {
         i.library("KERNEL32.dll", {"ExitProcess"});
         i.library("kernel32.dll", {"Sleep", "Sleep"});
       },
       {"kernel32.dll"}, {"kernel32.dll:ExitProcess", "kernel32.dll:Sleep", "kernel32.dll:Sleep"}},
      {"32-bit ordinals use the low 16 bits", false, 16,
       [](ImportFile& i) { i.library("o.dll", {0x80000005ull, 0x80012345ull, 0x80000000ull}); },
       {"o.dll"}, {"o.dll:ordinal5", "o.dll:ordinal9029", "o.dll:ordinal0"}},
      {"64-bit ordinal and a name entry with high bits set", true, 16,
       [](ImportFile& i) {
         const std::uint64_t name = i.hintName("CreateFileW");
         i.library("k.dll", {0x8000000000010005ull, 0x7FFF000100000000ull | name,
                             0x0000000080000000ull | i.hintName("Bit31IsAName")});
       },
       {"k.dll"}, {"k.dll:ordinal5", "k.dll:CreateFileW"}},
      {"long and empty function names", false, 16,
       [&](ImportFile& i) { i.library("n.dll", {longName, ""}); },
       {"n.dll"}, {std::string("n.dll:").append(longName, 0, 10000), "n.dll:"}},
      {"tables and names outside the section data", false, 16,
       [](ImportFile& i) {
         i.descriptor(i.table({i.hintName("f")}), 0x500);                // name before the section
         i.descriptor(i.kVA + i.kSize, i.string("b.dll"));                // table past its end
         i.descriptor(i.table({i.hintName("g")}), i.string(""));          // empty name
         i.library("c.dll", {0x0FFFFFF0ull, "h"});                        // hint past the end
         i.library("e.dll", {static_cast<std::uint64_t>(i.kVA + i.kSize - 2)});  // hint at the end
       },
       {"c.dll"}, {"c.dll:h"}},
      {"non-ASCII names: simple mapping, U+FFFD for invalid bytes", false, 16,
       [](ImportFile& i) {
         i.library("\xC3\x89" "COLE.DLL", {"F"});  // ÉCOLE.DLL
         i.library("\xC4\xB0\xCE\xA3\xFF" "A.dll", {"G"});  // İΣ, a stray byte
       },
       {"\xC3\xA9" "cole.dll", "i\xCF\x83\xEF\xBF\xBD" "a.dll"},
       {"\xC3\xA9" "cole.dll:F", "i\xCF\x83\xEF\xBF\xBD" "a.dll:G"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ImportFile file(c.wide, c.rvaAndSizes);
    c.build(file);
    EXPECT_EQ(extractImportsInfo(file.f.pe()), expectedImports(c.libraries, c.texts));
  }
}

TEST(Imports, NoImportsFound) {
  ImportFile file;
  file.library("a.dll", {"f"});
  const PEFile& good = file.f.pe();
  ASSERT_NE(extractImportsInfo(good), (std::array<double, 1280>{}));

  PEFile noOptional = good;
  noOptional.optionalHeader.reset();
  EXPECT_EQ(extractImportsInfo(noOptional), (std::array<double, 1280>{}));

  // Import RVA inside the section's virtual size but past its raw data.
  PEFile pastRaw = good;
  pastRaw.sections[0].VirtualSize = 2 * ImportFile::kSize;
  pastRaw.optionalHeader->DataDirectories[1].VirtualAddress = ImportFile::kVA + ImportFile::kSize;
  EXPECT_EQ(extractImportsInfo(pastRaw), (std::array<double, 1280>{}));

  // The section's raw data cannot be read.
  PEFile unreadable = good;
  unreadable.sections[0].SizeOfRawData = ImportFile::kSize * 2;
  EXPECT_EQ(extractImportsInfo(unreadable), (std::array<double, 1280>{}));
}

// Files that would describe more "library:function" text than any real
// executable: the walk stops at the first text past a bound. Each row's texts
// are all the same, so the function bin holds the number hashed.
TEST(Imports, HostileTablesStopAtTheirBounds) {
  const std::string longName(10000, 'n');
  const struct Case {
    const char* what;
    std::function<void(ImportFile&)> build;
    std::string text;
    double hashed;
  } cases[] = {
      {"text count", [](ImportFile& i) {
         const std::vector<std::uint64_t> entries(4000, i.hintName("f"));
         const std::uint32_t table = i.table(entries), name = i.string("x.dll");
         for (int d = 0; d < 2600; ++d) i.descriptor(table, name);
       }, "x.dll:f", static_cast<double>(kMaxImportTexts)},
      {"text bytes", [&](ImportFile& i) {
         const std::vector<std::uint64_t> entries(30000, i.hintName(longName));
         i.descriptor(i.table(entries), i.string("x.dll"));
       }, std::string("x.dll:").append(longName), static_cast<double>(kMaxImportTextBytes / (6 + longName.size()))},
      {"lookup entries read", [](ImportFile& i) {
         // Entries whose names lie outside the section add nothing but are
         // still read, once per descriptor; the last descriptor is never reached.
         const std::vector<std::uint64_t> entries(4096, 0x7FFF0000);
         const std::uint32_t table = i.table(entries), name = i.string("x.dll");
         for (std::uint64_t d = 0; d <= kMaxLookupEntriesRead / 4096; ++d) i.descriptor(table, name);
         i.library("y.dll", {"g"});
       }, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ImportFile file(true, 16, 4 << 20, 2 << 20);
    c.build(file);
    const auto info = extractImportsInfo(file.f.pe());
    const std::vector<std::string> libraries = c.hashed ? std::vector<std::string>{"x.dll"}
                                                        : std::vector<std::string>{};
    std::array<double, 1280> expected = expectedImports(libraries, {});
    if (c.hashed) {
      const auto one = HashStrings({c.text}, 1024);
      for (std::size_t k = 0; k < 1024; ++k) expected[256 + k] = one[k] * c.hashed;
    }
    EXPECT_EQ(info, expected);
  }
}

TEST(Imports, StopsAtTheDistinctLibraryCap) {
  ImportFile file(false, 16, 4 << 20, 2 << 20);
  const std::uint32_t table = file.table({file.hintName("f")});
  std::vector<std::string> libraries, texts;
  for (std::size_t d = 0; d <= kMaxLibraries; ++d) {
    const std::string name = std::string(1, 'l').append(std::to_string(d));
    file.descriptor(table, file.string(name));
    if (d < kMaxLibraries) {
      libraries.push_back(name);
      texts.push_back(name + ":f");
    }
  }
  EXPECT_EQ(extractImportsInfo(file.f.pe()), expectedImports(libraries, texts));
}

TEST(Imports, LowercaseNameStopsAtItsLimit) {
  std::string out;
  EXPECT_TRUE(lowercaseName(std::string_view("AbC\0DEF", 7), 3, out));
  EXPECT_EQ(out, "abc");
  EXPECT_FALSE(lowercaseName("ABCD", 3, out));
  EXPECT_TRUE(lowercaseName("\xFF", 3, out));
  EXPECT_EQ(out, "\xEF\xBF\xBD");
  EXPECT_FALSE(lowercaseName("a\xFF", 3, out));  // U+FFFD takes three bytes
}

TEST(Murmur3Stream, MatchesOneShotHashOverEverySplit) {
  std::mt19937 rng(5);
  std::string text(13, '\0');
  for (auto& ch : text) ch = static_cast<char>(rng());
  for (std::size_t n = 0; n <= text.size(); ++n) {
    const std::string_view s(text.data(), n);
    for (std::size_t a = 0; a <= n; ++a) {
      for (std::size_t b = a; b <= n; ++b) {
        Murmur3Stream h;
        h.update(s.substr(0, a));
        h.update(s.substr(a, b - a));
        h.update(s.substr(b));
        ASSERT_EQ(h.finish(), murmurhash3X86_32(s, 0)) << n << " " << a << " " << b;
        ASSERT_EQ(h.length(), n);
      }
    }
  }
}

// An export section at VirtualAddress 0x1000, raw data at 0x400: directory at
// its start, the name pointer table at 0x100, names from 0x200 on.
class ExportFile {
 public:
  static constexpr std::uint32_t kVA = 0x1000, kRaw = 0x400;

  explicit ExportFile(std::uint32_t count, std::uint32_t rvaAndSizes = 16,
                      std::uint32_t dirSize = 40) {
    f.pe32(rvaAndSizes).DataDirectories[0] = {kVA, dirSize};
    f.u32(kRaw + 20, count);
    f.u32(kRaw + 24, count);
    f.u32(kRaw + 32, kVA + 0x100);
  }
  // Name pointer i points at `rva`.
  void pointer(std::uint32_t i, std::uint32_t rva) { f.u32(kRaw + 0x100 + 4 * i, rva); }
  std::uint32_t name(std::string_view s, bool terminate = true) {
    const std::uint32_t rva = kVA + cursor_;
    f.bytes(kRaw + cursor_, s);
    cursor_ += static_cast<std::uint32_t>(s.size()) + (terminate ? 1 : 0);
    return rva;
  }
  // The export section spans the bytes written so far (its header is set last).
  const PEFile& pe() {
    f.section(".edata", kVA, static_cast<std::uint32_t>(f.file().size() - kRaw), kRaw,
              static_cast<std::uint32_t>(f.file().size() - kRaw));
    return f.pe();
  }

  PEFixture f{kRaw};

 private:
  std::uint32_t cursor_ = 0x200;
};

std::array<double, 128> expectedExports(const std::vector<std::string>& names) {
  std::array<double, 128> out{};
  const auto h = HashStrings(names, 128);
  std::copy(h.begin(), h.end(), out.begin());
  return out;
}

TEST(Exports, Names) {
  // Directory Size of the largest 32-bit value, with NumberOfRvaAndSizes 1:
  // the run is cut at the end of the file and exports are still read.
  ExportFile e(4, 1, 0xFFFFFFFF);
  e.pointer(0, e.name("DllMain"));
  e.pointer(1, 0x900000);  // in no section: skipped
  e.pointer(2, e.name(""));
  const std::string full(300, 'N');
  e.pointer(3, e.name(full, false));  // no zero byte within 256 bytes
  const PEFile& pe = e.pe();
  const std::vector<std::string> expected = {"DllMain", "", full.substr(0, 256)};
  const auto names = parseExportNames(e.f.data(), pe);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), expected);
  EXPECT_EQ(extractExportsInfo(e.f.data(), pe), expectedExports(expected));
}

TEST(Exports, NameCountLimit) {
  const struct {
    std::uint32_t count;
    bool read;
  } cases[] = {{10000, true}, {10001, false}, {0, false}};
  for (const auto& c : cases) {
    ExportFile e(c.count);
    // Names of 8 bytes each, after the pointer table.
    std::vector<std::string> expected;
    const std::uint32_t tableEnd = 0x100 + 4 * c.count;
    for (std::uint32_t i = 0; i < c.count; ++i) {
      const std::uint32_t off = tableEnd + 8 * i;
      std::string n(1, 'e');
      n += std::to_string(i);
      e.f.bytes(ExportFile::kRaw + off, n + '\0');
      e.pointer(i, ExportFile::kVA + off);
      if (c.read) expected.push_back(n);
    }
    const PEFile& pe = e.pe();
    EXPECT_EQ(parseExportNames(e.f.data(), pe).size(), expected.size()) << c.count;
    EXPECT_EQ(extractExportsInfo(e.f.data(), pe), expectedExports(expected)) << c.count;
  }
}

TEST(Exports, TablesThatDoNotFit) {
  // Name pointer table running past the end of the file: no names at all.
  ExportFile table(2);
  table.pointer(0, table.name("a"));
  table.f.resize(ExportFile::kRaw + 0x104);  // room for one pointer only
  EXPECT_TRUE(parseExportNames(table.f.data(), table.pe()).empty());

  // Directory cut to 39 bytes by the end of the file.
  PEFixture cut;
  cut.pe32().DataDirectories[0] = {0x1000, 40};
  cut.u32(0x400 + 24, 1);
  cut.resize(0x400 + 39);
  cut.section(".edata", 0x1000, 0x1000, 0x400, 39);
  EXPECT_TRUE(parseExportNames(cut.data(), cut.pe()).empty());

  // No optional header.
  PEFixture bare;
  EXPECT_EQ(extractExportsInfo(bare.data(), bare.pe()), (std::array<double, 128>{}));
}

TEST(DataDirectories, SizeBeforeAddressWithoutEntry15) {
  PEFixture f;
  EXPECT_EQ(extractDataDirectories(f.pe()), (std::array<double, 30>{}));
  auto& oh = f.pe32();
  for (std::uint32_t i = 0; i < 16; ++i) oh.DataDirectories[i] = {0x1000 * (i + 1), 0x10 + i};
  oh.DataDirectories[14] = {0xFFFFFFFF, 0xFFFFFFFE};
  std::array<double, 30> expected{};
  for (std::size_t i = 0; i < 14; ++i) {
    expected[2 * i] = static_cast<double>(0x10 + i);
    expected[2 * i + 1] = static_cast<double>(0x1000 * (i + 1));
  }
  expected[28] = 4294967294.0;
  expected[29] = 4294967295.0;
  EXPECT_EQ(extractDataDirectories(f.pe()), expected);
}

}  // namespace
}  // namespace brastow::extractor::pe
