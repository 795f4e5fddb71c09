/*
 * Checks the general-info group of PE features: the imported-symbol count, the export count, the
 * directory flags, and the mapping from an RVA to a run of file bytes. Each case builds bytes with
 * PEBuilder and opens them through ParsedPE. Import counts must agree across countImportedSymbols,
 * referenceImportCount and the kImports slot of extractGeneralInfo. Random rounds compare
 * countImportedSymbols with the reference walk, and compare SectionsByAddress with a linear search
 * of the section table in order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "extractor/feature_layout.hpp"
#include "extractor/pe/pe_features.hpp"
#include "pe/import_walk_reference.hpp"
#include "pe/pe_builder.hpp"

namespace brastow::test {
namespace {

namespace pe = extractor::pe;
namespace at = extractor::layout::pe::general;
using Bytes = std::vector<std::uint8_t>;

// Adds a test failure carrying the reader's error when parsing fails, but still returns the
// object, so callers must check ok() themselves.
ParsedPE open(const Bytes& b) {
  ParsedPE parsed(b);
  EXPECT_TRUE(parsed.ok()) << parsed.error();
  return parsed;
}

// A file with one section at 0x1000 holding `raw`, the import table at `rva`.
PEBuilder importFile(Bytes raw, std::uint32_t rva = 0x1000, bool pe64 = false) {
  // The section starts at RVA 0x1000, so an RVA of 0x1000 + k is offset k in `raw`. The import
  // directory entry's size is 40.
  PEBuilder p;
  if (pe64) p.optional.magic = pe::kMagicPE32Plus;
  p.optional.dataDirectories[pe::kDirectoryImport] = {rva, 40};
  p.addSection(".idata", 0x1000, std::move(raw));
  return p;
}

// Descriptors (only their lookup table address matters) at offset 0.
Bytes descriptors(std::vector<std::uint32_t> lookups, std::size_t size = 0x200) {
  // Descriptors are 20 bytes each, and the lookup RVA sits in the first 4 bytes of each. The
  // zeroed bytes after the last one form a descriptor whose lookup is 0.
  Bytes b(size, 0);
  for (std::size_t i = 0; i < lookups.size(); ++i) put32(b, 20 * i, lookups[i]);
  return b;
}

// Three entries by name, two by ordinal, then the terminating zero entry.
void putTable(Bytes& b, std::size_t off, bool pe64) {
  // The ordinal flag is the entry's top bit, bit 63 for PE32+ and bit 31 for PE32; only entries
  // without it are counted.
  const std::uint64_t top = pe64 ? 1ull << 63 : 1ull << 31;
  const std::uint64_t entries[] = {0x3000, 0x3010, top | 5, 0x3020, top | 9, 0};
  for (std::size_t i = 0; i < 6; ++i) {
    if (pe64) put64(b, off + 8 * i, entries[i]);
    else put32(b, off + 4 * i, static_cast<std::uint32_t>(entries[i]));
  }
}

TEST(PEGeneral, ImportedSymbolCount) {
  struct Case {
    const char* name;
    std::function<PEBuilder()> file;
    std::uint64_t count;
  };
  // The table sits at raw 0x100, which is RVA 0x1100. Pointing a lookup at 0x1104 skips the first
  // name entry, so two names remain. Two descriptors sharing one table count it twice, giving 6. A
  // descriptor with lookup 0 ends the walk before the later ones.
  const Case cases[] = {
      {"three by name, two by ordinal", [] { Bytes r = descriptors({0x1100}); putTable(r, 0x100, false); return importFile(r); }, 3},
      {"PE32+", [] { Bytes r = descriptors({0x1100}); putTable(r, 0x100, true); return importFile(r, 0x1000, true); }, 3},
      {"zero first descriptor", [] { Bytes r = descriptors({0, 0x1100, 0x1100}); putTable(r, 0x100, false); return importFile(r); }, 0},
      {"two descriptors, one table", [] { Bytes r = descriptors({0x1100, 0x1100}); putTable(r, 0x100, false); return importFile(r); }, 6},
      {"table starting in the middle", [] { Bytes r = descriptors({0x1104}); putTable(r, 0x100, false); return importFile(r); }, 2},
      {"import table past the raw data", [] { Bytes r = descriptors({0x1100}); putTable(r, 0x100, false); return importFile(r, 0x1300); }, 0},
      {"import table in no section", [] { Bytes r = descriptors({0x1100}); putTable(r, 0x100, false); return importFile(r, 0x5000); }, 0},
      // 0x800 - 0x1000 wraps to a huge offset: that table adds nothing.
      {"lookup before the section", [] { Bytes r = descriptors({0x800, 0x1100}); putTable(r, 0x100, false); return importFile(r); }, 3},
      {"lookup past the raw data", [] { Bytes r = descriptors({0x1200, 0x1100}); putTable(r, 0x100, false); return importFile(r); }, 3},
      // A PE32+ table that ends with half an entry counts what comes before.
      {"PE32+ half entry at the end",
       [] { Bytes r = descriptors({0x1100}, 0x114); put64(r, 0x100, 1); put64(r, 0x108, 2); put32(r, 0x110, 3);
            // Raw data of 0x114 bytes holds two 8-byte entries, 1 and 2, both without the top bit,
            // then only 4 bytes. The half entry is dropped, so the count is 2.
            return importFile(r, 0x1000, true); }, 2},
      {"descriptor cut by the end", [] { Bytes r = descriptors({0x1000}, 0x13); return importFile(r); }, 0},
      {"no import directory entry",
       [] { Bytes r = descriptors({0x1100}); putTable(r, 0x100, false); auto p = importFile(r);
            // With one directory entry, index 1, the import entry, is not in the file, so nothing
            // is counted.
            p.optional.numberOfRvaAndSizes = 1; return p; }, 0},
      {"no optional header",
       [] { Bytes r = descriptors({0x1100}); putTable(r, 0x100, false); auto p = importFile(r);
            // Without an optional header there is no data directory at all.
            p.hasOptionalHeader = false; return p; }, 0},
      // A section without raw data is passed over; the next one holding the
      // address is used, and every offset is taken in its data.
      {"first section has PointerToRawData 0",
       [] { Bytes r = descriptors({0x1100}); putTable(r, 0x100, false); PEBuilder p;
            // This has the same layout as importFile, but an empty .bss section at 0x1000 comes
            // first in the table.
            p.optional.dataDirectories[1] = {0x1000, 40};
            auto& bss = p.addSection(".bss", 0x1000, {}); bss.sizeOfRawData = 0;
            p.addSection(".idata", 0x1000, r); return p; }, 3},
      {"only section has PointerToRawData 0",
       [] { PEBuilder p; p.optional.dataDirectories[1] = {0x1000, 40};
            // The raw size claims 0x200 bytes, but no data is added, and the count must be 0.
            auto& s = p.addSection(".idata", 0x1000, {}); s.sizeOfRawData = 0x200; return p; }, 0},
      {"section data unreadable",
       [] { Bytes r = descriptors({0x1100}); putTable(r, 0x100, false); auto p = importFile(r);
            // A raw size far past the end of the file makes the section's data unreadable, so the
            // count is 0.
            p.sections[0].sizeOfRawData = 0x10000; return p; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PEBuilder builder = c.file();
    const Bytes b = builder.build();
    const auto f = open(b);
    // A failed open has already been reported, so the loop moves on and the remaining cases still
    // run.
    if (!f.ok()) continue;
    EXPECT_EQ(pe::countImportedSymbols(f.file()), c.count);
    EXPECT_EQ(referenceImportCount(f.file()), c.count);
    EXPECT_EQ(pe::extractGeneralInfo(f.data(), f.file())[at::kImports], static_cast<double>(c.count));
  }
}

// Random overlapping tables at every alignment give what the plain walk gives.
TEST(PEGeneral, ImportedSymbolCountMatchesThePlainWalk) {
  // A fixed seed makes every round reproducible, and the failing round is printed.
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    const bool pe64 = round % 2 == 1;
    const std::size_t size = 64 + rng() % 400;
    Bytes raw(size, 0);
    for (std::size_t i = 0; i < size; ++i) {
      const unsigned r = rng() % 8;
      // Byte mix: about half are 0, a quarter random, an eighth 0x80 and an eighth 1. This gives
      // terminators, entries with the top bit set, and small name RVAs.
      raw[i] = r < 4 ? 0 : r < 6 ? static_cast<std::uint8_t>(rng()) : r < 7 ? 0x80 : 1;
    }
    const std::size_t nDesc = rng() % 12;
    for (std::size_t i = 0; i < nDesc && 20 * i + 4 <= size; ++i)
      put32(raw, 20 * i, 0x1000 + static_cast<std::uint32_t>(rng() % (size + 16)) + (rng() % 16 == 0 ? 0x100000 : 0));
    // A zero lookup after the last descriptor ends the list, but only when it fits in the data.
    if (20 * nDesc + 4 <= size) put32(raw, 20 * nDesc, 0);
    raw.resize(size);
    PEBuilder p = importFile(raw, 0x1000, pe64);
    const Bytes b = p.build();
    const auto f = open(b);
    ASSERT_TRUE(f.ok());
    ASSERT_EQ(pe::countImportedSymbols(f.file()), referenceImportCount(f.file())) << "round " << round;
  }
}

TEST(PEGeneral, Values) {
  // No optional header: only the file size and the symbol count.
  {
    PEBuilder p;
    p.hasOptionalHeader = false;
    // Symbol "a" is followed by one more record, and kSymbols counts both, giving 2.
    p.symbols = coffSymbol("a", 1);
    auto aux = coffSymbol("");
    p.symbols.insert(p.symbols.end(), aux.begin(), aux.end());
    const Bytes b = p.build();
    const auto f = open(b);
    ASSERT_TRUE(f.ok());
    // Every slot not set below must be 0.
    std::array<double, 10> want{};
    want[at::kFileSize] = double(b.size());
    want[at::kSymbols] = 2;
    EXPECT_EQ(pe::extractGeneralInfo(f.data(), f.file()), want);
  }
  // Every directory test, with the certificate entry's size 0.
  {
    PEBuilder p;
    auto& d = p.optional.dataDirectories;
    d[pe::kDirectoryResource] = {0x4000, 0x10};
    d[pe::kDirectoryCertificate] = {0x5000, 0};  // size 0: absent
    d[pe::kDirectoryBaseRelocation] = {0x6000, 0x10};
    d[pe::kDirectoryDebug] = {0x7000, 0x1c};
    d[pe::kDirectoryTLS] = {0x8000, 0x18};
    // sizeOfImage goes to kImageSize unchanged.
    p.optional.sizeOfImage = 0x9000;
    const Bytes b = p.build();
    const auto f = open(b);
    ASSERT_TRUE(f.ok());
    std::array<double, 10> want{};
    want[at::kFileSize] = double(b.size());
    want[at::kImageSize] = 0x9000;
    want[at::kHasDebug] = 1;
    want[at::kHasRelocations] = 1;
    want[at::kHasResources] = 1;
    want[at::kHasTLS] = 1;
    EXPECT_EQ(pe::extractGeneralInfo(f.data(), f.file()), want);
    // hasDataDirectory treats an entry of size 0 as absent, even when its address is set.
    EXPECT_FALSE(pe::hasDataDirectory(f.file(), pe::kDirectoryCertificate));
    EXPECT_TRUE(pe::hasDataDirectory(f.file(), pe::kDirectoryTLS));

    // With nine directories the TLS entry (index 9) is not in the file.
    p.optional.numberOfRvaAndSizes = 9;
    const auto f9 = open(p.build());
    ASSERT_TRUE(f9.ok());
    EXPECT_EQ(pe::extractGeneralInfo(f9.data(), f9.file())[at::kHasTLS], 0.0);
  }
}

TEST(PEGeneral, ExportCountThroughRvaToData) {
  // Export directory at 0x2010 in a section at 0x2000 whose raw data is 0x50 bytes.
  auto file = [](std::uint32_t rva, std::uint32_t size, std::size_t rawSize) {
    PEBuilder p;
    Bytes raw(rawSize, 0);
    if (rawSize >= 0x10 + 24) put32(raw, 0x10 + 20, 7);
    p.addSection(".edata", 0x2000, raw);
    p.optional.dataDirectories[pe::kDirectoryExport] = {rva, size};
    return p;
  };
  struct Case {
    const char* name;
    PEBuilder p;
    std::uint64_t count;
  };
  // Only the whole directory gives 7. Size 0 and address 0 mean no directory. A size below 40 is
  // refused. A run cut 39 bytes in is too short. RVA 0x9000 lies in no section.
  Case cases[] = {
      {"whole directory", file(0x2010, 40, 0x50), 7},
      {"size 0", file(0x2010, 0, 0x50), 0},
      {"address 0", file(0, 40, 0x50), 0},
      {"size below 40", file(0x2010, 39, 0x50), 0},
      // The file ends 39 bytes into the directory: the run is cut short.
      {"file ends inside the directory", file(0x2010, 40, 0x10 + 39), 0},
      {"address in no section", file(0x9000, 40, 0x50), 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes b = c.p.build();
    const auto f = open(b);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(pe::countExports(f.data(), f.file()), c.count);
    EXPECT_EQ(pe::extractGeneralInfo(f.data(), f.file())[at::kExports], static_cast<double>(c.count));
  }
}

TEST(PEGeneral, RvaToData) {
  PEBuilder p;
  Bytes raw(0x40);
  // Each byte equals its own offset, so a run that starts at the wrong place is visible.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i);
  p.addSection("a", 0x1000, raw, 0x100);
  Bytes rawB(0x200, 0xbb);
  p.addSection("b", 0x1000, rawB, 0x1000);  // same place, later in the table
  auto& noRaw = p.addSection("c", 0x3000, {}, 0x100);
  noRaw.pointerToRawData = 0;
  auto& far = p.addSection("d", 0x4000, {}, 0x100);
  far.pointerToRawData = 0x100000;
  auto& wraps = p.addSection("e", 0xfffff000, {}, 0x2000);  // end wraps to 0x1000
  wraps.pointerToRawData = 0x10;
  const auto f = open(p.build());
  ASSERT_TRUE(f.ok());
  const Bytes& b = f.bytes();
  // The file offset where section "a"'s raw data was placed; the expected offsets below are built
  // on it.
  const std::uint32_t base = p.rawOffsets[0];
  const support::Bytes file = f.data();
  struct Case {
    const char* name;
    std::uint32_t rva, size;
    std::size_t offset, length;  // expected run; length 0: empty
  };
  // RVA 0x1070 lies inside a's virtual size of 0x100 but past its 0x40 raw bytes. Section b also
  // covers it, but a comes first in the table, so the run starts at base + 0x70. RVA 0x1100 is
  // past a, so b answers at its own offset + 0x100.
  const Case cases[] = {
      {"inside the first section", 0x1004, 8, base + 4, 8},
      // The run may go past the section's raw data, up to the end of the file.
      {"past the raw data", 0x1030, 0x1000, base + 0x30, b.size() - (base + 0x30)},
      {"first section in table order wins", 0x1070, 4, base + 0x70, 4},
      {"next section past the first's virtual size", 0x1100, 4, p.rawOffsets[1] + 0x100, 4},
      {"PointerToRawData 0 maps to the file's start", 0x3010, 4, 0x10, 4},
      {"offset past the end of the file", 0x4000, 4, 0, 0},
      {"no section", 0x9000, 4, 0, 0},
      {"size 0xffffffff", 0x1000, 0xffffffff, base, b.size() - base},
      {"section whose end wraps holds nothing", 0xfffff800, 4, 0, 0},
  };
  const pe::SectionsByAddress index(f.file());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table-walking form and the indexed form must return identical runs.
    for (const auto& run : {pe::rvaToData(file, f.file(), c.rva, c.size), pe::rvaToData(file, index, c.rva, c.size)}) {
      EXPECT_EQ(run.size(), c.length);
      if (c.length) {
        // Pointers are compared rather than bytes, so the exact file offset is checked.
        EXPECT_EQ(run.data(), file.data() + c.offset);
      }
    }
  }
}

// The index answers what the search in table order answers, for tables of
// nested, overlapping, repeated, empty and wrapping sections, at every
// section's edges.
TEST(PEGeneral, SectionsByAddressFindsTheFirstHoldingSection) {
  std::mt19937 rng(9);
  // Sizes 0 and 0xFFFFFFFF produce empty sections and sections whose end wraps.
  const std::uint32_t sizes[] = {0, 1, 0x10, 0x30, 0x100, 0x1000, 0xFFFFFFFF};
  for (int round = 0; round < 300; ++round) {
    PEBuilder p;
    const std::size_t n = 1 + rng() % 12;
    for (std::size_t i = 0; i < n; ++i) {
      // One section in eight sits near the top of the address space, so its end can wrap. The rest
      // start at 0 to 0x170 in steps of 0x10, so they nest and repeat.
      const std::uint32_t va = rng() % 8 == 0 ? 0xFFFFFF00u + 0x10 * (rng() % 16) : 0x10 * (rng() % 24);
      p.addSection("s", va, {}, sizes[rng() % std::size(sizes)]);
    }
    const auto f = open(p.build());
    ASSERT_TRUE(f.ok());
    const auto sections = f->sections();
    // Probes are 0, the maximum RVA, and one below, at and one above every section's start and
    // end, with unsigned wrap.
    std::vector<std::uint32_t> probes = {0, 0xFFFFFFFF};
    for (const auto& s : sections)
      for (std::uint32_t edge : {s.virtualAddress, s.virtualAddress + s.virtualSize})
        for (std::uint32_t d : {0xFFFFFFFFu, 0u, 1u}) probes.push_back(edge + d);
    const pe::SectionsByAddress index(f.file());
    for (std::uint32_t rva : probes) {
      const pe::Section* first = nullptr;
      for (const auto& s : sections) {
        // The end is taken mod 2^32, so a wrapping or empty section holds no RVA. For example, VA
        // 0xFFFFFF00 with size 0x1000 ends at 0xF00, below its start.
        if (s.virtualAddress <= rva && rva < static_cast<std::uint32_t>(s.virtualAddress + s.virtualSize)) {
          first = &s;
          break;
        }
      }
      // The index must return the very same entry as the first holding section in table order, or
      // null.
      ASSERT_EQ(index.find(rva), first) << "round " << round << ", rva " << rva;
    }
  }
}

}  // namespace
}  // namespace brastow::test
