/*
 * Tests the PE reader against files whose every byte the test controls. Most cases come from
 * PEBuilder with one field overridden or the output cut short. The rest come from headerAt and
 * coff, which place a signature and a COFF header at exact offsets near the 96-byte end. A table
 * of cases pairs each file with the reader's exact error text or with acceptance. Further tests
 * read back header fields of both widths, directory counts, section names, raw data and long-name
 * lookups in many orders.
 */
#include "extractor/pe/pe_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "pe/pe_builder.hpp"

namespace brastow::test {
namespace {

namespace pe = extractor::pe;
using Bytes = std::vector<std::uint8_t>;

// The parsed File holds views into b, so b must outlive the result; every caller keeps the vector
// alive in a local for that reason.
support::Result<pe::File> open(const Bytes& b) { return pe::parse(support::Bytes(b)); }

// A 96-byte file whose signature lies at `sigOffset`, followed by `tail`
// (which may run past the end: the file is cut at 96 bytes).
Bytes headerAt(std::size_t sigOffset, Bytes tail) {
  // The file is always exactly 96 bytes, and signature or tail bytes that would land past that are
  // dropped. With sigOffset 92 only the four signature bytes fit and the COFF header is wholly
  // absent; with 80, 12 of coff's 20 bytes fit.
  Bytes b(96, 0);
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3c, static_cast<std::uint32_t>(sigOffset));
  Bytes sig = {'P', 'E', 0, 0};
  sig.insert(sig.end(), tail.begin(), tail.end());
  for (std::size_t i = 0; i < sig.size() && sigOffset + i < b.size(); ++i) b[sigOffset + i] = sig[i];
  return b;
}

// A COFF file header for i386 with `sizeOfOptionalHeader`, then `rest`.
Bytes coff(std::uint16_t sizeOfOptionalHeader, Bytes rest = {}) {
  // Every other COFF field stays zero, so there are no sections and no symbol table; `rest` lands
  // where the optional header begins.
  Bytes b(20 + rest.size(), 0);
  put16(b, 0, 0x14c);
  put16(b, 16, sizeOfOptionalHeader);
  for (std::size_t i = 0; i < rest.size(); ++i) b[20 + i] = rest[i];
  return b;
}

// One row of the table below: a label for SCOPED_TRACE, a generator so each case builds its own
// bytes, and the expected text.
struct Case {
  const char* name;
  std::function<Bytes()> file;
  const char* text;  // nullptr: accepted
};

// The pairs of cases show the rule the reader keeps: "EOF" when none of a structure lies in the
// file, "unexpected EOF" when only part of it does. The name-offset rows use a two-byte string
// table, so offsets 4 through 6 are valid, and 6 names the empty string at the table's end.
TEST(PEReader, AcceptsOrRejectsWithTheReadersText) {
  const Case cases[] = {
      {"four bytes", [] { return Bytes{'M', 'Z', 0, 0}; }, "EOF"},
      {"95 bytes", [] { Bytes b = PEBuilder().build(); b.resize(95); return b; }, "EOF"},
      {"minimal", [] { PEBuilder p; p.hasOptionalHeader = false; return p.build(); }, nullptr},
      {"signature offset past the end",
       [] { Bytes b = PEBuilder().build(); put32(b, 0x3c, 0xfffffff0); return b; },
       "invalid PE file signature: 00 00 00 00"},
      {"signature bytes shown", [] { Bytes b = PEBuilder().build(); b[0x43] = 0xab; return b; },
       "invalid PE file signature: 50 45 00 ab"},
      // "PE" in the last two bytes: the missing zeros read as zero.
      {"signature cut by the end", [] { Bytes b(96, 0); b[0] = 'M'; b[1] = 'Z'; put32(b, 0x3c, 94);
                                        // "PE" plus two implied zeros matches, so the failure
                                        // comes next: the COFF header would start at 98, wholly
                                        // past the 96-byte file, hence "EOF".
                                        b[94] = 'P'; b[95] = 'E'; return b; },
       "EOF"},
      {"COFF header absent", [] { return headerAt(92, {}); }, "EOF"},
      {"COFF header cut", [] { return headerAt(80, coff(0)); }, "unexpected EOF"},
      {"machine 0x1c0", [] { PEBuilder p; p.machine = 0x1c0; return p.build(); },
       "unrecognized PE machine: 0x1c0"},
      {"machine 0x8664", [] { PEBuilder p; p.machine = pe::kMachineAMD64; return p.build(); }, nullptr},
      {"machine 0", [] { PEBuilder p; p.machine = 0; return p.build(); }, nullptr},
      {"string table length absent",
       [] { PEBuilder p; p.pointerToSymbolTable = 0x10000; p.numberOfSymbols = 0; return p.build(); },
       "fail to read string table length: EOF"},
      {"string table length cut",
       [] { PEBuilder p; p.withSymbolTable = true; Bytes b = p.build(); b.resize(p.symbolTableOffset + 2); return b; },
       "fail to read string table length: unexpected EOF"},
      {"string table cut",
       [] { PEBuilder p; p.stringTable = {'a', 0}; p.stringTableLength = 100; return p.build(); },
       "fail to read string table: unexpected EOF"},
      {"string table content absent",
       [] { PEBuilder p; p.withSymbolTable = true; p.stringTableLength = 5; Bytes b = p.build();
            // A length of 5 promises one content byte, and the cut leaves only the four length
            // bytes, so none of the content is present.
            b.resize(p.symbolTableOffset + 4); return b; },
       "fail to read string table: EOF"},
      // 18 * 0xffffffff is -18 modulo 2^32: the string table lies 18 bytes
      // before the symbols, and the symbol table of 72 GiB is not in the file.
      {"symbol count 0xffffffff, table cut",
       [] { PEBuilder p; p.stringTable = Bytes(30, 'x'); Bytes b = p.build();
            // The symbols point 18 bytes past the real length field, so the wrapped string-table
            // place is exactly that field, whose value is 34. The symbol table then starts 18
            // bytes into the 30-byte content, so only 12 of its bytes lie in the file.
            put32(b, PEBuilder::kCoffOffset + 8, p.symbolTableOffset + 18);
            put32(b, PEBuilder::kCoffOffset + 12, 0xffffffff); return b; },
       "fail to read symbol table: unexpected EOF"},
      {"symbol count 0xffffffff, table absent",
       [] { PEBuilder p; Bytes b = p.build(); const auto size = static_cast<std::uint32_t>(b.size());
            // A length of 4, an empty table, is written 18 bytes before the end, which is where
            // the wrapped count puts the string table. The symbol table itself starts at the very
            // end of the file.
            put32(b, size - 18, 4);
            put32(b, PEBuilder::kCoffOffset + 8, size);
            put32(b, PEBuilder::kCoffOffset + 12, 0xffffffff); return b; },
       "fail to read symbol table: EOF"},
      {"aux records unread",
       [] { PEBuilder p; p.symbols = coffSymbol("a", 0); auto s = coffSymbol("b", 4);
            // Three records in all: "a", then "b" claiming 4 aux records with only one left, so 3
            // are reported unread.
            p.symbols.insert(p.symbols.end(), s.begin(), s.end());
            auto aux = coffSymbol(""); p.symbols.insert(p.symbols.end(), aux.begin(), aux.end());
            return p.build(); },
       "fail to read symbol table: 3 aux symbols unread"},
      {"aux records take all that remain",
       [] { PEBuilder p; p.symbols = coffSymbol("a", 1);
            // The one aux record exactly fills the symbol count, so the file is accepted whatever
            // its bytes hold.
            auto aux = coffSymbol("\xff\xff\xff\xff"); p.symbols.insert(p.symbols.end(), aux.begin(), aux.end());
            return p.build(); },
       nullptr},
      {"symbol name offset before the table",
       [] { PEBuilder p; p.symbols = coffSymbol("", 0, 3); p.stringTable = {'x', 0}; return p.build(); },
       "offset 3 is before the start of string table"},
      {"symbol name offset at the table's end",
       [] { PEBuilder p; p.symbols = coffSymbol("", 0, 6); p.stringTable = {'x', 0}; return p.build(); },
       nullptr},
      {"symbol name offset past the table",
       [] { PEBuilder p; p.symbols = coffSymbol("", 0, 7); p.stringTable = {'x', 0}; return p.build(); },
       "offset 3 is beyond the end of string table"},
      // An auxiliary record's bytes are not a name, even when they start with zeros.
      {"aux record not read as a name",
       [] { PEBuilder p; p.symbols = coffSymbol("a", 1); auto aux = coffSymbol("", 0, 1);
            // Read as a name, this record would ask for offset 1, before the table. Being the aux
            // record of "a", it is skipped.
            p.symbols.insert(p.symbols.end(), aux.begin(), aux.end()); return p.build(); },
       nullptr},
      {"unread aux records before a bad name",
       [] { PEBuilder p; p.symbols = coffSymbol("", 0, 1); auto s = coffSymbol("b", 2);
            // The first symbol's offset 1 would fail, yet the aux-count error is reported instead.
            // So the whole record sequence is checked before any long name is resolved.
            p.symbols.insert(p.symbols.end(), s.begin(), s.end()); return p.build(); },
       "fail to read symbol table: 2 aux symbols unread"},
      {"optional header size 1", [] { PEBuilder p; p.sizeOfOptionalHeader = 1; return p.build(); },
       "optional header size is less than optional header magic size"},
      {"magic absent", [] { return headerAt(72, coff(2)); }, "failure to read optional header magic: EOF"},
      {"magic cut", [] { return headerAt(71, coff(2, {0x0b})); },
       "failure to read optional header magic: unexpected EOF"},
      {"magic 0x10c", [] { PEBuilder p; p.optional.magic = 0x10c; return p.build(); },
       "optional header has unexpected Magic of 0x10c"},
      {"PE32 size 95", [] { PEBuilder p; p.sizeOfOptionalHeader = 95; return p.build(); },
       "optional header size(95) is less minimum size (96) of PE32 optional header"},
      {"PE32+ size 111",
       [] { PEBuilder p; p.optional.magic = pe::kMagicPE32Plus; p.sizeOfOptionalHeader = 111; return p.build(); },
       "optional header size(111) is less minimum size (112) for PE32+ optional header"},
      {"PE32 fixed fields absent", [] { return headerAt(70, coff(96, {0x0b, 0x01})); },
       "failure to read PE32 optional header: EOF"},
      {"PE32+ fixed fields cut",
       [] { PEBuilder p; p.optional.magic = pe::kMagicPE32Plus; Bytes b = p.build(); b.resize(PEBuilder::kOptionalOffset + 100); return b; },
       "failure to read PE32+ optional header: unexpected EOF"},
      {"PE32 224 bytes, 16 directories", [] { PEBuilder p; p.sizeOfOptionalHeader = 224; return p.build(); },
       nullptr},
      {"PE32 224 bytes, 15 directories",
       [] { PEBuilder p; p.sizeOfOptionalHeader = 224; p.optional.numberOfRvaAndSizes = 15; return p.build(); },
       "size of data directories(128) is inconsistent with number of data directories(15)"},
      // 8 * 0x20000000 is 2^32: the comparison must not be done in 32 bits.
      {"directory count whose size wraps",
       [] { PEBuilder p; p.optional.numberOfRvaAndSizes = 0; Bytes b = p.build();
            // NumberOfRvaAndSizes sits 92 bytes into the PE32 header. SizeOfOptionalHeader stays
            // 96, leaving 0 directory bytes, which in 32 bits would equal 8 times the count.
            put32(b, PEBuilder::kOptionalOffset + 92, 0x20000000); return b; },
       "size of data directories(0) is inconsistent with number of data directories(536870912)"},
      {"directories absent",
       [] { PEBuilder p; Bytes b = p.build(); b.resize(PEBuilder::kOptionalOffset + 96); return b; },
       "failure to read data directories: EOF"},
      {"directories cut",
       [] { PEBuilder p; Bytes b = p.build(); b.resize(PEBuilder::kOptionalOffset + 96 + 8 * 3); return b; },
       "failure to read data directories: unexpected EOF"},
      {"section entry absent",
       [] { PEBuilder p; p.addSection(".text", 0x1000, {}); p.numberOfSections = 2; Bytes b = p.build();
            // The header claims two entries and the file ends right after the first, so the second
            // is wholly absent.
            b.resize(p.sectionTableOffset() + 40); return b; },
       "EOF"},
      {"section entry cut",
       [] { PEBuilder p; p.addSection(".text", 0x1000, {}); Bytes b = p.build(); b.resize(p.sectionTableOffset() + 39); return b; },
       "unexpected EOF"},
      {"section name /12x", [] { PEBuilder p; p.addSection("/12x", 0x1000, {}); return p.build(); },
       "invalid section name offset \"12x\": not a decimal number"},
      {"section name /", [] { PEBuilder p; p.addSection("/", 0x1000, {}); return p.build(); },
       "invalid section name offset \"\": not a decimal number"},
      {"section name /-4", [] { PEBuilder p; p.addSection("/-4", 0x1000, {}); return p.build(); },
       "invalid section name offset \"-4\": not a decimal number"},
      {"section name offset before the table",
       [] { PEBuilder p; p.addSection("/2", 0x1000, {}); p.stringTable = {'x', 0}; return p.build(); },
       "offset 2 is before the start of string table"},
      {"section name offset past the table",
       [] { PEBuilder p; p.addSection("/9999999", 0x1000, {}); p.stringTable = {'x', 0}; return p.build(); },
       "offset 9999995 is beyond the end of string table"},
      // Without a symbol table the string table is empty: "/4" names "".
      {"section name into an empty table", [] { PEBuilder p; p.addSection("/4", 0x1000, {}); return p.build(); },
       nullptr},
      {"relocations absent",
       [] { PEBuilder p; auto& s = p.addSection(".text", 0x1000, {}); s.numberOfRelocations = 1;
            // 0x100000 is far past the end of this small file, so none of the relocation is
            // present.
            s.pointerToRelocations = 0x100000; return p.build(); },
       "fail to read section relocations: EOF"},
      {"relocations cut",
       [] { PEBuilder p; p.addSection(".text", 0x1000, Bytes(16, 0)); p.build();
            // The first build only fills rawOffsets. Pointing 8 bytes into the 16-byte raw data,
            // the last bytes of the file, leaves 8 bytes, fewer than one 10-byte relocation
            // record.
            p.sections[0].numberOfRelocations = 1;
            p.sections[0].pointerToRelocations = p.rawOffsets[0] + 8; return p.build(); },
       "fail to read section relocations: unexpected EOF"},
      // Every entry and name is read before any relocations are checked.
      {"bad name after bad relocations",
       [] { PEBuilder p; auto& s = p.addSection(".text", 0x1000, {}); s.numberOfRelocations = 1;
            // `s` is set before the second addSection, which may reallocate `sections` and leave
            // the reference dangling.
            s.pointerToRelocations = 0x100000; p.addSection("/x", 0x2000, {}); return p.build(); },
       "invalid section name offset \"x\": not a decimal number"},
      {"65535 sections in a small file",
       [] { PEBuilder p; p.numberOfSections = 0xffff; return p.build(); }, "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = c.file();
    auto pe = open(file);
    if (c.text == nullptr) {
      // An accepted case shows the reader's text when it unexpectedly fails.
      EXPECT_TRUE(pe.has_value()) << pe.error().text();
    } else {
      // ASSERT returns from the whole test, so a wrongly accepted case skips every later row
      // instead of calling error() on a value.
      ASSERT_FALSE(pe.has_value());
      EXPECT_EQ(pe.error().text(), c.text);
    }
  }
}

TEST(PEReader, ReadsHeadersOfBothWidths) {
  PEBuilder p;
  p.machine = pe::kMachineAMD64;
  p.timeDateStamp = 0x5f000001;
  p.characteristics = 0x2022;
  p.optional.magic = pe::kMagicPE32Plus;
  p.optional.imageBase = 0x140000000ull;
  p.optional.sizeOfHeapCommit = 0x123456789abull;
  p.optional.sizeOfStackReserve = 0x100000;
  p.optional.addressOfEntryPoint = 0x1234;
  p.optional.majorSubsystemVersion = 6;
  p.optional.dllCharacteristics = 0x8160;
  p.optional.loaderFlags = 7;
  p.optional.dataDirectories[pe::kDirectoryImport] = {0x2000, 0x28};
  p.optional.dataDirectories[15] = {0x9000, 0x10};
  const Bytes b = p.build();
  auto pe = open(b);
  ASSERT_TRUE(pe.has_value()) << pe.error().text();
  EXPECT_EQ(pe->fileHeader().machine, pe::kMachineAMD64);
  EXPECT_EQ(pe->fileHeader().timeDateStamp, 0x5f000001u);
  // 112 fixed PE32+ bytes plus 16 directories of 8 bytes each, the size optionalHeaderBytes
  // computes.
  EXPECT_EQ(pe->fileHeader().sizeOfOptionalHeader, 112 + 128);
  EXPECT_EQ(pe->fileHeader().characteristics, 0x2022);
  ASSERT_TRUE(pe->optionalHeader());
  const auto& oh = *pe->optionalHeader();
  EXPECT_TRUE(oh.is64());
  EXPECT_EQ(oh.imageBase, 0x140000000ull);
  EXPECT_EQ(oh.sizeOfHeapCommit, 0x123456789abull);
  EXPECT_EQ(oh.sizeOfStackReserve, 0x100000u);
  EXPECT_EQ(oh.addressOfEntryPoint, 0x1234u);
  EXPECT_EQ(oh.majorSubsystemVersion, 6);
  EXPECT_EQ(oh.dllCharacteristics, 0x8160);
  EXPECT_EQ(oh.loaderFlags, 7u);
  EXPECT_EQ(oh.subsystem, 3);
  EXPECT_EQ(oh.dataDirectories[pe::kDirectoryImport].virtualAddress, 0x2000u);
  EXPECT_EQ(pe->directory(pe::kDirectoryImport).size, 0x28u);
  // The entry set at index 15 above is read back through kDirectoryReserved.
  EXPECT_EQ(pe->directory(pe::kDirectoryReserved).size, 0x10u);
  EXPECT_EQ(pe->directory(pe::kDirectoryCount).virtualAddress, 0u);  // past the table: zero

  // The default PE32 layout carries baseOfData, and it writes imageBase and the heap and stack
  // sizes as 32-bit fields, so these values must fit in 32 bits.
  PEBuilder q;
  q.optional.baseOfData = 0x3000;
  q.optional.imageBase = 0x400000;
  q.optional.sizeOfHeapCommit = 0x1000;
  q.optional.checkSum = 0xabcd;
  const Bytes b32 = q.build();
  auto pe32 = open(b32);
  ASSERT_TRUE(pe32.has_value()) << pe32.error().text();
  EXPECT_FALSE(pe32->optionalHeader()->is64());
  EXPECT_EQ(pe32->optionalHeader()->baseOfData, 0x3000u);
  EXPECT_EQ(pe32->optionalHeader()->imageBase, 0x400000u);
  EXPECT_EQ(pe32->optionalHeader()->sizeOfHeapCommit, 0x1000u);
  EXPECT_EQ(pe32->optionalHeader()->checkSum, 0xabcdu);
}

TEST(PEReader, KeepsOnlyTheAnnouncedDirectoriesUpToSixteen) {
  // 0 and 9 cut the table short, 16 fills it, and 20 adds entries the reader must skip.
  for (std::uint32_t n : {0u, 9u, 16u, 20u}) {
    SCOPED_TRACE(n);
    PEBuilder p;
    p.optional.numberOfRvaAndSizes = n;
    for (std::uint32_t i = 0; i < 16; ++i) p.optional.dataDirectories[i] = {0x1000 * (i + 1), i + 1};
    Bytes b = p.build();
    // 96 fixed PE32 bytes plus 16 entries of 8 bytes is the first entry past the sixteen kept.
    if (n == 20) put32(b, PEBuilder::kOptionalOffset + 96 + 8 * 16, 0xdead);  // a 17th entry
    auto pe = open(b);
    ASSERT_TRUE(pe.has_value()) << pe.error().text();
    const auto& dirs = pe->optionalHeader()->dataDirectories;
    for (std::uint32_t i = 0; i < 16; ++i) {
      const bool kept = i < n;
      // Entries at n and beyond hold values in the builder's struct but were never written, so
      // they must read as zero.
      EXPECT_EQ(dirs[i].virtualAddress, kept ? 0x1000 * (i + 1) : 0u) << i;
      EXPECT_EQ(dirs[i].size, kept ? i + 1 : 0u) << i;
    }
  }
}

TEST(PEReader, SectionNamesAndRawData) {
  PEBuilder p;
  // The content is 15 bytes, so the table's length is 19 and offset 19 is its end; offset 16 is
  // content index 12, where "end" runs off the table with no terminator.
  p.stringTable = {'.', 'd', 'e', 'b', 'u', 'g', '_', 'i', 'n', 'f', 'o', 0, 'e', 'n', 'd'};
  p.withSymbolTable = true;
  p.addSection(".text", 0x1000, {1, 2, 3, 4});
  p.addSection("ABCDEFGH", 0x2000, {});  // eight bytes, no terminator
  p.addSection("/4", 0x3000, {});        // ".debug_info" up to its zero byte
  p.addSection("/16", 0x4000, {});       // "end", cut by the end of the table
  p.addSection("/19", 0x5000, {});       // the table's very end: ""
  auto& noPointer = p.addSection(".bss", 0x6000, {});
  noPointer.sizeOfRawData = 0x200;  // data claimed but PointerToRawData 0
  auto& pastEnd = p.addSection(".past", 0x7000, {});
  // Raw data of 1 MiB from offset 0x40 runs past the end of the file, so content() yields nothing
  // for it.
  pastEnd.pointerToRawData = 0x40;
  pastEnd.sizeOfRawData = 0x100000;
  // The embedded zero byte ends the name, leaving "a".
  p.addSection(std::string("a\0b", 3), 0x8000, {});
  const Bytes b = p.build();
  auto pe = open(b);
  ASSERT_TRUE(pe.has_value()) << pe.error().text();
  const auto& s = pe->sections();
  ASSERT_EQ(s.size(), 8u);
  EXPECT_EQ(s[0].name, ".text");
  EXPECT_EQ(s[1].name, "ABCDEFGH");
  EXPECT_EQ(s[2].name, ".debug_info");
  EXPECT_EQ(s[3].name, "end");
  EXPECT_EQ(s[4].name, "");
  EXPECT_EQ(s[7].name, "a");
  EXPECT_EQ(s[0].virtualAddress, 0x1000u);
  EXPECT_EQ(s[0].characteristics, 0x60000020u);

  auto text = pe->content(s[0]);
  ASSERT_TRUE(text);
  // Uncompressed content: the input is the raw bytes and the size is their count, 4.
  EXPECT_EQ(text->codec, extractor::Codec::None);
  EXPECT_EQ(Bytes(text->input.begin(), text->input.end()), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(text->size, 4u);
  auto empty = pe->content(s[1]);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->input.empty());
  EXPECT_EQ(empty->size, 0u);
  // Sections 5 and 6, the zero pointer and the region past the end, both have no content.
  EXPECT_FALSE(pe->content(s[5]));
  EXPECT_FALSE(pe->content(s[6]));
}

// Long names looked up in any order, repeated, starting inside a name, at its
// zero byte or at the table's end, read exactly what a scan from their start
// to the next zero byte (or the end of the table) reads.
TEST(PEReader, LongSectionNamesInAnyOrder) {
  // The 13 bytes hold short names, two adjacent zeros and an unterminated "ij". Offsets 4 to 17
  // cover every byte and the end: 6 names "c", 13 names "", 16 names "j", 17 names "".
  const std::string table("abc\0defgh\0\0ij", 13);
  std::vector<std::uint32_t> all;
  for (std::uint32_t k = 0; k <= table.size(); ++k) all.push_back(4 + k);
  std::vector<std::uint32_t> descending(all.rbegin(), all.rend());
  std::vector<std::uint32_t> shuffled = all;
  // A fixed seed makes the shuffled order the same on every run.
  std::mt19937 rng(5);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  // Each offset is then looked up a second time, after all the others.
  shuffled.insert(shuffled.end(), all.begin(), all.end());  // every one again
  const std::vector<std::uint32_t> orders[] = {all, descending, shuffled,
                                               {10, 8, 6, 4, 5, 9, 7}, {17, 15, 14, 16, 13}};
  for (const auto& order : orders) {
    PEBuilder p;
    p.stringTable.assign(table.begin(), table.end());
    for (std::uint32_t offset : order) {
      std::string name = "/";  // appended: gcc 12 misreports "/" + std::to_string at -O3
      name += std::to_string(offset);
      p.addSection(name, 0x1000, {});
    }
    const Bytes b = p.build();
    auto pe = open(b);
    ASSERT_TRUE(pe.has_value()) << pe.error().text();
    for (std::size_t i = 0; i < order.size(); ++i) {
      // The expected name is found independently by scanning from the offset to the next zero byte
      // or the end of the table.
      const std::string rest = table.substr(order[i] - 4);
      EXPECT_EQ(pe->sections()[i].name, rest.substr(0, rest.find('\0'))) << "offset " << order[i];
    }
  }
}

}  // namespace
}  // namespace brastow::test
