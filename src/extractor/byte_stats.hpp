#pragma once
// The byte statistics on their own: the byte histogram, the byte-entropy
// histogram (2048-byte windows, step 1024) and Shannon entropy of any bytes,
// such as a whole file or one section. Each runs the content scanner
// (content_stats.hpp) for just the counts it needs, then the finishing steps
// of byte_counts.hpp, so it gives the same values, bit for bit, as the
// one-pass fillContentGroups.

#include <array>

#include "support/byte_reader.hpp"

namespace brastow::extractor {

std::array<double, 256> ByteHistogramExtract(support::Bytes data);
std::array<double, 256> ByteEntropyHistogramExtract(support::Bytes data);
// Shannon entropy in bits per byte; 0 for no bytes.
double localEntropy(support::Bytes data);
// The entropy of a whole file: localEntropy of all of it.
double FileEntropy(support::Bytes data);

}  // namespace brastow::extractor
