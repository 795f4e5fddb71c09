// Content statistics next to SHA-256 over the same bytes.
//   build/bin/brastow-bench --benchmark_filter='Stats|Sha256'
// Arguments: {kind, MiB}; kind 0 = random bytes, 1 = executable-like mix
// (text runs, zero pages, code-like bytes).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "extractor/byte_stats.hpp"
#include "extractor/content_stats.hpp"
#include "extractor/string_stats.hpp"
#include "support/sha256.hpp"

namespace {

using brastow::extractor::DigestThread;
using brastow::extractor::FeatureVector;

// Each draw of the generator fills eight bytes, lowest byte first, and seed 1 gives the same data
// on every run. Bytes past the last whole group of eight keep the vector's zero: for n = 10, only
// bytes 0 to 7 are drawn.
std::vector<std::uint8_t> makeRandom(std::size_t n) {
  std::mt19937_64 rng(1);
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    for (int k = 0; k < 8; ++k) b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  return b;
}

// Roughly the make-up of a large executable: 60% code-like bytes (small
// opcodes, many zeros and 0xFF in operands), 25% zero pages, 15% text.
std::vector<std::uint8_t> makeExecutableLike(std::size_t n) {
  // Seed 2 gives the same mix on every run, apart from the random kind.
  std::mt19937_64 rng(2);
  static const char* const words[] = {"GetProcAddress", "kernel32.dll", "http://update.invalid/",
                                      "C:\\Program Files\\", "HKEY_LOCAL_MACHINE\\Software",
                                      "This program cannot be run in DOS mode.", "%s: %d\n", "MZ"};
  std::vector<std::uint8_t> b;
  b.reserve(n);
  while (b.size() < n) {
    // A draw of 0 to 24 adds a zero page, 25 to 39 a text run, and 40 to 99 a code-like block,
    // which makes the 25/15/60 split.
    const auto r = rng() % 100;
    if (r < 25) {
      b.insert(b.end(), 4096, 0);
    } else if (r < 40) {
      for (int i = 0; i < 64; ++i) {
        const std::string w = words[rng() % 8];
        b.insert(b.end(), w.begin(), w.end());
        // About one word in four ends with a zero byte, as C strings do; the rest end with a
        // space.
        b.push_back(rng() % 4 == 0 ? 0 : ' ');
      }
    } else {
      for (int i = 0; i < 4096; ++i) {
        const auto v = rng();
        // Of the eight values of k, 0 and 1 give zero, 2 gives 0xFF, 3 and 4 give 0x40 to 0x7F,
        // and 5 to 7 give bits 16 to 23 of the draw.
        const auto k = v % 8;
        b.push_back(k < 2 ? 0 : k == 2 ? 0xFF : k < 5 ? static_cast<std::uint8_t>(0x40 + (v >> 8) % 64)
                                                      : static_cast<std::uint8_t>(v >> 16));
      }
    }
  }
  // The last block is always appended whole and can pass n, so the vector is cut back to exactly n
  // bytes.
  b.resize(n);
  return b;
}

// Each (kind, MiB) pair is built once and kept for the whole process, so generating the input
// stays outside the timed loop. A node of a std::map does not move, so the returned reference
// stays valid.
const std::vector<std::uint8_t>& input(const benchmark::State& state) {
  static std::map<std::pair<std::int64_t, std::int64_t>, std::vector<std::uint8_t>> cache;
  const auto key = std::make_pair(state.range(0), state.range(1));
  auto it = cache.find(key);
  if (it == cache.end()) {
    // MiB to bytes: 100 becomes 104,857,600.
    const std::size_t n = static_cast<std::size_t>(key.second) << 20;
    it = cache.emplace(key, key.first == 0 ? makeRandom(n) : makeExecutableLike(n)).first;
  }
  return it->second;
}

template <class F>
void run(benchmark::State& state, F f) {
  const auto& data = input(state);
  for (auto _ : state) f(brastow::support::Bytes(data));
  // Setting the bytes per run lets the library report throughput, so timings at 1 and 100 MiB
  // compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}

void Sha256(benchmark::State& s) {
  run(s, [](auto d) { benchmark::DoNotOptimize(brastow::support::Sha256Hex(d)); });
}
void StatsByteHistogram(benchmark::State& s) {
  run(s, [](auto d) { benchmark::DoNotOptimize(brastow::extractor::ByteHistogramExtract(d)); });
}
void StatsByteEntropyHistogram(benchmark::State& s) {
  run(s, [](auto d) { benchmark::DoNotOptimize(brastow::extractor::ByteEntropyHistogramExtract(d)); });
}
void StatsStrings(benchmark::State& s) {
  run(s, [](auto d) { benchmark::DoNotOptimize(brastow::extractor::ExtractStrings(d, 5)); });
}
void StatsFileEntropy(benchmark::State& s) {
  run(s, [](auto d) { benchmark::DoNotOptimize(brastow::extractor::FileEntropy(d)); });
}
// The three groups and the entropy together, one core, no digest.
void StatsAllGroups(benchmark::State& s) {
  run(s, [](auto d) { benchmark::DoNotOptimize(brastow::extractor::scanContent(d)); });
}
void fillContentGroupsWith(benchmark::State& s, DigestThread digest) {
  run(s, [digest](auto d) {
    // A new vector and entropy are made on each iteration, so no run starts from an earlier
    // result.
    FeatureVector fv;
    double e = 0;
    benchmark::DoNotOptimize(brastow::extractor::fillContentGroups(d, fv, e, digest));
    benchmark::DoNotOptimize(fv);
  });
}
void StatsFillContentGroupsOneThread(benchmark::State& s) { fillContentGroupsWith(s, DigestThread::Same); }
void StatsFillContentGroupsTwoThreads(benchmark::State& s) { fillContentGroupsWith(s, DigestThread::Separate); }

// This gives four runs per benchmark, kinds 0 and 1 at 1 and 100 MiB. Timing is by wall clock, so
// work done on other threads counts.
void sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kind", "MiB"});
  for (int kind : {0, 1})
    for (int mib : {1, 100}) b->Args({kind, mib});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(Sha256)->Apply(sizes);
BENCHMARK(StatsByteHistogram)->Apply(sizes);
BENCHMARK(StatsByteEntropyHistogram)->Apply(sizes);
BENCHMARK(StatsStrings)->Apply(sizes);
BENCHMARK(StatsFileEntropy)->Apply(sizes);
BENCHMARK(StatsAllGroups)->Apply(sizes);
BENCHMARK(StatsFillContentGroupsOneThread)->Apply(sizes);
BENCHMARK(StatsFillContentGroupsTwoThreads)->Apply(sizes);

}  // namespace
