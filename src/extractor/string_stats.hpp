#pragma once
// The 104 string values: printable runs of at least five bytes in 0x20..0x7F,
// and counts of the c:\, http(s)://, HKEY_ and MZ patterns anywhere in the file.
//
// Matching is done by a hand-written scanner (content_stats.cpp), not a regex
// engine; its semantics are those of the five patterns, each applied on its own
// to the raw bytes with non-overlapping leftmost-longest matches:
//   [\x20-\x7f]{5,}   maximal runs of at least 5 bytes in 0x20..0x7F
//   (?i)c:\\          c or C, a colon, one backslash
//   (?i)https?://     h t t p in any case, optionally s, S or the long s
//                     (U+017F, bytes C5 BF, which folds to s), then "://"
//   HKEY_, MZ         as written
// None of the four counting patterns can overlap itself, so each count is the
// number of positions where the pattern occurs.

#include <array>
#include <cstdint>

#include "support/byte_reader.hpp"

namespace brastow::extractor {

// Whole-number results of the string scan.
struct StringCounts {
  std::uint64_t strings = 0;      // maximal printable runs of length >= 5
  std::uint64_t totalLength = 0;  // their summed length
  std::array<std::uint64_t, 96> chars{};  // occurrences of 0x20 + i inside those runs
  std::uint64_t paths = 0;
  std::uint64_t urls = 0;
  std::uint64_t registry = 0;
  std::uint64_t mz = 0;
};

// `minLen` is part of the interface but the bound is the pattern's own: runs
// shorter than 5 bytes are never strings, whatever is passed (every caller
// passes 5).
std::array<double, 104> ExtractStrings(support::Bytes data, int minLen);

// Positions 0..103 of the group from the counts of a scan.
std::array<double, 104> stringFeaturesFromCounts(const StringCounts& counts);

}  // namespace brastow::extractor
