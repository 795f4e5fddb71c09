#pragma once
// How the readers decode a fixed record: each format's records header names
// every field's offset in a layout (`kSection64{.recordSize = 80, .addr = 32,
// ...}`), and a decoder reads the fields of one record by those names. The
// reader checks that the whole record lies in the file before it decodes, so
// the loads here skip the bounds check; their precondition is asserted with
// BRASTOW_EXPECTS, which the sanitizer and fuzz builds check.
//
// Layout and record fields take the format's own name for the field, without
// its prefix (sh_, p_, e_), in lower camel case: machine, numberOfSections,
// sizeofcmds, shentsize. `recordSize` is the size of the whole record.

#include <cstdint>
#include <cstring>
#include <string_view>

#include "support/byte_reader.hpp"
#include "support/expects.hpp"

namespace brastow::extractor {

// Precondition: [at, at + sizeof(T)) lies in b.
template <class T>
T fieldAt(support::Bytes b, std::uint64_t at, support::Endian e) {
  BRASTOW_EXPECTS(support::inRange(at, sizeof(T), b.size()));
  return support::loadUnchecked<T>(b.data() + at, e);
}

inline std::uint8_t u8At(support::Bytes b, std::uint64_t at) {
  return fieldAt<std::uint8_t>(b, at, support::Endian::Little);
}
inline std::uint16_t u16At(support::Bytes b, std::uint64_t at, support::Endian e) {
  return fieldAt<std::uint16_t>(b, at, e);
}
inline std::uint32_t u32At(support::Bytes b, std::uint64_t at, support::Endian e) {
  return fieldAt<std::uint32_t>(b, at, e);
}
inline std::uint64_t u64At(support::Bytes b, std::uint64_t at, support::Endian e) {
  return fieldAt<std::uint64_t>(b, at, e);
}

// An address or size field: 64 bits when `wide` (the 64-bit form of the
// record), 32 otherwise, widened.
inline std::uint64_t wordAt(support::Bytes b, std::uint64_t at, bool wide, support::Endian e) {
  return wide ? u64At(b, at, e) : u32At(b, at, e);
}

// A fixed-size text field or a string-table tail: up to the first NUL, or all
// of it without one.
inline std::string_view textUpToNul(support::Bytes b) {
  const auto* p = reinterpret_cast<const char*>(b.data());
  const void* nul = b.empty() ? nullptr : std::memchr(p, 0, b.size());
  return {p, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - p) : b.size()};
}

}  // namespace brastow::extractor
