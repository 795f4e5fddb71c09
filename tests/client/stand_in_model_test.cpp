// The development service's verdict rules and request checks.
#include <gtest/gtest.h>

#include <span>

#include "extractor/feature_hashing.hpp"
#include "extractor/feature_layout.hpp"
#include "extractor/legacy_hashing.hpp"
#include "stand_in_model.hpp"

namespace brastow::scanservice {
namespace {

namespace layout = extractor::layout;

// Builds a vector of kFeatureCount zeros and fills in the byte histogram. Each PE
// "library:function" name is hashed into the function bins, and its library part into the library
// bins. ELF symbols go through the legacy hasher over the whole import range. The strings MZ
// feature is set to mz.
std::vector<double> vectorWith(std::initializer_list<const char*> peFunctions,
                               std::initializer_list<const char*> elfSymbols, bool uniformBytes = false,
                               double mz = 0) {
  std::vector<double> f(extractor::kFeatureCount, 0.0);
  if (uniformBytes) {
    // Gives all 256 byte values an equal share, which gatherEvidence reads as 8 bits of entropy;
    // the last check in VerdictRules relies on this.
    for (int i = 0; i < 256; ++i) f[i] = 1.0 / 256;
  } else {
    f[0] = 0.5, f[1] = 0.25, f[2] = 0.25;  // 1.5 bits per byte
  }
  namespace imports = layout::pe::imports;
  const std::span<double> all(f);
  const auto peLibs = all.subspan(layout::kImportsStart + imports::kLibraries, imports::kLibraryBins);
  const auto peBins = all.subspan(layout::kImportsStart + imports::kFunctions, imports::kFunctionBins);
  // ELF symbols are not split into PE sub-ranges: they use every bin from kImportsStart up to
  // kExportsStart.
  const auto elfBins = all.subspan(layout::kImportsStart, layout::kExportsStart - layout::kImportsStart);
  for (std::string_view s : peFunctions) {
    extractor::hashStringInto(s, peBins);
    // For "kernel32.dll:FindFirstFileW" the library part is "kernel32.dll". A name with no ':' is
    // hashed whole, since find gives npos and substr keeps the full text.
    extractor::hashStringInto(s.substr(0, s.find(':')), peLibs);
  }
  for (const char* s : elfSymbols) extractor::legacyHashInto(s, elfBins);
  // The word size is set only when ELF symbols are given. The "pe names in an elf vector" row
  // relies on this, with "puts" there only to set it.
  if (elfSymbols.size() != 0) f[layout::kHeaderStart + layout::legacy::header::kWordSize] = 64;
  f[layout::kStringsStart + layout::strings::kMZ] = mz;
  return f;
}

TEST(StandInModel, VerdictRules) {
  struct Row {
    const char* name;
    std::vector<double> f;
    const char* verdict;
  } rows[] = {
      {"plain", vectorWith({}, {}), "benign"},
      {"walks only", vectorWith({"kernel32.dll:FindFirstFileW", "kernel32.dll:FindNextFileW"}, {"opendir", "readdir"}),
       "benign"},
      {"pe encryptor",
       vectorWith({"advapi32.dll:CryptEncrypt", "advapi32.dll:CryptGenKey", "bcrypt.dll:BCryptEncrypt",
                   "kernel32.dll:FindFirstFileW",
                   "kernel32.dll:FindNextFileW"},
                  {}),
       "ransomware"},
      {"elf encryptor",
       vectorWith({}, {"EVP_EncryptInit_ex", "EVP_EncryptUpdate", "EVP_EncryptFinal_ex", "opendir", "readdir"}),
       "ransomware"},
      {"one encryption name", vectorWith({}, {"AES_encrypt", "opendir", "readdir"}), "benign"},
      // PE names are not looked up in an ELF vector's bins.
      {"pe names in an elf vector",
       vectorWith({"advapi32.dll:CryptEncrypt", "advapi32.dll:CryptGenKey", "bcrypt.dll:BCryptEncrypt",
                   "kernel32.dll:FindFirstFileW", "kernel32.dll:FindNextFileW"},
                  {"puts"}),
       "benign"},
      {"packed", vectorWith({}, {}, true), "malware"},
      {"embedded executables", vectorWith({}, {}, false, 3), "malware"},
      {"one MZ header", vectorWith({}, {}, false, 1), "benign"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Verdict v = judge(row.f);
    EXPECT_EQ(v.verdict, row.verdict);
    EXPECT_GT(v.confidence, 0);
    EXPECT_LE(v.confidence, 1);
    // A score at or above kThreshold must come with the ransomware verdict and no other. A
    // ransomware verdict must never carry a lower score.
    EXPECT_EQ(v.ransomwareScore >= kThreshold, std::string(row.verdict) == "ransomware");
  }
  EXPECT_DOUBLE_EQ(gatherEvidence(vectorWith({}, {}, true)).entropy, 8.0);
}

TEST(StandInModel, RequestChecks) {
  std::string sha(64, 'a');
  auto body = [&](std::string shaText, std::string features, std::string extra = "") {
    return "{\"sha256\":\"" + shaText + "\"" + extra + ",\"features\":" + features + "}";
  };
  std::string full = "[0";
  // Builds "[0,0,...,0]" with 2381 zeros, the count the error row for "[0,0]" shows parseScanQuery
  // demands.
  for (int i = 1; i < 2381; ++i) full += ",0";
  full += "]";
  struct Row {
    std::string body;
    const char* error;  // nullptr: accepted
  } rows[] = {
      {body(sha, full), nullptr},
      {body(sha, full, ",\"file_name\":\"a.exe\",\"file_size\":7"), nullptr},
      {body(std::string(64, 'A'), full), "\"sha256\" must be 64 lower-case hexadecimal digits"},
      {body(std::string(63, 'a'), full), "\"sha256\" must be 64 lower-case hexadecimal digits"},
      {body(sha, "[0,0]"), "\"features\" holds 2 values, not 2381"},
      {body(sha, "null"), "\"features\" must be an array"},
      {body(sha, full.substr(0, full.size() - 2) + "\"x\"]"), "\"features\" must hold numbers only"},
      {body(sha, full.substr(0, full.size() - 2) + "1e999]"), "body is not JSON"},
      {body(sha, full, ",\"file_size\":1.5"), "\"file_size\" must be an integer"},
      {"[]", "body is not a JSON object"},
  };
  // The 1e999 row fails as "body is not JSON", not as a non-number, so an out-of-range number is
  // refused by the parser before the features are checked.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error ? row.error : "accepted");
    auto q = parseScanQuery(row.body);
    if (!row.error) {
      ASSERT_TRUE(q.has_value()) << q.error().text();
      EXPECT_EQ(q->features.size(), 2381u);
    } else {
      ASSERT_FALSE(q.has_value());
      EXPECT_EQ(q.error().text(), row.error);
    }
  }
}

}  // namespace
}  // namespace brastow::scanservice
