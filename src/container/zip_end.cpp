#include "container/zip_end.hpp"

#include <cstring>

namespace brastow::container {

bool zipEndRecord(support::Bytes tail, std::uint64_t tailOffset) {
  if (tail.size() < 23) return false;
  // Backwards from the last place a 22-byte record fits, down to the second
  // byte: the first signature met decides, as it does for the reader.
  for (std::size_t i = tail.size() - 22; i > 0; --i) {
    if (std::memcmp(tail.data() + i, "PK\x05\x06", 4) != 0) continue;
    auto u16 = [&](std::size_t at) { return support::loadUnchecked<std::uint16_t>(tail.data() + at, support::Endian::Little); };
    auto u32 = [&](std::size_t at) { return support::loadUnchecked<std::uint32_t>(tail.data() + at, support::Endian::Little); };
    // The reader adds offset and size in 32 bits: a sum that wraps passes
    // its test, so it passes here too.
    const std::uint32_t end = u32(i + 16) + u32(i + 12);
    const bool record =
        u16(i + 4) == 0 && u16(i + 6) == 0 && u16(i + 8) == u16(i + 10) && std::uint64_t{end} <= tailOffset + i;
    // A Zip64 locator is the reader's to judge: handed on whenever present.
    const bool zip64 = i >= 20 && std::memcmp(tail.data() + i - 20, "PK\x06\x07", 4) == 0;
    return record || zip64;
  }
  return false;
}

}  // namespace brastow::container
