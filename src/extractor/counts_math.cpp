#include "extractor/counts_math.hpp"

#include <cmath>

namespace brastow::extractor {

double log2Exact(double x) {
  int e = 0;
  const double f = std::frexp(x, &e);
  if (f == 0.5) return e - 1;
  // Two statements so that no compiler fuses the multiply and the add.
  const double scaled = std::log(f) * 1.4426950408889634;
  return scaled + e;
}

double entropyOfCounts(std::span<const std::uint64_t> counts, double total) {
  double h = 0;
  for (std::uint64_t c : counts) {
    if (c == 0) continue;
    const double p = static_cast<double>(c) / total;
    // A separate rounded product, then the subtraction: written as one
    // expression, a compiler allowed to contract would fuse them.
    const double t = p * log2Exact(p);
    h = h - t;
  }
  return h;
}

}  // namespace brastow::extractor
