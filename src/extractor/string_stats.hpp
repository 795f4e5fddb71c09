#pragma once
// The 104 string values on their own: printable runs of at least five bytes
// in 0x20..0x7F, and counts of the c:\, http(s)://, HKEY_ and MZ patterns
// anywhere in the input. ExtractStrings runs the content scanner
// (content_stats.hpp) with only its string part, then the finishing step of
// string_counts.hpp, so it gives the same values as fillContentGroups.
//
// Matching is done by a hand-written scanner, not a regex engine; its
// semantics are those of the five patterns, each applied on its own to the raw
// bytes with non-overlapping leftmost-longest matches:
//   [\x20-\x7f]{5,}   maximal runs of at least 5 bytes in 0x20..0x7F
//   (?i)c:\\          c or C, a colon, one backslash
//   (?i)https?://     h t t p in any case, optionally s, S or the long s
//                     (U+017F, bytes C5 BF, which folds to s), then "://"
//   HKEY_, MZ         as written
// None of the four counting patterns can overlap itself, so each count is the
// number of positions where the pattern occurs.

#include <array>

#include "support/byte_reader.hpp"

namespace brastow::extractor {

// `minLen` is part of the interface but the bound is the pattern's own: runs
// shorter than 5 bytes are never strings, whatever is passed (every caller
// passes 5).
std::array<double, 104> ExtractStrings(support::Bytes data, int minLen);

}  // namespace brastow::extractor
