#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "extractor/byte_stats.hpp"
#include "extractor/counts_math.hpp"

namespace brastow::extractor {
namespace {

using Buffer = std::vector<std::uint8_t>;

// A deliberately naive reference: a table of doubles, each window counted
// afresh, and a division wherever a probability is formed. The scanner's
// integer counts and precomputed window terms must give the same values bit
// for bit.
namespace reference {

double log2(double x) {
  int e;
  double f = std::frexp(x, &e);
  if (f == 0.5) return e - 1;
  return std::log(f) * 1.4426950408889634 + e;
}

std::array<double, 256> byteHistogram(const Buffer& data) {
  std::array<double, 256> r{};
  if (data.empty()) return r;
  std::uint64_t count[256] = {};
  for (auto b : data) count[b]++;
  for (int i = 0; i < 256; ++i) r[i] = static_cast<double>(count[i]) / static_cast<double>(data.size());
  return r;
}

void block(double table[16][16], const std::uint8_t* p, std::size_t len, bool window) {
  std::uint64_t c[16] = {};
  for (std::size_t i = 0; i < len; ++i) c[p[i] >> 4]++;
  double H = 0;
  for (int n = 0; n < 16; ++n) {
    if (c[n] == 0) continue;
    double pn = window ? static_cast<double>(c[n]) * (1.0 / 2048) : static_cast<double>(c[n]) / static_cast<double>(len);
    H = H - pn * log2(pn);
  }
  H = H * 2;
  int bin = static_cast<int>(H * 2);
  if (bin > 15) bin = 15;
  for (int n = 0; n < 16; ++n) table[bin][n] += static_cast<double>(c[n]);
}

std::array<double, 256> byteEntropyHistogram(const Buffer& data) {
  std::array<double, 256> r{};
  if (data.empty()) return r;
  double table[16][16] = {};
  if (data.size() < 2048) {
    block(table, data.data(), data.size(), false);
  } else {
    for (std::size_t off = 0; off + 2048 <= data.size(); off += 1024) block(table, data.data() + off, 2048, true);
  }
  double total = 0;
  for (int row = 0; row < 16; ++row)
    for (int col = 0; col < 16; ++col) total += table[row][col];
  for (int row = 0; row < 16; ++row)
    for (int col = 0; col < 16; ++col) r[16 * row + col] = total > 0 ? table[row][col] / total : table[row][col];
  return r;
}

double entropy(const Buffer& data) {
  if (data.empty()) return 0;
  std::uint64_t count[256] = {};
  for (auto b : data) count[b]++;
  double e = 0;
  for (int b = 0; b < 256; ++b) {
    if (count[b] == 0) continue;
    double p = static_cast<double>(count[b]) / static_cast<double>(data.size());
    e = e - p * log2(p);
  }
  return e;
}

}  // namespace reference

template <std::size_t N>
void expectBitIdentical(const std::array<double, N>& got, const std::array<double, N>& want, const char* what) {
  EXPECT_EQ(std::memcmp(got.data(), want.data(), sizeof(double) * N), 0) << what;
}

void expectMatchesReference(const Buffer& data, const std::string& what) {
  SCOPED_TRACE(what + ", " + std::to_string(data.size()) + " bytes");
  expectBitIdentical(ByteHistogramExtract(data), reference::byteHistogram(data), "byte histogram");
  expectBitIdentical(ByteEntropyHistogramExtract(data), reference::byteEntropyHistogram(data), "entropy histogram");
  const double e = localEntropy(data), want = reference::entropy(data);
  EXPECT_EQ(std::memcmp(&e, &want, sizeof e), 0) << e << " vs " << want;
  EXPECT_EQ(FileEntropy(data), e);
}

TEST(Log2Exact, ExactAtPowersOfTwoElseScaledNaturalLog) {
  const double exact[][2] = {{1, 0}, {2, 1}, {0.5, -1}, {1.0 / 256, -8}, {1.0 / 2048, -11}, {1024, 10}};
  for (auto [x, want] : exact) EXPECT_EQ(log2Exact(x), want) << x;
  for (double x : {0.2, 0.3, 1.0 / 3, 0.999, 3.0, 1e-300, 123456.789}) {
    const double got = log2Exact(x), want = reference::log2(x);
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << x;
    EXPECT_NEAR(got, std::log2(x), 1e-12 * std::fabs(std::log2(x)) + 1e-15) << x;
  }
}

Buffer filled(std::size_t n, std::uint8_t v) { return Buffer(n, v); }

Buffer cycle(std::size_t n, std::size_t period) {
  Buffer b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % period);
  return b;
}

// Edge cases with known exact values (no bytes, one byte, the window
// boundaries, the clamp to row 15); each also goes through the reference
// comparison.
TEST(ByteStats, EdgeCases) {
  {
    const Buffer empty;
    EXPECT_EQ(ByteHistogramExtract(empty), (std::array<double, 256>{}));
    EXPECT_EQ(ByteEntropyHistogramExtract(empty), (std::array<double, 256>{}));
    EXPECT_EQ(localEntropy(empty), 0);
  }
  {
    const Buffer one = {0x41};
    std::array<double, 256> hist{}, ent{};
    hist[0x41] = 1;
    ent[4] = 1;  // row 0, column 4
    EXPECT_EQ(ByteHistogramExtract(one), hist);
    EXPECT_EQ(ByteEntropyHistogramExtract(one), ent);
    EXPECT_EQ(localEntropy(one), 0);
  }

  // The row that receives everything, for inputs whose nibble entropy is
  // known: `i % 256` spreads all 16 nibbles evenly within every 256 bytes.
  // The reference comparison checks the number of windows.
  struct Case {
    const char* what;
    Buffer data;
    int row;
  };
  const Case cases[] = {
      // Short inputs are one block with p = c / length: 1000 and 2047 bytes
      // of i % 256 have nibble entropy just below 4, so 4H truncates to 15
      // (with p = c / 2048 they would land far lower).
      {"1000 bytes, one block", cycle(1000, 256), 15},
      {"2047 bytes, one block", cycle(2047, 256), 15},
      // Entropy exactly 4: 4H = 16, clamped to 15.
      {"2048 bytes, one window, clamp to 15", cycle(2048, 256), 15},
      {"3071 bytes, one window", cycle(3071, 256), 15},
      {"3072 bytes, two windows", cycle(3072, 256), 15},
      {"repeated byte, row 0", filled(5000, 0x90), 0},
      // Two nibbles equally often: entropy 1, doubled twice 4.
      {"two nibbles, row 4", cycle(4096, 32), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = ByteEntropyHistogramExtract(c.data);
    double rowSum = 0, all = 0;
    for (int col = 0; col < 16; ++col) rowSum += got[16 * c.row + col];
    for (double v : got) all += v;
    EXPECT_DOUBLE_EQ(rowSum, 1.0);
    EXPECT_DOUBLE_EQ(all, 1.0);
    expectMatchesReference(c.data, c.what);
  }

  // Bytes after the last whole window are ignored: the 0x10 at offset 3070
  // lies outside the only window of 3071 bytes, while with 3072 bytes the
  // second window (offsets 1024 to 3071) holds it and one more.
  {
    Buffer b = filled(3071, 0);
    b.back() = 0x10;
    std::array<double, 256> want{};
    want[0] = 1;
    EXPECT_EQ(ByteEntropyHistogramExtract(b), want);
    b.push_back(0x10);
    want[0] = (2048.0 + 2046.0) / 4096;
    want[1] = 2.0 / 4096;
    EXPECT_EQ(ByteEntropyHistogramExtract(b), want);
  }

  Buffer all256 = cycle(256 * 40, 256);
  EXPECT_EQ(localEntropy(all256), 8.0);
  EXPECT_EQ(FileEntropy(all256), 8.0);
}

TEST(ByteStats, MatchesReferenceOnRandomAndStructuredInputs) {
  std::mt19937_64 rng(20261215);
  auto random = [&](std::size_t n, int span) {
    Buffer b(n);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng() % static_cast<unsigned>(span));
    return b;
  };
  for (std::size_t n : {1u, 2u, 15u, 1023u, 1024u, 1025u, 2047u, 2048u, 2049u, 3071u, 3072u, 3073u, 10000u, 65536u + 777u}) {
    expectMatchesReference(random(n, 256), "uniform");
    expectMatchesReference(random(n, 3), "three values");
  }
  // Blocks of differing entropy so that many rows are used.
  Buffer mixed;
  for (int blockNo = 0; blockNo < 300; ++blockNo) {
    const int span = 1 + static_cast<int>(rng() % 256);
    const Buffer part = random(512 + rng() % 1536, span);
    mixed.insert(mixed.end(), part.begin(), part.end());
  }
  expectMatchesReference(mixed, "mixed entropy");
  const auto rows = ByteEntropyHistogramExtract(mixed);
  int usedRows = 0;
  for (int row = 0; row < 16; ++row) {
    double s = 0;
    for (int col = 0; col < 16; ++col) s += rows[16 * row + col];
    usedRows += s > 0;
  }
  EXPECT_GE(usedRows, 8);
}

}  // namespace
}  // namespace brastow::extractor
