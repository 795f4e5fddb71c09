/*
 * Tests the import, export and data-directory features by building PE files in memory byte by
 * byte, then comparing each whole feature array with one assembled from the same hashing helpers.
 * ImportFile writes descriptors from the section's first byte upward and writes names, hint/name
 * entries and lookup tables from a cursor that only moves forward. builder() then copies that
 * buffer into the first section, so all writes must come before builder() or parse(). ExportFile
 * does the same for an export directory, its name pointer table and its names. expectedImports and
 * expectedExports put HashStrings output at the layout offsets and leave every other bin zero.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <variant>

#include "extractor/feature_hashing.hpp"
#include "extractor/feature_layout.hpp"
#include "extractor/pe/imports_exports.hpp"
#include "extractor/pe/lowercase_name.hpp"
#include "extractor/pe/pe_features.hpp"
#include "pe/pe_builder.hpp"

namespace brastow::extractor::pe {
namespace {

using test::ParsedPE;
using test::PEBuilder;
namespace imports = layout::pe::imports;

// Writes the low `n` bytes of `v` little-endian at `offset`, zero-growing the buffer first;
// v=0x1234, n=4 gives 34 12 00 00.
void putLE(std::vector<std::uint8_t>& b, std::size_t offset, std::uint64_t v, int n) {
  if (b.size() < offset + static_cast<std::size_t>(n)) b.resize(offset + static_cast<std::size_t>(n), 0);
  for (int i = 0; i < n; ++i) b[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One import section: VirtualAddress 0x1000. Descriptors start at the
// section's first byte; names and tables follow from `dataStart` on.
class ImportFile {
 public:
  // kVA + kSize is the first RVA past the section's raw data by default, which the out-of-bounds
  // cases rely on.
  static constexpr std::uint32_t kVA = 0x1000, kSize = 0x8000;

  // `wide` selects PE32+ with 8-byte lookup entries. Descriptors grow upward from offset 0, so
  // `dataStart` must leave room below it for all of them; the hostile tests move it to 2 MiB for
  // thousands of descriptors.
  explicit ImportFile(bool wide = false, std::uint32_t rvaAndSizes = 16, std::uint32_t size = kSize,
                      std::uint32_t dataStart = 0x800)
      : wide_(wide), cursor_(dataStart) {
    if (wide) p.optional.magic = kMagicPE32Plus;
    p.optional.numberOfRvaAndSizes = rvaAndSizes;
    // The import directory points at the section start, where descriptor 0 is written.
    p.optional.dataDirectories[kDirectoryImport] = {kVA, 0x28};
    raw_.assign(size, 0);
  }

  // A name entry and a table: strings are by-name functions, numbers are
  // lookup entries as stored.
  using Function = std::variant<std::string, std::uint64_t>;
  // Hint/name entries for by-name functions are written before the table, because each write moves
  // the cursor; then come the table, the library name, and finally the descriptor that points at
  // both.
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
    // The lookup table RVA goes at byte 0 of record number `descriptors_`, and the name RVA at
    // byte 12.
    putLE(raw_, kImportDescriptor.recordSize * descriptors_, lookupRva, 4);
    putLE(raw_, kImportDescriptor.recordSize * descriptors_ + 12, nameRva, 4);
    ++descriptors_;
  }
  // The zero terminator is not written: the buffer starts zero-filled and the cursor skips one
  // byte after the text.
  std::uint32_t string(std::string_view s) {
    const std::uint32_t rva = kVA + cursor_;
    if (raw_.size() < cursor_ + s.size()) raw_.resize(cursor_ + s.size(), 0);
    std::copy(s.begin(), s.end(), raw_.begin() + cursor_);
    cursor_ += static_cast<std::uint32_t>(s.size()) + 1;
    return rva;
  }
  // Leaves kHintSize zero bytes for the hint before the name; the returned RVA points at the hint,
  // which is what a lookup entry holds.
  std::uint32_t hintName(std::string_view s) {
    const std::uint32_t rva = kVA + cursor_;
    cursor_ += kHintSize;
    string(s);
    return rva;
  }
  std::uint32_t table(const std::vector<std::uint64_t>& entries) {
    const std::uint32_t w = wide_ ? 8 : 4;
    // Rounds the table start up to 8 bytes, e.g. cursor 0x80B becomes 0x810.
    cursor_ = (cursor_ + 7) & ~7u;
    const std::uint32_t rva = kVA + cursor_;
    for (std::uint64_t e : entries) {
      putLE(raw_, cursor_, e, static_cast<int>(w));
      cursor_ += w;
    }
    // Skipping one entry width leaves a zero entry, which ends the table.
    cursor_ += w;  // the zero entry
    return rva;
  }

  // The builder holding the section (its header may still be changed), and
  // the file it builds now.
  PEBuilder& builder() {
    // The section is added only once, with a virtual size equal to the buffer length. Later calls
    // only refresh its raw bytes, so header changes a test makes through builder() are kept.
    if (p.sections.empty()) p.addSection(".idata", kVA, {}, static_cast<std::uint32_t>(raw_.size()));
    p.sections[0].raw = raw_;
    return p;
  }
  ParsedPE parse() {
    ParsedPE f(builder().build());
    // A failed parse records a non-fatal failure but still returns the file, so callers can go on.
    EXPECT_TRUE(f.ok()) << f.error();
    return f;
  }

 private:
  PEBuilder p;
  bool wide_;
  std::vector<std::uint8_t> raw_;
  std::uint32_t descriptors_ = 0;
  // Section offset of the next free byte for names and tables.
  std::uint32_t cursor_;
};

std::array<double, 1280> importsOf(const ParsedPE& f) {
  // A failed parse yields all zeros instead of reading the file.
  return f.ok() ? extractImportsInfo(f.file()) : std::array<double, 1280>{};
}

std::array<double, 1280> expectedImports(const std::vector<std::string>& libraries,
                                         const std::vector<std::string>& texts) {
  std::array<double, 1280> out{};
  // Library names go to the library bins and "library:function" texts to the function bins, each
  // at its layout offset.
  const auto a = HashStrings(libraries, imports::kLibraryBins), b = HashStrings(texts, imports::kFunctionBins);
  std::copy(a.begin(), a.end(), out.begin() + imports::kLibraries);
  std::copy(b.begin(), b.end(), out.begin() + imports::kFunctions);
  return out;
}

TEST(Imports, Features) {
  // One byte over the 10000 bytes the expected text keeps of a function name.
  const std::string longName(10001, 'F');
  // Library names of thousands of bytes, with a two-byte character across
  // the place where the lower-cased text is hashed in pieces.
  const std::string longUpper = std::string(4095, 'L') + "\xC3\x89" + std::string(2000, 'B') + ".DLL";
  const std::string longLower = std::string(4095, 'l') + "\xC3\xA9" + std::string(2000, 'b') + ".dll";
  // Each case gives the lower-cased libraries and texts it expects. The 32-bit ordinal case takes
  // only the low 16 bits, e.g. 0x80012345 gives 0x2345 = 9029.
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
         // A lookup address of 0 ends the descriptor list, so c.dll after it is never read.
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
         // A name repeated in one table is hashed once per entry, while the library is counted
         // once.
         i.library("kernel32.dll", {"Sleep", "Sleep"});
       },
       {"kernel32.dll"}, {"kernel32.dll:ExitProcess", "kernel32.dll:Sleep", "kernel32.dll:Sleep"}},
      {"32-bit ordinals use the low 16 bits", false, 16,
       [](ImportFile& i) { i.library("o.dll", {0x80000005ull, 0x80012345ull, 0x80000000ull}); },
       {"o.dll"}, {"o.dll:ordinal5", "o.dll:ordinal9029", "o.dll:ordinal0"}},
      {"64-bit ordinal and a name entry with high bits set", true, 16,
       [](ImportFile& i) {
         const std::uint64_t name = i.hintName("CreateFileW");
         // Bit 63 marks the 64-bit ordinal, whose low 16 bits give 5. High bits 32 and up on a
         // name entry still let CreateFileW be found, while the entry with bit 31 set adds no text
         // at all.
         i.library("k.dll", {0x8000000000010005ull, 0x7FFF000100000000ull | name,
                             0x0000000080000000ull | i.hintName("Bit31IsAName")});
       },
       {"k.dll"}, {"k.dll:ordinal5", "k.dll:CreateFileW"}},
      {"long and empty function names", false, 16,
       [&](ImportFile& i) { i.library("n.dll", {longName, ""}); },
       {"n.dll"}, {std::string("n.dll:").append(longName, 0, 10000), "n.dll:"}},
      {"tables and names outside the section data", false, 16,
       [](ImportFile& i) {
         // None of the first three descriptors yields a text, so none of them counts as a library.
         i.descriptor(i.table({i.hintName("f")}), 0x500);                // name before the section
         i.descriptor(i.kVA + i.kSize, i.string("b.dll"));                // table past its end
         i.descriptor(i.table({i.hintName("g")}), i.string(""));          // empty name
         // This 32-bit value has no ordinal bit, so it is read as a name address outside the
         // section and skipped; "h" is still read.
         i.library("c.dll", {0x0FFFFFF0ull, "h"});                        // hint past the end
         // e.dll yields no text, and like an empty table it adds no library.
         i.library("e.dll", {static_cast<std::uint64_t>(i.kVA + i.kSize - 2)});  // hint at the end
       },
       {"c.dll"}, {"c.dll:h"}},
      {"non-ASCII names: simple mapping, U+FFFD for invalid bytes", false, 16,
       [](ImportFile& i) {
         i.library("\xC3\x89" "COLE.DLL", {"F"});  // ÉCOLE.DLL
         // İ maps to plain i, Σ to σ, and the stray 0xFF byte becomes U+FFFD.
         i.library("\xC4\xB0\xCE\xA3\xFF" "A.dll", {"G"});  // İΣ, a stray byte
       },
       {"\xC3\xA9" "cole.dll", "i\xCF\x83\xEF\xBF\xBD" "a.dll"},
       {"\xC3\xA9" "cole.dll:F", "i\xCF\x83\xEF\xBF\xBD" "a.dll:G"}},
      {"long names that differ in case are one library, one byte more another", false, 16,
       [&](ImportFile& i) {
         // The two-byte character sits at bytes 4095 and 4096, so lower-casing must handle it
         // across the piece boundary.
         i.library(longUpper, {"F"});
         i.library(longLower, {"G"});
         // One extra byte makes this a different library from the two case variants above.
         i.library(longLower + "x", {"H"});
       },
       {longLower, longLower + "x"},
       {longLower + ":F", longLower + ":G", longLower + "x:H"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new file, so the cursor and descriptor count start fresh.
    ImportFile file(c.wide, c.rvaAndSizes);
    c.build(file);
    EXPECT_EQ(importsOf(file.parse()), expectedImports(c.libraries, c.texts));
  }
}

TEST(Imports, NoImportsFound) {
  // Builds a one-import file, applies `change` to its builder, and returns the features.
  const auto none = [](const std::function<void(PEBuilder&)>& change) {
    ImportFile file;
    file.library("a.dll", {"f"});
    change(file.builder());
    return importsOf(file.parse());
  };
  // Shows the unchanged file has nonzero features, so each zero result below comes from its
  // change.
  ASSERT_NE(none([](PEBuilder&) {}), (std::array<double, 1280>{}));
  EXPECT_EQ(none([](PEBuilder& p) { p.hasOptionalHeader = false; }), (std::array<double, 1280>{}));
  // Import RVA inside the section's virtual size but past its raw data.
  EXPECT_EQ(none([](PEBuilder& p) {
              p.sections[0].virtualSize = 2 * ImportFile::kSize;
              // The doubled virtual size keeps the directory RVA mapped while it lies past the raw
              // bytes.
              p.optional.dataDirectories[kDirectoryImport].virtualAddress = ImportFile::kVA + ImportFile::kSize;
            }),
            (std::array<double, 1280>{}));
  // The section's raw data cannot be read.
  EXPECT_EQ(none([](PEBuilder& p) { p.sections[0].sizeOfRawData = ImportFile::kSize * 2; }),
            (std::array<double, 1280>{}));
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
         // 4000 entries times 2600 descriptors would give 10.4 million texts, far past
         // kMaxImportTexts, so the function bin holds exactly the cap.
         for (int d = 0; d < 2600; ++d) i.descriptor(table, name);
       }, "x.dll:f", static_cast<double>(kMaxImportTexts)},
      {"text bytes", [&](ImportFile& i) {
         const std::vector<std::uint64_t> entries(30000, i.hintName(longName));
         // Each text is "x.dll:" (6 bytes) plus the 10000-byte name, so the count is
         // kMaxHashedNameBytes / 10006 by integer division.
         i.descriptor(i.table(entries), i.string("x.dll"));
       }, std::string("x.dll:").append(longName), static_cast<double>(kMaxHashedNameBytes / (6 + longName.size()))},
      {"lookup entries read", [](ImportFile& i) {
         // Entries whose names lie outside the section add nothing but are
         // still read, once per descriptor; the last descriptor is never reached.
         const std::vector<std::uint64_t> entries(4096, 0x7FFF0000);
         const std::uint32_t table = i.table(entries), name = i.string("x.dll");
         // The loop writes kMaxLookupEntriesRead / 4096 + 1 descriptors of 4096 entries each,
         // which is more than the read cap allows, so y.dll is never reached and everything stays
         // zero.
         for (std::uint64_t d = 0; d <= kMaxLookupEntriesRead / 4096; ++d) i.descriptor(table, name);
         i.library("y.dll", {"g"});
       }, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // PE32+ with a 4 MiB section whose data starts at 2 MiB, leaving the lower half for
    // descriptors.
    ImportFile file(true, 16, 4 << 20, 2 << 20);
    c.build(file);
    const auto info = importsOf(file.parse());
    // A zero count means the case expects no library at all.
    const std::vector<std::string> libraries = c.hashed ? std::vector<std::string>{"x.dll"}
                                                        : std::vector<std::string>{};
    std::array<double, 1280> expected = expectedImports(libraries, {});
    if (c.hashed) {
      const auto one = HashStrings({c.text}, imports::kFunctionBins);
      // Hashing one text N times gives N times the bins of hashing it once.
      for (std::size_t k = 0; k < imports::kFunctionBins; ++k) expected[imports::kFunctions + k] = one[k] * c.hashed;
    }
    EXPECT_EQ(info, expected);
  }
}

TEST(Imports, StopsAtTheDistinctLibraryCap) {
  ImportFile file(false, 16, 4 << 20, 2 << 20);
  const std::uint32_t table = file.table({file.hintName("f")});
  std::vector<std::string> libraries, texts;
  // Writes kMaxLibraries + 1 distinct names that share one table. Only the first kMaxLibraries are
  // expected, so the last one is dropped together with its text.
  for (std::size_t d = 0; d <= kMaxLibraries; ++d) {
    const std::string name = std::string(1, 'l').append(std::to_string(d));
    file.descriptor(table, file.string(name));
    if (d < kMaxLibraries) {
      libraries.push_back(name);
      texts.push_back(name + ":f");
    }
  }
  EXPECT_EQ(importsOf(file.parse()), expectedImports(libraries, texts));
}

// The lower-cased form whole, when it fits in `limit` bytes.
bool lowercaseName(std::string_view name, std::size_t limit, std::string& out) {
  out.clear();
  // Joins the pieces lowercasePieces hands over and returns its result; false means the
  // lower-cased form does not fit within `limit`.
  return lowercasePieces(name, limit, [&out](std::string_view piece) { out.append(piece); });
}

TEST(Imports, LowercaseNameStopsAtItsLimit) {
  std::string out;
  // The zero byte at index 3 ends the name, so "abc" fits exactly within limit 3.
  EXPECT_TRUE(lowercaseName(std::string_view("AbC\0DEF", 7), 3, out));
  EXPECT_EQ(out, "abc");
  EXPECT_FALSE(lowercaseName("ABCD", 3, out));
  // One invalid byte becomes the three bytes of U+FFFD, which fits limit 3 exactly.
  EXPECT_TRUE(lowercaseName("\xFF", 3, out));
  EXPECT_EQ(out, "\xEF\xBF\xBD");
  EXPECT_FALSE(lowercaseName("a\xFF", 3, out));  // U+FFFD takes three bytes
  EXPECT_TRUE(sameLowercase("KERNEL32.DLL", "kernel32.dll"));
  EXPECT_TRUE(sameLowercase("\xC3\x89", "\xC3\xA9"));  // É, é
  EXPECT_FALSE(sameLowercase("a.dll", "a.dl"));
}

// An export section at VirtualAddress 0x1000, last in the file: directory at
// its start, the name pointer table at 0x100, names from 0x200 on.
class ExportFile {
 public:
  static constexpr std::uint32_t kVA = 0x1000;

  // `count` is written as both NumberOfFunctions and NumberOfNames. `dirSize` and `rvaAndSizes`
  // let tests push the directory's limits.
  explicit ExportFile(std::uint32_t count, std::uint32_t rvaAndSizes = 16,
                      std::uint32_t dirSize = 40) {
    p.optional.numberOfRvaAndSizes = rvaAndSizes;
    p.optional.dataDirectories[kDirectoryExport] = {kVA, dirSize};
    putLE(raw, 20, count, 4);  // NumberOfFunctions
    putLE(raw, 24, count, 4);  // NumberOfNames
    putLE(raw, 32, kVA + 0x100, 4);  // AddressOfNames
  }
  // Name pointer i points at `rva`.
  void pointer(std::uint32_t i, std::uint32_t rva) { putLE(raw, 0x100 + 4 * i, rva, 4); }
  // With `terminate` false the name gets no zero byte of its own; if it ends the buffer, the
  // section ends right after it.
  std::uint32_t name(std::string_view s, bool terminate = true) {
    const std::uint32_t rva = kVA + cursor_;
    bytes(cursor_, s);
    cursor_ += static_cast<std::uint32_t>(s.size()) + (terminate ? 1 : 0);
    return rva;
  }
  void bytes(std::size_t offset, std::string_view s) {
    if (raw.size() < offset + s.size()) raw.resize(offset + s.size(), 0);
    std::copy(s.begin(), s.end(), raw.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  // The export section holds the bytes written so far.
  ParsedPE parse() {
    // The section is rebuilt from the current raw bytes on each call, so truncating `raw`
    // beforehand takes effect.
    p.sections.clear();
    p.addSection(".edata", kVA, raw, static_cast<std::uint32_t>(raw.size()));
    ParsedPE f(p.build());
    EXPECT_TRUE(f.ok()) << f.error();
    return f;
  }

  // Left public so tests can edit headers and truncate the raw bytes directly.
  PEBuilder p;
  std::vector<std::uint8_t> raw;

 private:
  std::uint32_t cursor_ = 0x200;
};

std::array<double, 128> expectedExports(const std::vector<std::string>& names) {
  std::array<double, 128> out{};
  const auto h = HashStrings(names, layout::pe::exports::kNameBins);
  std::copy(h.begin(), h.end(), out.begin() + layout::pe::exports::kNames);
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
  // With no zero byte before the file ends, the name is cut to its first 256 bytes, as `expected`
  // shows.
  e.pointer(3, e.name(full, false));  // no zero byte within 256 bytes
  const auto f = e.parse();
  ASSERT_TRUE(f.ok());
  const std::vector<std::string> expected = {"DllMain", "", full.substr(0, 256)};
  const auto names = parseExportNames(f.data(), f.file());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), expected);
  EXPECT_EQ(extractExportsInfo(f.data(), f.file()), expectedExports(expected));
}

TEST(Exports, NameCountLimit) {
  const struct {
    std::uint32_t count;
    bool read;
  } cases[] = {{kMaxExportNames, true}, {kMaxExportNames + 1, false}, {0, false}};
  for (const auto& c : cases) {
    ExportFile e(c.count);
    // Names of 8 bytes each, after the pointer table.
    std::vector<std::string> expected;
    // The names go in 8-byte slots right after the pointer table, so they never overlap it.
    const std::uint32_t tableEnd = 0x100 + 4 * c.count;
    for (std::uint32_t i = 0; i < c.count; ++i) {
      const std::uint32_t off = tableEnd + 8 * i;
      std::string n(1, 'e');
      n += std::to_string(i);
      e.bytes(off, n + '\0');
      e.pointer(i, ExportFile::kVA + off);
      if (c.read) expected.push_back(n);
    }
    const auto f = e.parse();
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(parseExportNames(f.data(), f.file()).size(), expected.size()) << c.count;
    EXPECT_EQ(extractExportsInfo(f.data(), f.file()), expectedExports(expected)) << c.count;
  }
}

TEST(Exports, TablesThatDoNotFit) {
  // Name pointer table running past the end of the file: no names at all.
  ExportFile table(2);
  table.pointer(0, table.name("a"));
  // Two pointers are declared but only the first fits, and the name at 0x200 is cut off too.
  table.raw.resize(0x104);  // room for one pointer only; the section ends the file
  const auto cutTable = table.parse();
  ASSERT_TRUE(cutTable.ok());
  EXPECT_TRUE(parseExportNames(cutTable.data(), cutTable.file()).empty());

  // Directory cut to 39 bytes by the end of the file.
  ExportFile cut(1);
  // One byte short of the 40-byte directory.
  cut.raw.resize(39);
  const auto cutDirectory = cut.parse();
  ASSERT_TRUE(cutDirectory.ok());
  EXPECT_TRUE(parseExportNames(cutDirectory.data(), cutDirectory.file()).empty());

  // No optional header.
  ExportFile bare(1);
  bare.pointer(0, bare.name("a"));
  bare.p.hasOptionalHeader = false;
  const auto noOptional = bare.parse();
  ASSERT_TRUE(noOptional.ok());
  // Without an optional header there are no data directories, so all 128 export values are zero.
  EXPECT_EQ(extractExportsInfo(noOptional.data(), noOptional.file()), (std::array<double, 128>{}));
}

TEST(DataDirectories, SizeBeforeAddressWithoutTheReservedEntry) {
  namespace at = layout::pe::directories;
  PEBuilder p;
  p.hasOptionalHeader = false;
  const ParsedPE none(p.build());
  ASSERT_TRUE(none.ok());
  // With no optional header, all 30 values are zero.
  EXPECT_EQ(extractDataDirectories(none.file()), (std::array<double, 30>{}));

  p.hasOptionalHeader = true;
  auto& dirs = p.optional.dataDirectories;
  // Distinct address and size values per entry show which output slot each one lands in.
  for (std::uint32_t i = 0; i < kDirectoryCount; ++i) dirs[i] = {0x1000 * (i + 1), 0x10 + i};
  // The largest 32-bit values must come out as exact doubles.
  dirs[kDirectoryCLRRuntime] = {0xFFFFFFFF, 0xFFFFFFFE};
  std::array<double, 30> expected{};
  // Only entries up to and including the CLR runtime entry are expected; the reserved entry after
  // it has no slot in the 30 values.
  for (std::size_t i = 0; i < kDirectoryCLRRuntime; ++i) {
    expected[at::size(i)] = static_cast<double>(0x10 + i);
    expected[at::address(i)] = static_cast<double>(0x1000 * (i + 1));
  }
  expected[at::size(kDirectoryCLRRuntime)] = 4294967294.0;
  expected[at::address(kDirectoryCLRRuntime)] = 4294967295.0;
  const ParsedPE f(p.build());
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(extractDataDirectories(f.file()), expected);
}

}  // namespace
}  // namespace brastow::extractor::pe
