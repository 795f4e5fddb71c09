// Placeholder bodies until the statistics land; every value is 0.
#include "extractor/byte_stats.hpp"

namespace brastow::extractor {
double log2Exact(double) { return 0; }
std::array<double, 256> ByteHistogramExtract(support::Bytes) { return {}; }
std::array<double, 256> ByteEntropyHistogramExtract(support::Bytes) { return {}; }
double localEntropy(support::Bytes) { return 0; }
double FileEntropy(support::Bytes) { return 0; }
}  // namespace brastow::extractor
