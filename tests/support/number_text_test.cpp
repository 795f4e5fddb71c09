#include "support/number_text.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace brastow::support {
namespace {

// The readers' texts were spelled with printf's "0x%llx" and "%02x" before
// this one formatter; the spelling must stay that, at the edges too.
TEST(NumberTextTest, SpellsAsPrintfDid) {
  const std::uint64_t values[] = {0, 1, 9, 0xa, 0xff, 0x100, 0x7fffffff, 0x80000000, 0xffffffff,
                                  0x123456789abcdefULL, ~0ULL};
  for (std::uint64_t v : values) {
    char hexText[24], decText[24], byteText[24];
    std::snprintf(hexText, sizeof hexText, "0x%llx", static_cast<unsigned long long>(v));
    std::snprintf(decText, sizeof decText, "%llu", static_cast<unsigned long long>(v));
    std::snprintf(byteText, sizeof byteText, "%02llx", static_cast<unsigned long long>(v));
    EXPECT_EQ(hex(v), hexText);
    EXPECT_EQ(dec(v), decText);
    EXPECT_EQ(hexDigits(v, 2), byteText);
  }
  EXPECT_EQ(hexDigits(0x5, 4), "0005");
  EXPECT_EQ(hexDigits(0x12345, 2), "12345");
}

}  // namespace
}  // namespace brastow::support
