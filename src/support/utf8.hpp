#pragma once
// UTF-8 decoding with the replacement rule used everywhere in the product: a
// well-formed sequence (shortest form, no surrogates, at most U+10FFFF) yields
// its code point; any other byte yields U+FFFD and advances by one byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brastow::support {

inline constexpr char32_t kReplacementChar = 0xFFFD;
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

struct Utf8Char {
  char32_t codePoint;  // U+FFFD when !valid
  std::size_t length;  // bytes consumed: the sequence's length, or 1 when !valid
  bool valid;
};

// Decodes the character that starts at s[pos]; pos must be < s.size().
Utf8Char decodeUtf8(std::string_view s, std::size_t pos);

// Appends the UTF-8 form of a code point (at most U+10FFFF). A surrogate
// code point, which no valid UTF-8 holds, is encoded in the same pattern: that
// is WTF-8, how the Windows file system code carries a lone surrogate of an
// NTFS name.
void appendUtf8(std::string& out, char32_t cp);

// True when every byte of s belongs to a well-formed sequence.
bool isValidUtf8(std::string_view s);

}  // namespace brastow::support
