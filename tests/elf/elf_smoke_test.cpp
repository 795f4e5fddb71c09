// Extracts real ELF files of this machine and of the toolchain and compares the
// section blocks and the symbol bins with what binutils' readelf reports.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "extractor/extract.hpp"
#include "extractor/feature_layout.hpp"
#include "extractor/legacy_hashing.hpp"

namespace brastow::extractor {
namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

struct RefSection {
  std::string name;
  std::uint64_t addr = 0, offset = 0, size = 0;
  bool compressed = false;  // SHF_COMPRESSED: size is the uncompressed one
};

// Sections as `readelf -tW` prints them: a name line "[Nr] name", a line of
// type, address, offset and size, a flags line, and for SHF_COMPRESSED a line
// "ZLIB, <uncompressed size>, <alignment>".
std::vector<RefSection> readelfSections(const std::string& path) {
  std::istringstream in(run(std::string(READELF) + " -tW '" + path + "'"));
  std::vector<RefSection> out;
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.rfind("  [", 0) != 0 || l.find("] ") == std::string::npos || l.find("Nr]") != std::string::npos)
      continue;
    RefSection s;
    s.name = l.substr(l.find("] ") + 2);
    const auto f = words(lines[i + 1]);
    if (f.size() < 4) continue;
    s.addr = std::stoull(f[1], nullptr, 16);
    s.offset = std::stoull(f[2], nullptr, 16);
    s.size = std::stoull(f[3], nullptr, 16);
    if (i + 3 < lines.size()) {
      const auto c = words(lines[i + 3]);
      if (c.size() == 3 && (c[0] == "ZLIB," || c[0] == "ZSTD,")) {
        s.compressed = true;
        s.size = std::stoull(c[1].substr(0, c[1].size() - 1), nullptr, 16);
      }
    }
    out.push_back(s);
  }
  return out;
}

// Import and export bins from `readelf --dyn-syms -W`, version suffixes cut off.
void readelfSymbols(const std::string& path, std::vector<double>& imports,
                    std::vector<double>& exports) {
  imports.assign(1280, 0);
  exports.assign(128, 0);
  std::istringstream in(run(std::string(READELF) + " --dyn-syms -W '" + path + "'"));
  int tables = 0;
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("Symbol table", 0) == 0) ++tables;
    if (tables != 1) continue;
    const auto w = words(l);
    if (w.size() < 7 || w[0].back() != ':' || w[0] == "Num:" || w[0] == "0:") continue;
    std::string name = w.size() > 7 ? w[7] : "";
    name = name.substr(0, name.find('@'));
    if (w[4] == "GLOBAL" && w[6] == "UND") imports[simpleHash(name) % 1280] += 1;
    if (!name.empty()) exports[simpleHash(name) % 128] += 1;
  }
}

std::vector<std::uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ElfSmoke, MatchesReadelf) {
  const std::string samples = ELF_SAMPLES_DIR;

  std::vector<std::string> files{"/bin/ls", "/usr/lib/x86_64-linux-gnu/libz.so.1"};
  for (const char* f : {"plain.o", "debug.o", "zlib.o", "zlib-gnu.o", "zstd.o", "lib.so", "static"})
    files.push_back(samples + "/" + f);
  // Entropy of the uncompressed debug sections: the compressed objects must
  // give the same values for the same sections once inflated.
  std::map<std::string, double> debugEntropy;
  {
    const auto data = readFile(samples + "/debug.o");
    const PEResult r = ExtractELF({data.data(), data.size()});
    ASSERT_TRUE(r.Features);
    const auto ref = readelfSections(samples + "/debug.o");
    for (std::size_t i = 0; i < ref.size() && i < 10; ++i)
      debugEntropy[ref[i].name] = r.Features->SectionInfo[layout::legacy::section::place(i, layout::legacy::section::kEntropy)];
  }
  int compressedSeen = 0, zdebugSeen = 0, entropyCompared = 0;
  for (const auto& path : files) {
    SCOPED_TRACE(path);
    if (!std::filesystem::exists(path)) {
      ADD_FAILURE() << "missing sample";
      continue;
    }
    const auto data = readFile(path);
    const PEResult r = ExtractELF({data.data(), data.size()});
    ASSERT_FALSE(r.Error) << r.Error->text();
    const FeatureVector& fv = *r.Features;

    auto ref = readelfSections(path);
    ASSERT_FALSE(ref.empty());
    std::uint64_t sum = 0;
    for (const auto& s : ref) {
      // The older ".zdebug" form is not SHF_COMPRESSED: its size stays the stored one.
      zdebugSeen += s.name.rfind(".zdebug", 0) == 0;
      sum += s.size;
    }
    EXPECT_EQ(fv.GeneralFileInfo[2], ref.size());
    EXPECT_EQ(fv.HeaderFileInfo[1], ref.size());
    EXPECT_EQ(fv.GeneralFileInfo[1], static_cast<double>(sum));
    for (std::size_t i = 0; i < ref.size() && i < 10; ++i) {
      SCOPED_TRACE(ref[i].name);
      const double* b = &fv.SectionInfo[layout::legacy::section::place(i, 0)];
      EXPECT_EQ(b[0], simpleHash(ref[i].name));
      EXPECT_EQ(b[1], ref[i].size);
      EXPECT_EQ(b[2], ref[i].addr);
      EXPECT_EQ(b[3], ref[i].size);
      EXPECT_EQ(b[4], ref[i].offset);
      if (ref[i].compressed) {
        ++compressedSeen;
        EXPECT_GT(b[6], 0);
        if (debugEntropy.count(ref[i].name)) {
          EXPECT_EQ(b[6], debugEntropy[ref[i].name]);
          ++entropyCompared;
        }
      }
    }
    std::vector<double> imports, exports;
    readelfSymbols(path, imports, exports);
    EXPECT_EQ(std::vector<double>(fv.ImportsInfo.begin(), fv.ImportsInfo.end()), imports);
    EXPECT_EQ(std::vector<double>(fv.ExportsInfo.begin(), fv.ExportsInfo.end()), exports);
  }
  EXPECT_GE(compressedSeen, 2);  // the zlib and the zstd object have one in their first ten
  EXPECT_GE(zdebugSeen, 1);
  EXPECT_GE(entropyCompared, 2);
}

}  // namespace
}  // namespace brastow::extractor
