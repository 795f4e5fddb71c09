/*
 * Decodes and encodes UTF-8 by the product's replacement rule. isValidUtf8 walks a text with
 * decodeUtf8; the JSON writer also calls decodeUtf8, and the Windows conversions call appendUtf8.
 */
#include "support/utf8.hpp"

namespace brastow::support {

Utf8Char decodeUtf8(std::string_view s, std::size_t pos) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[pos + i]); };
  const std::size_t left = s.size() - pos;
  const std::uint8_t b0 = b(0);
  // Bytes that start no sequence fall through to bad at the end: 80..BF (a lone continuation
  // byte), C0, C1 and F5..FF.
  if (b0 < 0x80) return {b0, 1, true};
  const Utf8Char bad{kReplacementChar, 1, false};
  // Checking against left means a sequence cut short by the end of s is bad, and no byte past the
  // end is read.
  auto cont = [&](std::size_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return bad;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (b(1) & 0x3F)), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return bad;
    // E0 needs A0..BF (no overlong forms); ED needs 80..9F (no surrogates).
    if (b0 == 0xE0 && b(1) < 0xA0) return bad;
    if (b0 == 0xED && b(1) > 0x9F) return bad;
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)), 3,
            true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return bad;
    // F0 needs 90..BF (no overlong forms); F4 needs 80..8F (at most U+10FFFF).
    if (b0 == 0xF0 && b(1) < 0x90) return bad;
    // F4 90 80 80 would be U+110000.
    if (b0 == 0xF4 && b(1) > 0x8F) return bad;
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) |
                                  ((b(2) & 0x3F) << 6) | (b(3) & 0x3F)),
            4, true};
  }
  return bad;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // For U+00E9, which is below 0x800, the bytes are C0|03 = C3 and 80|29 = A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // ASCII bytes are skipped without a call, and an empty text counts as valid.
    if (static_cast<std::uint8_t>(s[i]) < 0x80) { ++i; continue; }
    Utf8Char c = decodeUtf8(s, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

}  // namespace brastow::support
