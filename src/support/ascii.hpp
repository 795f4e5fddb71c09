#pragma once
// ASCII case folding, the one rule for every comparison of names, methods,
// schemes and member names that the product makes without regard to case:
// only A-Z fold onto a-z; every other byte, UTF-8 included, stands as it is.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brastow::support {

constexpr char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr char32_t lowerAscii(char32_t c) { return (c >= U'A' && c <= U'Z') ? c - U'A' + U'a' : c; }

constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

}  // namespace brastow::support
