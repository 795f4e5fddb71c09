#include "stand_in_model.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

#include "extractor/feature_hashing.hpp"
#include "extractor/feature_layout.hpp"
#include "extractor/feature_vector.hpp"
#include "extractor/legacy_hashing.hpp"
#include "support/json_writer.hpp"

namespace brastow::scanservice {
namespace {

namespace layout = extractor::layout;

// Where the verdict rules below look in the flattened vector.
constexpr std::size_t kByteHistogramSize = layout::kByteEntropyHistogramStart - layout::kByteHistogramStart;
constexpr std::size_t kMZPosition = layout::kStringsStart + layout::strings::kMZ;
// PE: signed bins of lower-cased library names and of "library:function".
constexpr std::size_t kPELibraryBins = layout::kImportsStart + layout::pe::imports::kLibraries;
constexpr std::size_t kPELibraryBinCount = layout::pe::imports::kLibraryBins;
constexpr std::size_t kPEFunctionBins = layout::kImportsStart + layout::pe::imports::kFunctions;
constexpr std::size_t kPEFunctionBinCount = layout::pe::imports::kFunctionBins;
// ELF: unsigned djb2 bins of symbol names over the whole import group.
constexpr std::size_t kLegacyBins = layout::kImportsStart;
constexpr std::size_t kLegacyBinCount = layout::kExportsStart - layout::kImportsStart;

// PE imports are hashed as lower-case library, colon, function.
constexpr std::array kPECrypto = {
    "advapi32.dll:CryptEncrypt",        "advapi32.dll:CryptGenKey",     "advapi32.dll:CryptDeriveKey",
    "advapi32.dll:CryptImportKey",      "advapi32.dll:CryptAcquireContextW", "bcrypt.dll:BCryptEncrypt",
    "bcrypt.dll:BCryptGenerateSymmetricKey",
};
constexpr std::array kPEWalk = {
    "kernel32.dll:FindFirstFileW", "kernel32.dll:FindNextFileW", "kernel32.dll:FindFirstFileExW",
    "kernel32.dll:FindFirstFileA", "kernel32.dll:FindNextFileA", "kernel32.dll:GetLogicalDrives",
};
// ELF imports are the bare symbol names.
constexpr std::array kELFCrypto = {
    "EVP_EncryptInit_ex", "EVP_EncryptUpdate", "EVP_EncryptFinal_ex", "EVP_CipherInit_ex",
    "AES_encrypt",        "AES_set_encrypt_key", "gcry_cipher_encrypt",
};
constexpr std::array kELFWalk = {"opendir", "readdir", "readdir64", "fdopendir", "nftw", "nftw64", "fts_read"};

// ELF and Mach-O vectors hold 32 or 64 (the word size) here; in a PE vector
// it is one of the machine-name bins, -1, 0 or 1.
constexpr std::size_t kWordSizePosition = layout::kHeaderStart + layout::legacy::header::kWordSize;
static_assert(kWordSizePosition > layout::kHeaderStart + layout::pe::header::kMachine &&
              kWordSizePosition < layout::kHeaderStart + layout::pe::header::kMachine +
                                      layout::pe::header::kHashBins);

// True when `text`'s bin among `bins` carries the text's own sign.
template <std::size_t N>
bool signedBinHolds(std::span<const double> bins, std::string_view text) {
  std::array<double, N> probe{};
  extractor::hashStringInto(text, probe);
  for (std::size_t i = 0; i < N; ++i)
    if (probe[i] != 0) return bins[i] * probe[i] > 0;
  return false;
}

// A PE "library:function" counts when both its function bin and its
// library's bin carry their own signs.
bool peNamePresent(std::span<const double> f, std::string_view name) {
  std::string_view library = name.substr(0, name.find(':'));
  return signedBinHolds<kPEFunctionBinCount>(f.subspan(kPEFunctionBins, kPEFunctionBinCount), name) &&
         signedBinHolds<kPELibraryBinCount>(f.subspan(kPELibraryBins, kPELibraryBinCount), library);
}

bool elfNamePresent(std::span<const double> f, std::string_view name) {
  return f[kLegacyBins + extractor::simpleHash(name) % kLegacyBinCount] > 0;
}

// Only the names of the vector's own layout are looked up: the other
// layout's bins would light up by chance.
template <class PE, class ELF>
int countPresent(std::span<const double> f, const PE& pe, const ELF& elf) {
  bool legacy = f[kWordSizePosition] == 32 || f[kWordSizePosition] == 64;
  int n = 0;
  if (legacy) {
    for (const char* name : elf) n += elfNamePresent(f, name);
  } else {
    for (const char* name : pe) n += peNamePresent(f, name);
  }
  return n;
}

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

}  // namespace

Evidence gatherEvidence(std::span<const double> f) {
  Evidence e;
  for (std::size_t i = layout::kByteHistogramStart; i < kByteHistogramSize; ++i)
    if (f[i] > 0) e.entropy -= f[i] * std::log2(f[i]);
  e.mzCount = f[kMZPosition];
  e.cryptoImports = countPresent(f, kPECrypto, kELFCrypto);
  e.walkImports = countPresent(f, kPEWalk, kELFWalk);
  return e;
}

// Ransomware needs both kinds of import: code that encrypts and code that
// walks directories; high entropy adds a little. Malware is content that
// looks packed or encrypted (whole-file entropy of 7.2 bits per byte or
// more) or carries further executables ("MZ" three times or more).
Verdict judge(std::span<const double> f) {
  Verdict v;
  v.evidence = gatherEvidence(f);
  const Evidence& e = v.evidence;
  // One encryption name alone proves little: bins are shared, and ordinary
  // programs that list directories light up one of them now and then.
  double crypto = clamp01((e.cryptoImports - 1) / 2.0);
  double imports = crypto * (std::min(e.walkImports, 2) / 2.0);
  double entropyPart = clamp01((e.entropy - 5.0) / 3.0);
  v.ransomwareScore = 0.7 * imports + 0.3 * entropyPart;
  double malwareScore = std::max(clamp01((e.entropy - 6.7) / 1.0), e.mzCount >= 3 ? 0.9 : 0.0);
  if (v.ransomwareScore >= kThreshold) {
    v.verdict = "ransomware";
    v.confidence = v.ransomwareScore;
  } else if (malwareScore >= kThreshold) {
    v.verdict = "malware";
    v.confidence = malwareScore;
  } else {
    v.verdict = "benign";
    v.confidence = 1.0 - std::max(v.ransomwareScore, malwareScore);
  }
  return v;
}

support::Result<ScanQuery> parseScanQuery(std::string_view body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return support::Error("body is not JSON");
  if (!doc.is_object()) return support::Error("body is not a JSON object");
  ScanQuery q;
  auto sha = doc.find("sha256");
  if (sha == doc.end() || !sha->is_string()) return support::Error("\"sha256\" must be a string");
  q.sha256 = sha->get<std::string>();
  bool hex = q.sha256.size() == 64 && std::all_of(q.sha256.begin(), q.sha256.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
             });
  if (!hex) return support::Error("\"sha256\" must be 64 lower-case hexadecimal digits");
  if (auto n = doc.find("file_name"); n != doc.end()) {
    if (!n->is_string()) return support::Error("\"file_name\" must be a string");
    q.fileName = n->get<std::string>();
  }
  if (auto s = doc.find("file_size"); s != doc.end() && !s->is_number_integer())
    return support::Error("\"file_size\" must be an integer");
  auto feats = doc.find("features");
  if (feats == doc.end() || !feats->is_array()) return support::Error("\"features\" must be an array");
  if (feats->size() != extractor::kFeatureCount)
    return support::Error("\"features\" holds " + std::to_string(feats->size()) + " values, not " +
                          std::to_string(extractor::kFeatureCount));
  q.features.reserve(extractor::kFeatureCount);
  for (const auto& x : *feats) {
    if (!x.is_number()) return support::Error("\"features\" must hold numbers only");
    double d = x.get<double>();
    if (!std::isfinite(d)) return support::Error("\"features\" must hold finite numbers only");
    q.features.push_back(d);
  }
  return q;
}

std::string answerJson(const ScanQuery& q, const Verdict& v, double scanTimeMs) {
  support::JsonWriter w;
  w.beginObject();
  w.key("sha256").string(q.sha256);
  w.key("verdict").string(v.verdict);
  w.key("confidence").number(v.confidence);
  w.key("ransomware_score").number(v.ransomwareScore);
  w.key("scan_time_ms").number(scanTimeMs);
  w.key("threshold").number(kThreshold);
  w.key("model_version").string(kModelVersion);
  w.endObject();
  return w.text();
}

}  // namespace brastow::scanservice
