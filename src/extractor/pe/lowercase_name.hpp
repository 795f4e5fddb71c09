#pragma once
// The lower-cased form of an import's library name: up to its first zero
// byte, ASCII letters to a..z, other characters by their simple Unicode
// lower-case mapping, and every byte that is not part of a valid UTF-8
// sequence as U+FFFD. Library names can run for most of a 100 MiB section, so
// the form is produced in pieces and bounded, never held whole.

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "support/ascii.hpp"
#include "support/utf8.hpp"

namespace brastow::extractor::pe {

// The part of `name` that lower-casing to at most `limit` bytes reads: up to
// its first zero byte, and no further than 3 × (limit + 1) bytes, as no
// character lower-cases to less than a third of its bytes (U+212A, three
// bytes, becomes "k"), so input past that cannot fit.
std::string_view lowercaseSpan(std::string_view name, std::size_t limit);

// The next character of the lower-cased form of `name` from `pos` (which
// must be inside `name`), moving `pos` past the bytes read.
char32_t nextLowercase(std::string_view name, std::size_t& pos);

// Whether two names lower-case to the same text.
bool sameLowercase(std::string_view a, std::string_view b);

// Lower-cases `name` and hands the result to `emit(std::string_view)` in
// pieces of a few KiB. False, with only part of the result emitted, as soon
// as the result would exceed `limit` bytes.
template <class Emit>
bool lowercasePieces(std::string_view name, std::size_t limit, Emit&& emit) {
  constexpr std::size_t kPiece = 4096;
  name = lowercaseSpan(name, limit);
  char buf[kPiece + 4];
  std::size_t used = 0, total = 0;
  for (std::size_t pos = 0; pos < name.size();) {
    const auto b = static_cast<std::uint8_t>(name[pos]);
    if (b < 0x80) {
      if (total == limit) return false;
      buf[used++] = support::lowerAscii(static_cast<char>(b));
      ++total;
      ++pos;
    } else {
      std::string one;
      support::appendUtf8(one, nextLowercase(name, pos));
      if (one.size() > limit - total) return false;
      std::memcpy(buf + used, one.data(), one.size());
      used += one.size();
      total += one.size();
    }
    if (used >= kPiece) {
      emit(std::string_view(buf, used));
      used = 0;
    }
  }
  if (used > 0) emit(std::string_view(buf, used));
  return true;
}

}  // namespace brastow::extractor::pe
