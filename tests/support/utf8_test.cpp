/*
 * Exercises the UTF-8 helpers. `decodeUtf8` reads one character at an offset and returns its code
 * point, byte length and validity. On malformed input it gives `kReplacementChar` with length 1,
 * so a caller resumes at the next byte. `isValidUtf8` judges a whole string. `appendUtf8` encodes
 * a code point.
 */
#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace brastow::support {
namespace {

// Valid rows sit at the edges of each encoding length and of the surrogate gap. Invalid rows are
// the nearest values past those edges.
TEST(Utf8Test, DecodesBoundariesAndRejectsMalformed) {
  const struct {
    std::string in;
    char32_t cp;
    std::size_t len;
    bool valid;
  } cases[] = {
      {"A", U'A', 1, true},
      {"\xc2\x80", 0x80, 2, true},
      {"\xdf\xbf", 0x7ff, 2, true},
      {"\xe0\xa0\x80", 0x800, 3, true},
      {"\xed\x9f\xbf", 0xd7ff, 3, true},
      {"\xef\xbf\xbf", 0xffff, 3, true},
      {"\xf0\x90\x80\x80", 0x10000, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10ffff, 4, true},
      {"\x80", kReplacementChar, 1, false},          // lone continuation
      {"\xc1\xbf", kReplacementChar, 1, false},      // overlong
      {"\xe0\x9f\xbf", kReplacementChar, 1, false},  // overlong
      {"\xed\xa0\x80", kReplacementChar, 1, false},  // surrogate
      {"\xf0\x8f\xbf\xbf", kReplacementChar, 1, false},
      {"\xf4\x90\x80\x80", kReplacementChar, 1, false},
      {"\xf5\x80\x80\x80", kReplacementChar, 1, false},
      {"\xe2\x82", kReplacementChar, 1, false},      // truncated at the end
      {"\xe2(\xa1", kReplacementChar, 1, false},     // bad continuation
  };
  for (const auto& c : cases) {
    Utf8Char d = decodeUtf8(c.in, 0);
    EXPECT_EQ(d.codePoint, c.cp) << testing::PrintToString(c.in);
    EXPECT_EQ(d.length, c.len) << testing::PrintToString(c.in);
    EXPECT_EQ(d.valid, c.valid) << testing::PrintToString(c.in);
    // Each input holds at most one character, so the whole-string check must agree with the single
    // decode.
    EXPECT_EQ(isValidUtf8(c.in), c.valid);
  }
}

// A stored length equal to the encoded size shows the encoding chose the right width, such as 2
// bytes for 0x7ff and 3 for 0x800.
TEST(Utf8Test, EncodeRoundTrips) {
  for (char32_t cp : {U'\0', U'A', char32_t(0x7ff), char32_t(0x800), char32_t(0xfffd), char32_t(0x10000),
                      char32_t(0x10ffff)}) {
    std::string s;
    appendUtf8(s, cp);
    Utf8Char d = decodeUtf8(s, 0);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.codePoint, cp);
    EXPECT_EQ(d.length, s.size());
  }
}

// A lone surrogate of an NTFS name is carried in the three-byte pattern
// (WTF-8), which the decoder then refuses as UTF-8.
TEST(Utf8Test, EncodesSurrogatesAsWtf8) {
  for (auto [cp, want] : {std::pair{char32_t(0xd800), "\xed\xa0\x80"}, std::pair{char32_t(0xdfff), "\xed\xbf\xbf"}}) {
    std::string s;
    appendUtf8(s, cp);
    EXPECT_EQ(s, want);
    // `appendUtf8` can therefore produce bytes that `isValidUtf8` rejects.
    EXPECT_FALSE(isValidUtf8(s));
  }
}

}  // namespace
}  // namespace brastow::support
