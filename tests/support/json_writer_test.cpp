/*
 * Checks the JSON text helpers and the writer through their outputs only: `appendJsonNumber` for
 * the shortest round-tripping spelling of doubles and its refusal of non-finite values,
 * `appendJsonString` for escaping and byte-by-byte replacement of invalid UTF-8, and `JsonWriter`
 * for compact and indented layout. A writer that is given a bad number keeps accepting calls, then
 * reports the failure through `ok()` and an error from `take()`.
 */
#include "support/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace brastow::support {
namespace {

// Fails the current test, naming the value, whenever `appendJsonNumber` refuses it, so
// table-driven tests can compare text directly.
std::string number(double d) {
  std::string out;
  EXPECT_TRUE(appendJsonNumber(out, d)) << d;
  return out;
}

// Finite doubles print in plain notation from 1e-6 up to just below 1e21 and in exponent notation
// outside that range. The literal 9007199254740993.0 is already rounded to 2^53 when compiled, so
// it prints as 9007199254740992.
TEST(JsonWriterTest, DoublesShortestWithPlainAndExponentRanges) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {3, "3"},
      {0.5, "0.5"},
      {123.25, "123.25"},
      {-2381, "-2381"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {0.000001, "0.000001"},       // lower end of plain notation
      {-0.0000015, "-0.0000015"},
      {1e-7, "1e-7"},               // just below: exponent notation
      {1.5e-7, "1.5e-7"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},              // upper end excluded from plain notation
      {1.2345e25, "1.2345e+25"},
      {-1e100, "-1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      // Whole numbers on either side of 2^53, where exact integer printing stops.
      {9007199254740991.0, "9007199254740991"},
      {-4503599627370497.0, "-4503599627370497"},
      {4294967296.0, "4294967296"},
      {1e15, "1000000000000000"},
      {1e16, "10000000000000000"},
      {18014398509481988.0, "18014398509481988"},
      {1e-300, "1e-300"},
      {-2.5e300, "-2.5e+300"},
  };
  // The streamed text names the failing row.
  for (const auto& c : cases) EXPECT_EQ(number(c.value), c.text) << c.text;
}

// Any finite double reads back as itself, whichever branch printed it.
TEST(JsonWriterTest, DoublesReadBackExactly) {
  // A 64-bit xorshift generator with a fixed seed, so every run checks the same 20000 values.
  std::uint64_t x = 0x9E3779B97F4A7C15u;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int i = 0; i < 20000; ++i) {
    double d;
    // Rotates through four sources so that each output branch gets inputs.
    switch (i % 4) {
      case 0: {  // any bit pattern
        const std::uint64_t bits = next();
        std::memcpy(&d, &bits, sizeof d);
        break;
      }
      // Shifting right by 0 to 63 spreads integer sizes over every bit width. A shift of 0 that
      // leaves the top bit set gives a negative value.
      case 1: d = static_cast<double>(static_cast<std::int64_t>(next() >> (next() % 64))); break;
      // Ratios of small integers, such as 1/3, whose expansions need the full 17 digits.
      case 2: d = static_cast<double>(next() % 100000) / static_cast<double>(1 + next() % 100000); break;
      // The top 53 bits form a full mantissa, scaled by 2^-60 through 2^59.
      default: d = std::ldexp(static_cast<double>(next() >> 11), static_cast<int>(next() % 120) - 60); break;
    }
    // Bit patterns with an all-ones exponent are NaN or infinity and are left to the next test.
    if (!std::isfinite(d)) continue;
    const std::string text = number(d);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    // Checked apart from the value, because -0.0 compares equal to 0.0 and a lost sign would pass
    // the line above.
    EXPECT_EQ(std::signbit(std::strtod(text.c_str(), nullptr)), std::signbit(d)) << text;
  }
}

TEST(JsonWriterTest, NonFiniteNumbersFailTheWrite) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    std::string out;
    EXPECT_FALSE(appendJsonNumber(out, bad));
    // A refused number leaves the output untouched.
    EXPECT_EQ(out, "");
    JsonWriter w;
    // The chain goes on after the bad element, so the failure must be remembered until `take`.
    w.beginObject().key("features").numbers({1.0, bad, 2.0}).endObject();
    EXPECT_FALSE(w.ok());
    auto r = w.take();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text(), "");
  }
}

TEST(JsonWriterTest, StringEscapes) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"<script>&amp;", R"("\u003cscript\u003e\u0026amp;")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      // Each byte outside valid UTF-8 becomes one U+FFFD escape.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},              // cut-off sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},              // overlong slash
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},    // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x82" "\xac", "\"\xe2\x82\xac\""},        // the same bytes completed: one euro sign
  };
  // `out` starts empty on each row because the function appends, quotes included.
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWriterTest, CompactAndIndentedLayout) {
  // Both writers receive identical calls, so the layouts differ only by the constructor flag.
  auto build = [](JsonWriter& w) {
    w.beginObject()
        .key("a").integer(-12)
        .key("b").beginArray().number(1.5).boolean(true).null().endArray()
        .key("c").beginObject().endObject()
        .key("d").beginArray().endArray()
        .endObject();
  };
  JsonWriter compact;
  build(compact);
  EXPECT_EQ(compact.take().value(), R"({"a":-12,"b":[1.5,true,null],"c":{},"d":[]})");
  JsonWriter indented(true);
  build(indented);
  // Indentation is two spaces per level, with ": " after keys. Empty containers stay on one line.
  EXPECT_EQ(indented.take().value(),
            "{\n  \"a\": -12,\n  \"b\": [\n    1.5,\n    true,\n    null\n  ],\n  \"c\": {},\n  \"d\": []\n}");
}

}  // namespace
}  // namespace brastow::support
