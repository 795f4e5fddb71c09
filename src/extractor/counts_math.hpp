#pragma once
// The arithmetic on whole counts under every statistic of the vector: the
// base-2 logarithm and the Shannon entropy of a count table. The scanning
// service was trained on values rounded after each operation, in index order,
// so every entropy in the vector comes from this one definition.

#include <cstdint>
#include <span>

namespace brastow::extractor {

// The base-2 logarithm every entropy uses: x = f * 2^e with 0.5 <= f < 1;
// exact e - 1 when f is 0.5, else ln(f) * 1.4426950408889634 + e.
double log2Exact(double x);

// -sum of p * log2Exact(p) over the non-zero counts, p = count / total, taken
// in index order with each product rounded before it is subtracted. total is
// the sum of the counts (or the length they were counted over) and is > 0.
double entropyOfCounts(std::span<const std::uint64_t> counts, double total);

}  // namespace brastow::extractor
