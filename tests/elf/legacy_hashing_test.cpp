#include "extractor/legacy_hashing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace brastow::extractor {
namespace {

TEST(SimpleHash, RunsOverCodePoints) {
  struct Case {
    std::string_view text;
    std::uint32_t hash;
  };
  const Case cases[] = {
      {"", 5381},
      {".text", 192987352},
      {"printf", 359345080u},
      {"kernel32.dll", 1883303541},  // ASCII: the classic byte-wise djb2
      {"\xC3\xA9", 177806},          // U+00E9 is added once, not as its two bytes
      {"\xF0\x9F\x98\x80", 306085},  // U+1F600, four bytes, one code point
      {"\xFF", 243106},              // not UTF-8: counts as U+FFFD
      {"\xE2\x82", 5381u * 33 * 33 + 65533u * 33 + 65533u},  // cut sequence: two U+FFFD
      {"\xC3" "a", 8022595},         // cut sequence: U+FFFD, then 'a' on its own
      {"\xED\xA0\x80", 266970556},   // a surrogate is three bad bytes
  };
  for (const auto& c : cases) EXPECT_EQ(simpleHash(c.text), c.hash) << c.text;
}

TEST(LegacyHashing, CountsEveryNameInItsUnsignedBin) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::size_t size;
    std::vector<std::pair<std::size_t, double>> bins;  // every other bin is 0
  };
  const Case cases[] = {
      // 359345080 mod 1280 = 440; the empty name is 5381, mod 1280 = 261.
      {"imports, a name twice", {"printf", "", "printf"}, 1280, {{440, 2}, {261, 1}}},
      {"exports: the low 7 bits", {"printf"}, 128, {{56, 1}}},
      // 1883303541 mod 1280 = 1141, mod 128 = 117.
      {"duplicates, 1280 bins", {"kernel32.dll", "kernel32.dll"}, 1280, {{1141, 2}}},
      {"duplicates, 128 bins", {"kernel32.dll", "kernel32.dll"}, 128, {{117, 2}}},
      {"no names", {}, 4, {}},
      {"no bins", {"kernel32.dll", "kernel32.dll"}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> want(c.size, 0.0);
    for (auto [bin, n] : c.bins) want[bin] = n;
    // Imports and exports are binned alike, and one name at a time gives the same bins.
    EXPECT_EQ(HashImportsLegacy(c.names, c.size), want);
    EXPECT_EQ(HashExportsLegacy(c.names, c.size), want);
    std::vector<double> into(c.size, 0.0);
    for (const auto& n : c.names) legacyHashInto(n, into);
    EXPECT_EQ(into, want);
  }
}

}  // namespace
}  // namespace brastow::extractor
