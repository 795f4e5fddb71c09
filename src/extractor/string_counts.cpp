#include "extractor/string_counts.hpp"

#include "extractor/counts_math.hpp"

namespace brastow::extractor {

std::array<double, 104> stringFeaturesFromCounts(const StringCounts& counts) {
  std::array<double, 104> out{};
  if (counts.strings > 0) {
    const double n = static_cast<double>(counts.strings);
    const double avlength = static_cast<double>(counts.totalLength) / n;
    // The counters are whole numbers far below 2^53: summing them as integers
    // gives the same double as summing them in index order as doubles.
    std::uint64_t sum = 0;
    for (std::uint64_t c : counts.chars) sum += c;
    const double csum = static_cast<double>(sum);
    const double h = csum > 0 ? entropyOfCounts(counts.chars, csum) : 0;
    const double divisor = csum > 0 ? csum : 1;
    out[0] = n;
    out[1] = avlength;
    out[2] = csum;
    for (std::size_t i = 0; i < 96; ++i) out[3 + i] = static_cast<double>(counts.chars[i]) / divisor;
    out[99] = h;
  }
  out[100] = static_cast<double>(counts.paths);
  out[101] = static_cast<double>(counts.urls);
  out[102] = static_cast<double>(counts.registry);
  out[103] = static_cast<double>(counts.mz);
  return out;
}

}  // namespace brastow::extractor
