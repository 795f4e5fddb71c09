#include "extractor/legacy_hashing.hpp"

#include <gtest/gtest.h>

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
      {"\xC3\xA9", 177806},       // U+00E9 is added once, not as its two bytes
      {"\xFF", 243106},           // not UTF-8: counts as U+FFFD
      {"\xE2\x82", 5381u * 33 * 33 + 65533u * 33 + 65533u},  // cut sequence: two U+FFFD
      {"printf", 359345080u},
  };
  for (const auto& c : cases) EXPECT_EQ(simpleHash(c.text), c.hash) << c.text;
}

TEST(LegacyHashing, CountsEveryNameInItsBin) {
  const auto imports = HashImportsLegacy({"printf", "", "printf"}, 1280);
  ASSERT_EQ(imports.size(), 1280u);
  EXPECT_EQ(imports[440], 2);  // 359345080 mod 1280
  EXPECT_EQ(imports[261], 1);  // 5381 mod 1280
  double sum = 0;
  for (double v : imports) sum += v;
  EXPECT_EQ(sum, 3);

  const auto exports = HashExportsLegacy({"printf"}, 128);
  ASSERT_EQ(exports.size(), 128u);
  EXPECT_EQ(exports[56], 1);  // the low 7 bits of the hash
}

}  // namespace
}  // namespace brastow::extractor
