#pragma once
// Statistics of raw bytes shared by every format: the byte histogram, the
// byte-entropy histogram (2048-byte windows, step 1024) and Shannon entropy.

#include <array>

#include "support/byte_reader.hpp"

namespace brastow::extractor {

// The base-2 logarithm every entropy uses: x = f * 2^e with 0.5 <= f < 1;
// exact e - 1 when f is 0.5, else ln(f) * 1.4426950408889634 + e.
double log2Exact(double x);

std::array<double, 256> ByteHistogramExtract(support::Bytes data);
std::array<double, 256> ByteEntropyHistogramExtract(support::Bytes data);
double localEntropy(support::Bytes data);
double FileEntropy(support::Bytes data);

}  // namespace brastow::extractor
