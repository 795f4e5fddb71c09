/*
 * Checks ExtractStrings against hand-worked cases: each case gives the run count, the average run
 * length and the pattern counts, and a second test checks the character histogram and its entropy.
 * A run is made of printable bytes 0x20 to 0x7f, so tab, CR, LF, NUL and any byte of 0x80 or above
 * ends one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "extractor/string_stats.hpp"

namespace brastow::extractor {
namespace {

// Takes the size from the string, so NULs inside s-suffixed literals stay part of the input.
support::Bytes bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ExtractStrings, Cases) {
  struct Case {
    const char* what;
    std::string data;
    double strings, avlength, paths, urls, registry, mz;
  };
  using namespace std::string_literals;
  // Worked averages: in the tab, CR, LF case the runs are 5, 6, 7 and 8 bytes long, so 26 / 4 =
  // 6.5. In the NUL-split case only two runs are long enough, the 8-byte run from the backslash to
  // the slash and the 5-byte run ending in HKE, which again gives 6.5.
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
  }
}

TEST(ExtractStrings, HistogramAndEntropy) {
  using namespace std::string_literals;
  // Only efghi is five bytes long, so five characters are counted and e to i get 1/5 each. Five
  // equal shares give an entropy of log2 5.
  const auto v = ExtractStrings(bytesOf("abcd\0efghi"s), 5);
  EXPECT_EQ(v[2], 5);
  for (char ch = 'a'; ch <= 'i'; ++ch) EXPECT_EQ(v[3 + (ch - 0x20)], ch >= 'e' ? 0.2 : 0.0) << ch;
  EXPECT_NEAR(v[99], std::log2(5.0), 1e-12);

  const auto same = ExtractStrings(bytesOf("zzzzzzzz"), 5);
  EXPECT_EQ(same[99], 0);
  EXPECT_EQ(same[3 + ('z' - 0x20)], 1);

  // Space and DEL land at the two ends of the histogram.
  const auto ends = ExtractStrings(bytesOf("  \x7f\x7f\x7f"), 5);
  // Two spaces and three DELs give 2/5 at slot 3 and 3/5 at slot 3 + 0x5f = 98.
  EXPECT_EQ(ends[3], 0.4);
  EXPECT_EQ(ends[98], 0.6);
}

}  // namespace
}  // namespace brastow::extractor
