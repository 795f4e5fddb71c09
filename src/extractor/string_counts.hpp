#pragma once
// From string counts to the 104 string values of the vector: how many
// printable runs, their average length, the histogram and entropy of their
// characters, and the four pattern counts.
//
// This layer only does arithmetic on counts; it reads no input. The content
// scanner (content_stats.hpp) produces the counts, and both paths to the
// string values, the one-pass fillContentGroups and the stand-alone
// ExtractStrings of string_stats.hpp, finish through stringFeaturesFromCounts.

#include <array>
#include <cstdint>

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

  bool operator==(const StringCounts&) const = default;
};

// Positions 0..103 of the group from the counts of a scan.
std::array<double, 104> stringFeaturesFromCounts(const StringCounts& counts);

}  // namespace brastow::extractor
