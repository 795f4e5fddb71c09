// Objects made by clang for three Mach-O targets, checked against what
// llvm-readobj says of the same files.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "extractor/byte_stats.hpp"
#include "extractor/extract.hpp"
#include "extractor/feature_layout.hpp"
#include "extractor/legacy_hashing.hpp"
#include "extractor/macho/macho_reader.hpp"

namespace brastow::extractor {
namespace {

struct SectionDesc {
  std::string name;
  std::uint64_t addr = 0, size = 0, offset = 0, flags = 0;
};

struct ObjectDesc {
  std::uint64_t magic = 0, cputype = 0, filetype = 0;
  std::vector<SectionDesc> sections;
  std::vector<std::string> symbols;  // in table order
  std::uint64_t iundefsym = 0, nundefsym = 0;
};

// The value in the last "(0x...)" of a line, or after "Key: ".
std::uint64_t number(const std::string& line) {
  // When the line holds "(0x", stoull in base 16 accepts the "0x" prefix and stops at the closing
  // parenthesis. Otherwise the text after the first ':' is read in base 0, so "Size: 0x20" gives
  // 32 and a plain decimal value stays decimal.
  auto open = line.rfind("(0x");
  if (open != std::string::npos) return std::stoull(line.substr(open + 1), nullptr, 16);
  return std::stoull(line.substr(line.find(':') + 1), nullptr, 0);
}

// Header keys are tested before the block checks, so they are recognised anywhere in the file.
// Section and symbol fields count only after their "Sections [" or "Symbols [" line has set the
// block.
ObjectDesc parseReadobj(const std::string& path) {
  std::ifstream in(path);
  ObjectDesc d;
  std::string line, block;
  // Type is held until the Attributes line of the same section, so Type must come before
  // Attributes.
  std::uint64_t type = 0;
  while (std::getline(in, line)) {
    // Blank lines are skipped and indentation is stripped, so keys can be matched as prefixes.
    const auto start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    const std::string t = line.substr(start);
    auto has = [&](const char* key) { return t.rfind(key, 0) == 0; };
    if (has("Sections [")) block = "sections";
    else if (has("Symbols [")) block = "symbols";
    else if (has("Magic:")) d.magic = number(t);
    else if (has("CpuType:")) d.cputype = number(t);
    else if (has("FileType:")) d.filetype = number(t);
    else if (has("iundefsym:")) d.iundefsym = number(t);
    else if (has("nundefsym:")) d.nundefsym = number(t);
    else if (block == "sections") {
      // Each "Section {" opens a new entry, and the field lines that follow fill the most recently
      // opened one.
      if (has("Section {")) d.sections.emplace_back();
      else if (has("Name:")) d.sections.back().name = t.substr(6, t.find(" (") - 6);
      else if (has("Address:")) d.sections.back().addr = number(t);
      else if (has("Size:")) d.sections.back().size = number(t);
      else if (has("Offset:")) d.sections.back().offset = number(t);
      else if (has("Type:")) type = number(t);
      else if (has("Attributes [")) d.sections.back().flags = (number(t) << 8) | type;
    } else if (block == "symbols" && has("Name:")) {
      // "Name: " is six characters long. A name that ends before or at position 6, such as an
      // empty name followed by " (", is stored as "".
      const auto end = t.rfind(" (");
      d.symbols.push_back(end > 6 ? t.substr(6, end - 6) : "");
    }
  }
  return d;
}

TEST(MachOSmoke, ClangObjectsMatchLlvmReadobj) {
  // The three targets cover 64-bit x86, 64-bit ARM and a 32-bit layout.
  for (const char* target : {"x86_64-apple-macos11", "arm64-apple-macos11", "i386-apple-darwin10"}) {
    SCOPED_TRACE(target);
    // Each target has a ".o" object and a ".txt" dump, both named after the target.
    const std::string base = std::string(MACHO_OBJECTS_DIR) + "/" + target;
    std::ifstream in(base + ".o", std::ios::binary);
    ASSERT_TRUE(in);
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
    const ObjectDesc d = parseReadobj(base + ".txt");
    ASSERT_GE(d.sections.size(), 3u);

    PEResult r = ExtractMachO({file.data(), file.size()});
    ASSERT_FALSE(r.Error) << r.Error->text();
    const auto v = r.Features->ToSlice();
    namespace general = layout::legacy::general;
    namespace header = layout::legacy::header;
    namespace section = layout::legacy::section;
    // g and h point at the general and header groups inside the flat feature vector.
    const double* g = v.data() + layout::kGeneralStart;
    const double* h = v.data() + layout::kHeaderStart;

    EXPECT_EQ(h[header::kMachine], d.cputype);
    EXPECT_EQ(h[header::kFileType], d.filetype);
    // The word size is 64 only for MH_MAGIC_64, and 32 otherwise.
    EXPECT_EQ(h[header::kWordSize], d.magic == macho::MH_MAGIC_64 ? 64 : 32);
    EXPECT_EQ(g[general::kSectionCount], d.sections.size());
    EXPECT_EQ(h[header::kSectionCount], d.sections.size());
    std::uint64_t sizes = 0;
    for (const auto& s : d.sections) sizes += s.size;
    EXPECT_EQ(g[general::kSectionSizeSum], sizes);

    // Only the first section::kBlocks sections have blocks of their own, although the counts above
    // include every section.
    for (std::size_t i = 0; i < d.sections.size() && i < section::kBlocks; ++i) {
      const SectionDesc& s = d.sections[i];
      SCOPED_TRACE(s.name);
      const double* b = v.data() + layout::kSectionsStart + section::place(i, 0);
      EXPECT_EQ(b[section::kNameHash], simpleHash(s.name));
      EXPECT_EQ(b[section::kSize], s.size);
      EXPECT_EQ(b[section::kAddress], s.addr);
      EXPECT_EQ(b[section::kSizeAgain], s.size);
      EXPECT_EQ(b[section::kOffset], s.offset);
      EXPECT_EQ(b[section::kFlags], s.flags);
      // Entropy is expected only when the section has bytes and lies wholly inside the file;
      // otherwise the place holds 0.
      const bool inFile = s.size > 0 && s.offset + s.size <= file.size();
      EXPECT_EQ(b[section::kEntropy], inFile ? localEntropy({file.data() + s.offset, s.size}) : 0.0);
    }

    // The undefined symbols: _printf and _foo.bar, the latter hashed without
    // its underscore.
    ASSERT_LE(d.iundefsym + d.nundefsym, d.symbols.size());
    // The undefined symbols are the range [iundefsym, iundefsym + nundefsym) in table order. They
    // are sorted so the check does not depend on that order.
    std::vector<std::string> undefined(d.symbols.begin() + static_cast<std::ptrdiff_t>(d.iundefsym),
                                       d.symbols.begin() + static_cast<std::ptrdiff_t>(d.iundefsym + d.nundefsym));
    std::sort(undefined.begin(), undefined.end());
    EXPECT_EQ(undefined, (std::vector<std::string>{"_foo.bar", "_printf"}));
    std::vector<double> exports(v.begin() + layout::kExportsStart, v.begin() + layout::kDataDirectoriesStart);
    std::vector<double> expected(exports.size(), 0);
    // A bin is the name's hash modulo the bin count. foo.bar loses its underscore because it has a
    // dot, while _printf keeps its underscore.
    expected[simpleHash("foo.bar") % exports.size()] += 1;
    expected[simpleHash("_printf") % exports.size()] += 1;
    EXPECT_EQ(exports, expected);
    // An object file has no LC_LOAD_DYLIB, so every import bin stays 0.
    EXPECT_EQ(std::accumulate(v.begin() + layout::kImportsStart, v.begin() + layout::kExportsStart, 0.0), 0);  // objects load no dylib
  }
}

}  // namespace
}  // namespace brastow::extractor
