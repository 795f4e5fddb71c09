/*
 * Checks ExtractPE, which returns the input's digest and size together with either a feature
 * vector or an error. One test feeds short "MZ" stubs and an ARM image, and checks the error text
 * and its cause while the digest and size are still filled in. Another builds a small image and
 * requires each feature group to equal its own extractor run on the same bytes. The last runs
 * every PE file found on disk, whole and truncated, and requires exactly one of Error and Features
 * to be set.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "extractor/byte_stats.hpp"
#include "extractor/extract.hpp"
#include "extractor/feature_layout.hpp"
#include "extractor/pe/pe_features.hpp"
#include "extractor/string_stats.hpp"
#include "pe/pe_builder.hpp"
#include "support/sha256.hpp"

namespace brastow::test {
namespace {

namespace fs = std::filesystem;
namespace pe = extractor::pe;
namespace layout = extractor::layout;
using Bytes = std::vector<std::uint8_t>;

TEST(ExtractPE, RejectedFileKeepsDigestSizeAndCause) {
  // Both sizes start with "MZ" but are too short for the reader, so each must fail with "EOF"
  // wrapped as the cause of a "PE parse error".
  for (std::size_t size : {4u, 95u}) {
    Bytes b(size, 0x41);
    b[0] = 'M';
    b[1] = 'Z';
    const auto r = extractor::ExtractPE(support::Bytes(b));
    ASSERT_TRUE(r.Error);
    EXPECT_EQ(r.Error->text(), "PE parse error: EOF");
    ASSERT_NE(r.Error->cause(), nullptr);
    EXPECT_EQ(r.Error->cause()->text(), "EOF");
    EXPECT_FALSE(r.Features);
    // Even a rejected file reports the size and SHA-256 of exactly the bytes it was given.
    EXPECT_EQ(r.FileSize, static_cast<std::int64_t>(size));
    EXPECT_EQ(r.SHA256, support::Sha256Hex(support::Bytes(b)));
  }
  PEBuilder p;
  p.machine = 0x1c0;  // ARM (not Thumb-2): a machine the reader turns away
  const Bytes arm = p.build();
  const auto r = extractor::ExtractPE(support::Bytes(arm));
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->text(), "PE parse error: unrecognized PE machine: 0x1c0");
}

TEST(ExtractPE, FillsTheGroupsFromTheFileAndTheSteps) {
  PEBuilder p;
  // A debug directory entry must make the general group's kHasDebug flag 1, which is checked
  // below.
  p.optional.dataDirectories[pe::kDirectoryDebug] = {0x1000, 0x1c};
  Bytes raw(0x80, 0);
  const std::string text = "kernel32.dll GetProcAddress";
  // Placing this text at offset 0x20 of the section gives the string extractor printable runs to
  // find.
  std::copy(text.begin(), text.end(), raw.begin() + 0x20);
  p.addSection(".text", 0x1000, raw);
  // The builder's timestamp must reach the header group's kTimestamp slot unchanged.
  p.timeDateStamp = 77;
  const Bytes b = p.build();
  const support::Bytes data(b);

  const auto r = extractor::ExtractPE(data);
  ASSERT_FALSE(r.Error) << r.Error->text();
  ASSERT_TRUE(r.Features);
  EXPECT_EQ(r.FileSize, static_cast<std::int64_t>(b.size()));
  EXPECT_EQ(r.SHA256, support::Sha256Hex(data));
  // Parsed separately so that each group can be recomputed with its own extractor and compared
  // with ExtractPE's result.
  auto f = pe::parse(data);
  ASSERT_TRUE(f.has_value());
  const auto& fv = *r.Features;
  EXPECT_EQ(fv.ByteHistogram, extractor::ByteHistogramExtract(data));
  EXPECT_EQ(fv.ByteEntropyHistogram, extractor::ByteEntropyHistogramExtract(data));
  EXPECT_EQ(fv.StringExtractor, extractor::ExtractStrings(data, 5));
  EXPECT_EQ(fv.GeneralFileInfo, pe::extractGeneralInfo(data, *f));
  EXPECT_EQ(fv.GeneralFileInfo[layout::pe::general::kHasDebug], 1.0);
  EXPECT_EQ(fv.HeaderFileInfo, pe::extractHeaderInfo(*f));
  EXPECT_EQ(fv.HeaderFileInfo[layout::pe::header::kTimestamp], 77.0);
  EXPECT_EQ(fv.SectionInfo, pe::extractSectionInfo(*f));
  EXPECT_EQ(fv.ImportsInfo, pe::extractImportsInfo(*f));
  EXPECT_EQ(fv.ExportsInfo, pe::extractExportsInfo(data, *f));
  EXPECT_EQ(fv.DataDirectories, pe::extractDataDirectories(*f));

  // A second run on the same bytes must give the same digest and the same flattened vector.
  const auto again = extractor::ExtractPE(data);
  ASSERT_TRUE(again.Features);
  EXPECT_EQ(again.SHA256, r.SHA256);
  EXPECT_EQ(again.Features->ToSlice(), fv.ToSlice());
}

// Gathers .dll and .exe paths from the sample folder, the mingw lib folders, and each subfolder of
// the gcc cross folders.
std::vector<fs::path> realPEFiles() {
  std::vector<fs::path> files;
  std::vector<fs::path> dirs = {PE_SAMPLE_DIR, "/usr/x86_64-w64-mingw32/lib", "/usr/i686-w64-mingw32/lib"};
  for (const char* gcc : {"/usr/lib/gcc/x86_64-w64-mingw32", "/usr/lib/gcc/i686-w64-mingw32"}) {
    std::error_code ec;
    // With an error_code, a folder that does not exist gives an empty range instead of throwing,
    // so a missing toolchain adds nothing.
    for (const auto& e : fs::directory_iterator(gcc, ec)) dirs.push_back(e.path());
  }
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const auto ext = e.path().extension();
      if (e.is_regular_file(ec) && (ext == ".dll" || ext == ".exe")) files.push_back(e.path());
    }
  }
  return files;
}

Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Real images from the cross toolchain, whole and cut short: each gives a
// vector or a reader error.
TEST(ExtractPE, RealFiles) {
  const auto files = realPEFiles();
  if (files.empty()) GTEST_SKIP() << "no PE files on this machine";
  std::size_t parsed = 0;
  for (const auto& path : files) {
    SCOPED_TRACE(path.string());
    const Bytes whole = readFile(path);
    // Files without the "MZ" magic are passed over and never counted.
    if (whole.size() < 4 || whole[0] != 'M' || whole[1] != 'Z') continue;
    // Each image is tried whole, halved, and cut to 1000 and 300 bytes. For example, an 800-byte
    // file is tried at 800, 400 and 300 bytes, and the 1000 cut is skipped.
    for (std::size_t cut : {whole.size(), whole.size() / 2, std::size_t{1000}, std::size_t{300}}) {
      if (cut > whole.size()) continue;
      const support::Bytes data(whole.data(), cut);
      const auto r = extractor::ExtractPE(data);
      EXPECT_EQ(r.SHA256.size(), 64u);
      EXPECT_EQ(r.FileSize, static_cast<std::int64_t>(cut));
      // Exactly one of Error and Features is set, whether the bytes are whole or cut.
      EXPECT_NE(bool(r.Error), bool(r.Features));
      if (r.Features) {
        EXPECT_EQ(r.Features->ToSlice().size(), extractor::kFeatureCount);
      }
      // Only whole images must succeed; a truncated one may give either result.
      if (cut != whole.size()) continue;
      // Whole images made by the linker are valid.
      EXPECT_FALSE(r.Error) << r.Error->text();
      if (!r.Features) continue;
      ++parsed;
      EXPECT_EQ(r.Features->GeneralFileInfo[layout::pe::general::kFileSize], double(whole.size()));
      EXPECT_GT(r.Features->GeneralFileInfo[layout::pe::general::kImports], 0.0);  // they all import something
    }
  }
  // At least one whole image must yield features, so the test cannot pass by skipping every file.
  EXPECT_GT(parsed, 0u);
  const fs::path hello = fs::path(PE_SAMPLE_DIR) / "hello.exe";
  if (fs::exists(hello)) {
    const Bytes b = readFile(hello);
    auto f = pe::parse(support::Bytes(b));
    ASSERT_TRUE(f.has_value()) << f.error().text();
    EXPECT_TRUE(f->optionalHeader()->is64());
    EXPECT_EQ(f->fileHeader().machine, pe::kMachineAMD64);
    // Built with debug information: its long section names come from the
    // COFF string table through the "/<offset>" form.
    bool hasText = false, hasDebugInfo = false;
    for (const auto& s : f->sections()) {
      hasText |= s.name == ".text";
      hasDebugInfo |= s.name == ".debug_info";
    }
    EXPECT_TRUE(hasText);
    EXPECT_TRUE(hasDebugInfo);
    EXPECT_GT(f->fileHeader().numberOfSymbols, 0u);
  }
}

}  // namespace
}  // namespace brastow::test
