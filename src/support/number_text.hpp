#pragma once
// Numbers in error texts, the one spelling every reader uses: offsets, sizes
// and field values in hex with "0x" and lower-case digits, counts and indices
// in decimal, neither padded. Texts are built only when a check fails, but a
// fuzzer fails checks by the million, so no format string is parsed.

#include <charconv>
#include <cstdint>
#include <string>

namespace brastow::support {

// At least `minDigits` lower-case hex digits, zero-padded, without "0x":
// hexDigits(0x5, 2) is "05".
inline std::string hexDigits(std::uint64_t v, std::size_t minDigits = 1) {
  char buf[16];
  const auto end = std::to_chars(buf, buf + sizeof buf, v, 16).ptr;
  const auto n = static_cast<std::size_t>(end - buf);
  std::string s(n < minDigits ? minDigits - n : 0, '0');
  s.append(buf, n);
  return s;
}

// "0x1f"; 0 is "0x0".
inline std::string hex(std::uint64_t v) { return "0x" + hexDigits(v); }

inline std::string dec(std::uint64_t v) { return std::to_string(v); }

}  // namespace brastow::support
