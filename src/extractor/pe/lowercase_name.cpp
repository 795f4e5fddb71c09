/*
 * Lower-cases import library names one character at a time: lowercaseSpan bounds the bytes read,
 * nextLowercase yields one lower-cased code point and advances the position, and sameLowercase
 * walks two names in step.
 */
#include "extractor/pe/lowercase_name.hpp"

#include <algorithm>
#include <limits>

#include "extractor/pe/lowercase_table.hpp"

namespace brastow::extractor::pe {

std::string_view lowercaseSpan(std::string_view name, std::size_t limit) {
  // Guards 3 * limit + 3 against overflow; limit 5 keeps at most 18 bytes.
  if (limit < (std::numeric_limits<std::size_t>::max() - 3) / 3)
    name = name.substr(0, std::min(name.size(), 3 * limit + 3));
  return name.substr(0, std::min(name.size(), name.find('\0')));
}

char32_t nextLowercase(std::string_view name, std::size_t& pos) {
  const auto b = static_cast<std::uint8_t>(name[pos]);
  if (b < 0x80) {
    ++pos;
    return support::lowerAscii(static_cast<char32_t>(b));
  }
  const support::Utf8Char c = support::decodeUtf8(name, pos);
  pos += c.length;
  return c.valid ? simpleLowercase(c.codePoint) : support::kReplacementChar;
}

// The lower-cased form is the UTF-8 of one character per step, so comparing
// the characters compares it.
bool sameLowercase(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size())
    if (nextLowercase(a, i) != nextLowercase(b, j)) return false;
  // Both must be used up, so a name that only begins the other differs.
  return i == a.size() && j == b.size();
}

}  // namespace brastow::extractor::pe
