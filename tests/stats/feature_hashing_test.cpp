#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extractor/feature_hashing.hpp"
#include "extractor/feature_vector.hpp"

namespace brastow::extractor {
namespace {

// Expected values computed with a separate transcription of the published
// algorithm; the long key is the algorithm's well-known test sentence.
TEST(Murmur3, EveryTailLengthAndALongKey) {
  struct Case {
    std::string key;
    std::int32_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"a", 1009084850},
      {"ab", -1681926305},
      {"abc", -1277324294},
      {"abcd", 1139631978},
      {"abcde", -392455434},
      {"The quick brown fox jumps over the lazy dog", 0x2e4ff723},
      {"\xc3\xa9t\xc3\xa9", 865297935},  // bytes as stored, no decoding
  };
  for (const auto& c : cases) EXPECT_EQ(murmurhash3X86_32(c.key, 0), c.want) << '"' << c.key << '"';

  // The seed starts the state: published vectors for seeds other than 0.
  EXPECT_EQ(murmurhash3X86_32("The quick brown fox jumps over the lazy dog", 0x9747b28c), 0x2FA826CD);
  EXPECT_EQ(murmurhash3X86_32("Hello, world!", 1234), static_cast<std::int32_t>(0xfaf6cdb3));
  EXPECT_EQ(murmurhash3X86_32("abc", 1), -1435112961);
}

// Pieces at every split point (tails of every length carried across calls)
// give the hash of the whole.
TEST(Murmur3Stream, MatchesOneShotHashOverEverySplit) {
  const std::string text("\x8a\x01\xff" "The quick", 12);
  for (std::uint32_t seed : {0u, 0x9747b28cu}) {
    for (std::size_t n = 0; n <= text.size(); ++n) {
      const std::string_view s(text.data(), n);
      for (std::size_t a = 0; a <= n; ++a) {
        for (std::size_t b = a; b <= n; ++b) {
          Murmur3Stream h(seed);
          h.update(s.substr(0, a));
          h.update(s.substr(a, b - a));
          Murmur3Stream copy = h;  // a copy continues on its own
          h.update(s.substr(b));
          copy.update(s.substr(b));
          ASSERT_EQ(h.finish(), murmurhash3X86_32(s, seed)) << n << " " << a << " " << b;
          ASSERT_EQ(copy.finish(), h.finish());
          ASSERT_EQ(h.length(), n);
        }
      }
    }
  }
}

// Four bytes chosen by inverting the hash so that it yields exactly INT32_MIN.
const std::string kMinHashKey("\x55\x07\x6f\x83", 4);

TEST(HashStrings, SignMagnitudeAndDuplicates) {
  ASSERT_EQ(murmurhash3X86_32(kMinHashKey, 0), INT32_MIN);
  struct Case {
    const char* what;
    std::vector<std::string> strings;
    std::size_t n;
    std::vector<double> want;
  };
  const Case cases[] = {
      {"empty list", {}, 10, std::vector<double>(10, 0.0)},
      {"empty text hashes to 0, positive", {""}, 10, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      // "a" is positive and falls in bin 0 too; "ab" is negative, |h| mod 10 = 5,
      // and counts twice.
      {"sign, duplicates", {"", "a", "ab", "ab"}, 10, {2, 0, 0, 0, 0, -2, 0, 0, 0, 0}},
      // 2147483648 mod 10 = 8: the magnitude must be taken in 64 bits.
      {"INT32_MIN", {kMinHashKey}, 10, {0, 0, 0, 0, 0, 0, 0, 0, -1, 0}},
      {"one bin", {"a", "ab", kMinHashKey}, 1, {-1}},
      {"no bins", {"a", "ab"}, 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(HashStrings(c.strings, c.n), c.want) << c.what;
}

TEST(HashPairs, AddsSignedValuesByName) {
  struct Case {
    const char* what;
    std::vector<NameValue> pairs;
    std::vector<double> want;
  };
  const Case cases[] = {
      {"empty list", {}, std::vector<double>(10, 0.0)},
      {"values, signs, value 0 leaves its bin",
       {{"a", 2.5}, {"ab", 1.5}, {"abcd", 0.0}, {"ab", 0.0}, {"a", 0.25}},
       {2.75, 0, 0, 0, 0, -1.5, 0, 0, 0, 0}},
      {"INT32_MIN", {{kMinHashKey, 3}}, {0, 0, 0, 0, 0, 0, 0, 0, -3, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(HashPairs(c.pairs, 10), c.want) << c.what;
  EXPECT_TRUE(HashPairs({{"a", 1}}, 0).empty());
}

TEST(FeatureVector, ToSliceLayout) {
  FeatureVector fv;
  const std::vector<double> zeros = fv.ToSlice();
  EXPECT_EQ(zeros, std::vector<double>(kFeatureCount, 0.0));
  EXPECT_EQ(zeros.capacity(), kFeatureCount);

  fv.ByteHistogram.front() = 1;
  fv.ByteEntropyHistogram.front() = 2;
  fv.StringExtractor.front() = 3;
  fv.GeneralFileInfo.front() = 4;
  fv.HeaderFileInfo.front() = 5;
  fv.SectionInfo.front() = 6;
  fv.ImportsInfo.front() = 7;
  fv.ExportsInfo.front() = 8;
  fv.DataDirectories.front() = 9;
  fv.DataDirectories.back() = 10;
  const std::vector<double> s = fv.ToSlice();
  ASSERT_EQ(s.size(), kFeatureCount);
  const std::pair<std::size_t, double> places[] = {{0, 1},   {256, 2},  {512, 3},  {616, 4},  {626, 5},
                                                   {688, 6}, {943, 7},  {2223, 8}, {2351, 9}, {2380, 10}};
  double sum = 0;
  for (double v : s) sum += v;
  EXPECT_EQ(sum, 55);
  for (auto [pos, v] : places) EXPECT_EQ(s[pos], v) << pos;

  fv.ImportsInfo.front() = 99;  // the slice is a copy
  EXPECT_EQ(s[943], 7);
}

}  // namespace
}  // namespace brastow::extractor
