#include "extractor/byte_counts.hpp"

#include "extractor/counts_math.hpp"

namespace brastow::extractor {

namespace {

// p * log2(p) for p = c / 2048, c = 0..2048. Every window holds exactly 2048
// bytes, so its nibble probabilities take only these values; p = c * (1/2048)
// is exact, and the product is rounded exactly as it would be if computed at
// each use.
struct WindowTerms {
  std::array<double, kEntropyWindow + 1> term{};
  WindowTerms() {
    for (std::size_t c = 1; c <= kEntropyWindow; ++c) {
      const double p = static_cast<double>(c) * (1.0 / 2048);
      term[c] = p * log2Exact(p);
    }
  }
};

const WindowTerms& windowTerms() {
  static const WindowTerms terms;
  return terms;
}

int binOfEntropy(double h) {
  h = h * 2;
  int bin = static_cast<int>(h * 2);
  return bin > 15 ? 15 : bin;
}

}  // namespace

int windowEntropyBin(const std::array<std::uint32_t, 16>& nibbles) {
  const auto& term = windowTerms().term;
  double h = 0;
  for (std::uint32_t c : nibbles)
    if (c > 0) h = h - term[c];
  return binOfEntropy(h);
}

int blockEntropyBin(const std::array<std::uint64_t, 16>& nibbles, std::uint64_t length) {
  return binOfEntropy(entropyOfCounts(nibbles, static_cast<double>(length)));
}

void addShortInputBlock(EntropyTable& table, const ByteCounts& counts, std::uint64_t length) {
  std::array<std::uint64_t, 16> nibbles{};
  for (std::size_t b = 0; b < 256; ++b) nibbles[b >> 4] += counts[b];
  addToEntropyRow(table, blockEntropyBin(nibbles, length), nibbles);
}

std::array<double, 256> byteHistogramFromCounts(const ByteCounts& counts, std::uint64_t length) {
  std::array<double, 256> out{};
  if (length == 0) return out;
  const double len = static_cast<double>(length);
  for (std::size_t i = 0; i < 256; ++i) out[i] = static_cast<double>(counts[i]) / len;
  return out;
}

double entropyFromCounts(const ByteCounts& counts, std::uint64_t length) {
  if (length == 0) return 0;
  return entropyOfCounts(counts, static_cast<double>(length));
}

std::array<double, 256> entropyHistogramFromTable(const EntropyTable& table) {
  // The entries are whole counts far below 2^53, so the integer sum equals the
  // row-by-row sum in doubles.
  std::uint64_t total = 0;
  for (std::uint64_t v : table) total += v;
  std::array<double, 256> out{};
  for (std::size_t i = 0; i < 256; ++i) out[i] = static_cast<double>(table[i]);
  if (total > 0) {
    const double t = static_cast<double>(total);
    for (double& v : out) v = v / t;
  }
  return out;
}

}  // namespace brastow::extractor
