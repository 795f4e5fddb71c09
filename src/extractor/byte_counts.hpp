#pragma once
// From byte counts to the byte values of the vector: the bins of the
// byte-entropy table (2048-byte windows, step 1024) and the finishing steps
// that turn whole counts into the byte histogram, the byte-entropy histogram
// and Shannon entropy.
//
// This layer only does arithmetic on counts; it reads no input. The content
// scanner (content_stats.hpp) produces the counts, and every path to a byte
// value, the one-pass fillContentGroups as well as the stand-alone operations
// of byte_stats.hpp, finishes through these functions, so all of them give
// bit-identical values.

#include <array>
#include <cstddef>
#include <cstdint>

#include "extractor/counts_math.hpp"

namespace brastow::extractor {

inline constexpr std::size_t kEntropyWindow = 2048;
inline constexpr std::size_t kEntropyStep = 1024;

using ByteCounts = std::array<std::uint64_t, 256>;
// 16 rows (entropy bins) of 16 columns (high nibbles), index 16 * row + nibble.
using EntropyTable = std::array<std::uint64_t, 256>;

// The entropy row of one whole 2048-byte window from its 16 nibble counts.
int windowEntropyBin(const std::array<std::uint32_t, 16>& nibbles);
// The entropy row of a short input (1 to 2047 bytes) taken as one block.
int blockEntropyBin(const std::array<std::uint64_t, 16>& nibbles, std::uint64_t length);
// Adds one block's nibble counts to row `bin` of `table`.
template <class Count>
void addToEntropyRow(EntropyTable& table, int bin, const std::array<Count, 16>& nibbles) {
  for (int n = 0; n < 16; ++n) table[static_cast<std::size_t>(16 * bin + n)] += nibbles[static_cast<std::size_t>(n)];
}
// An input shorter than one window is one block: fills `table` from the byte
// counts of the whole input.
void addShortInputBlock(EntropyTable& table, const ByteCounts& counts, std::uint64_t length);

std::array<double, 256> byteHistogramFromCounts(const ByteCounts& counts, std::uint64_t length);
double entropyFromCounts(const ByteCounts& counts, std::uint64_t length);
std::array<double, 256> entropyHistogramFromTable(const EntropyTable& table);

}  // namespace brastow::extractor
