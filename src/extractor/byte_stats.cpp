/*
 * Each statistic counts through the content scanner, then finishes through byte_counts, matching
 * the one-pass extraction bit for bit.
 */
#include "extractor/byte_stats.hpp"

#include "extractor/content_stats.hpp"

namespace brastow::extractor {

std::array<double, 256> ByteHistogramExtract(support::Bytes data) {
  return byteHistogramFromCounts(countBytes(data), data.size());
}

std::array<double, 256> ByteEntropyHistogramExtract(support::Bytes data) {
  ContentScanOptions options;
  // Only the entropy table is read, so the string scanner is skipped.
  options.strings = false;
  return entropyHistogramFromTable(scanContent(data, options).entropy);
}

// No bytes give 0: entropyFromCounts returns before dividing by the length.
double localEntropy(support::Bytes data) { return entropyFromCounts(countBytes(data), data.size()); }

double FileEntropy(support::Bytes data) { return localEntropy(data); }

}  // namespace brastow::extractor
