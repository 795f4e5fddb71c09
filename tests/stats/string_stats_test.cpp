#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "extractor/byte_stats.hpp"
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

TEST(ExtractStrings, Cases) {
  struct Case {
    const char* what;
    std::string data;
    double strings, avlength, paths, urls, registry, mz;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"empty", "", 0, 0, 0, 0, 0, 0},
      {"abcd NUL efghi", "abcd\0efghi"s, 1, 5, 0, 0, 0, 0},
      {"a run of 12 is one string", "abcdefghijkl", 1, 12, 0, 0, 0, 0},
      {"runs of 4 are not strings", "abcd\x01" "efgh\x80" "ijkl", 0, 0, 0, 0, 0, 0},
      {"DEL and space are string bytes", "ab \x7f" "d", 1, 5, 0, 0, 0, 0},
      {"tab, CR, LF end strings", "abcde\tfghijk\rlmnopqr\nstuvwxyz", 4, 6.5, 0, 0, 0, 0},
      {"bytes >= 0x80 end strings, UTF-8 or not", "abcd\xc3\xa9" "efgh\xff" "ijklm", 1, 5, 0, 0, 0, 0},
      {"c:\\ in both cases", "c:\\x C:\\y", 1, 9, 2, 0, 0, 0},
      {"c:/ is no path", "c:/x C:/y", 1, 9, 0, 0, 0, 0},
      {"URL prefixes in any case, with and without s",
       "http:// HTTPS:// hTTps:// HtTp://", 1, 33, 0, 4, 0, 0},
      {"long s", "http\xc5\xbf:// HTTP\xc5\xbf://", 1, 8, 0, 2, 0, 0},
      {"a prefix with s is one match", "https://", 1, 8, 0, 1, 0, 0},
      {"httpshttp:// holds one match", "httpshttp://", 1, 12, 0, 1, 0, 0},
      {"not URL prefixes",
       "htp:// httpss:// http:/ http\xc5:// http\xbf:// https:\\\\ ftp:// http//:", 3, 21, 0, 0, 0, 0},
      {"HKEY_ counts, lower case does not", "HKEY_LOCAL hkey_local HKEY-", 1, 27, 0, 0, 1, 0},
      {"MZ inside a longer run and at the start", "MZ\x90\x00\x03 xx MZMZ MMZZ mz Mz"s, 1, 19, 0, 0, 0, 4},
      {"patterns split by a NUL do not count", "c:\0\\ http:/\0/ HKE\0Y_ M\0Z"s, 2, 6.5, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto v = ExtractStrings(bytesOf(c.data), 5);
    EXPECT_EQ(v[0], c.strings);
    EXPECT_EQ(v[1], c.avlength);
    EXPECT_EQ(v[100], c.paths);
    EXPECT_EQ(v[101], c.urls);
    EXPECT_EQ(v[102], c.registry);
    EXPECT_EQ(v[103], c.mz);
    expectSameAsReference(c.data);
  }
}

TEST(ExtractStrings, HistogramAndEntropy) {
  using namespace std::string_literals;
  const auto v = ExtractStrings(bytesOf("abcd\0efghi"s), 5);
  EXPECT_EQ(v[2], 5);
  for (char ch = 'a'; ch <= 'i'; ++ch) EXPECT_EQ(v[3 + (ch - 0x20)], ch >= 'e' ? 0.2 : 0.0) << ch;
  EXPECT_NEAR(v[99], std::log2(5.0), 1e-12);

  const auto same = ExtractStrings(bytesOf("zzzzzzzz"), 5);
  EXPECT_EQ(same[99], 0);
  EXPECT_EQ(same[3 + ('z' - 0x20)], 1);

  // Space and DEL land at the two ends of the histogram.
  const auto ends = ExtractStrings(bytesOf("  \x7f\x7f\x7f"), 5);
  EXPECT_EQ(ends[3], 0.4);
  EXPECT_EQ(ends[98], 0.6);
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
