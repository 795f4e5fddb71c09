#pragma once
// Statistics of raw bytes shared by every format: the byte histogram, the
// byte-entropy histogram (2048-byte windows, step 1024) and Shannon entropy.
//
// The public operations each run one pass over their input. The pieces below
// them (bins and finishing steps over integer counts) are shared with the fused
// scanner of content_stats.hpp, so that the one-pass path and the stand-alone
// operations give bit-identical values.

#include <array>
#include <cstdint>

#include "extractor/counts_math.hpp"
#include "support/byte_reader.hpp"

namespace brastow::extractor {

std::array<double, 256> ByteHistogramExtract(support::Bytes data);
std::array<double, 256> ByteEntropyHistogramExtract(support::Bytes data);
double localEntropy(support::Bytes data);
double FileEntropy(support::Bytes data);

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
// The short-input rule: fills `table` from the byte counts of the whole input.
void addShortInputBlock(EntropyTable& table, const ByteCounts& counts, std::uint64_t length);

std::array<double, 256> byteHistogramFromCounts(const ByteCounts& counts, std::uint64_t length);
double entropyFromCounts(const ByteCounts& counts, std::uint64_t length);
std::array<double, 256> entropyHistogramFromTable(const EntropyTable& table);

}  // namespace brastow::extractor
