#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "extractor/counts_math.hpp"
#include "extractor/string_stats.hpp"

namespace brastow::extractor {
namespace {

support::Bytes bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The reference: RE2 with the five patterns, and the statistics computed
// literally from its matches.
//
// Encoding per pattern: the run pattern, c:\, HKEY_ and MZ are applied in
// Latin-1 mode, where every byte is one character, so [\x20-\x7f] tests raw
// byte values and bytes 0x80..0xFF simply fail it (in UTF-8 mode they would be
// decoded first; no byte of a multi-byte sequence lies in 0x20..0x7F, so the
// runs are the same, but Latin-1 states the byte rule directly). The URL
// pattern needs UTF-8 mode: there (?i) folds s together with U+017F, which
// must match the two bytes C5 BF. Leftmost-longest matching and
// resuming after each match give the non-overlapping matches.
struct Reference {
  static RE2::Options options(bool utf8) {
    RE2::Options o;
    o.set_encoding(utf8 ? RE2::Options::EncodingUTF8 : RE2::Options::EncodingLatin1);
    o.set_longest_match(true);
    o.set_log_errors(false);
    return o;
  }
  RE2 strings{R"([\x20-\x7f]{5,})", options(false)};
  RE2 paths{R"((?i)c:\\)", options(false)};
  RE2 urls{R"((?i)https?://)", options(true)};
  RE2 registry{"HKEY_", options(false)};
  RE2 mz{"MZ", options(false)};

  static std::vector<re2::StringPiece> matches(const RE2& re, const std::string& text) {
    std::vector<re2::StringPiece> out;
    re2::StringPiece m;
    std::size_t pos = 0;
    while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
      out.push_back(m);
      pos = static_cast<std::size_t>(m.data() - text.data()) + m.size();
    }
    return out;
  }

  std::array<double, 104> extract(const std::string& data) const {
    std::array<double, 104> r{};
    const auto found = matches(strings, data);
    if (!found.empty()) {
      double totalLen = 0;
      for (auto m : found) totalLen += static_cast<double>(m.size());
      double counts[96] = {};
      for (auto m : found)
        for (char ch : m) {
          auto b = static_cast<std::uint8_t>(ch);
          if (b >= 0x20 && b <= 0x7f) counts[b - 0x20] += 1;
        }
      double csum = 0;
      for (double c : counts) csum += c;
      double H = 0;
      if (csum > 0)
        for (double c : counts)
          if (c > 0) {
            double p = c / csum;
            H = H - p * log2Exact(p);
          }
      r[0] = static_cast<double>(found.size());
      r[1] = totalLen / static_cast<double>(found.size());
      r[2] = csum;
      for (int i = 0; i < 96; ++i) r[3 + i] = counts[i] / (csum > 0 ? csum : 1);
      r[99] = H;
    }
    r[100] = static_cast<double>(matches(paths, data).size());
    r[101] = static_cast<double>(matches(urls, data).size());
    r[102] = static_cast<double>(matches(registry, data).size());
    r[103] = static_cast<double>(matches(mz, data).size());
    return r;
  }
};

const Reference& reference() {
  static const Reference r;
  return r;
}

void expectSameAsReference(const std::string& data) {
  const auto got = ExtractStrings(bytesOf(data), 5);
  const auto want = reference().extract(data);
  for (std::size_t i = 0; i < 104; ++i)
    if (std::memcmp(&got[i], &want[i], sizeof(double)) != 0) {
      ADD_FAILURE() << "position " << i << ": " << got[i] << " vs " << want[i] << " on " << data.size()
                    << " bytes";
      return;
    }
}

// Inputs where a scanner that is slightly off would differ: runs of 4 and 5,
// bytes of 0x80 and above, the long s alone and split, overlapping candidates.
TEST(ExtractStrings, AgreesWithRegexEngineOnAdversarialInputs) {
  using namespace std::string_literals;
  const std::string inputs[] = {
      "", "abcd", "abcde", "abcd\x80" "abcde\x80" "abcd", "MZMZ", "MZMZMZ MMZZ", "httpshttp://", "hTTps://",
      "http\xc5\xbf://", "http\xc5\xbf\xc5\xbf://", "http\xc5://", "\xc5\xbf" "http://", "c:c:\\", "C:\\c:/c:\\\\",
      "HKEY_HKEY_hkey_HKEY", "hhttp:// htttp:// http:/// https:://", "\x7f\x7f\x7f\x7f\x7f", "    \t    \n     ",
      "abcd\0efghi"s, "MZ\x90\x00\x03\x00\x00\x00\x04\x00"s,
  };
  for (const auto& in : inputs) {
    SCOPED_TRACE(in);
    expectSameAsReference(in);
  }
}

// Random inputs built from the pieces that make the scanner's decisions
// difficult, at lengths that cross the 64-byte and 1024-byte steps inside it.
TEST(ExtractStrings, AgreesWithRegexEngine) {
  const std::vector<std::string> pieces = {
      "MZ", "MZMZ", "M", "Z", "http", "HTTP", "hTtP", "s", "S", "\xc5\xbf", "\xc5", "\xbf", "://", ":", "/",
      "//", "c:", "C:", "\\", "c:c:\\", "HKEY_", "hkey_", "HKEY", "_", "Y_", "httpshttp://", "https://",
      "abcd", "abcde", "\x7f", " ", "\t", "\n", "\r", std::string(1, '\0'), "\x80", "\xff", "\xc3\xa9",
      "0123456789abcdefghijklmnopqrstuvwxyz"};
  std::mt19937_64 rng(4);
  for (int round = 0; round < 400; ++round) {
    std::string data;
    const std::size_t target = rng() % (round < 300 ? 700 : 6000);
    const int mode = round % 3;  // 0: pieces only, 1: pieces and random bytes, 2: mostly text
    while (data.size() < target) {
      const auto r = rng();
      if (mode == 1 && r % 3 == 0) {
        data.push_back(static_cast<char>(r >> 8));
      } else if (mode == 2 && r % 4 != 0) {
        data.push_back(static_cast<char>(0x20 + (r >> 8) % 95));
      } else {
        data += pieces[(r >> 16) % pieces.size()];
      }
    }
    expectSameAsReference(data);
    if (HasFailure()) {
      std::string hex;
      for (unsigned char ch : data.substr(0, 200)) hex += "0123456789abcdef"[ch >> 4], hex += "0123456789abcdef"[ch & 15];
      ADD_FAILURE() << "round " << round << ", first bytes " << hex;
      return;
    }
  }
}

}  // namespace
}  // namespace brastow::extractor
