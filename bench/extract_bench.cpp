// Whole-path extraction next to SHA-256 alone over the same bytes, for each file
// named in BRASTOW_BENCH_FILES (colon-separated). scripts/bench-extract.sh sets
// it to large real files and synthetic 100 MiB files of each format and turns
// the two timings into one table with the ratio and peak memory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "extractor/extract.hpp"
#include "extractor/formats.hpp"
#include "support/sha256.hpp"

namespace {

using brastow::support::Bytes;

// The scan's own choice of extractor (the format table); a file of no known
// kind goes to the Mach-O reader, which rejects it, as the benchmark always did.
brastow::extractor::PEResult extractAny(Bytes data) {
  namespace ex = brastow::extractor;
  const ex::ContentFormat* f = ex::recogniseContent(data);
  return f != nullptr && f->extract != nullptr ? f->extract(data) : ex::ExtractMachO(data);
}

std::shared_ptr<std::vector<std::uint8_t>> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::make_shared<std::vector<std::uint8_t>>((std::istreambuf_iterator<char>(in)),
                                                     std::istreambuf_iterator<char>());
}

int registerFiles() {
  const char* env = std::getenv("BRASTOW_BENCH_FILES");
  if (!env) return 0;
  std::string list(env);
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string path = list.substr(start, end - start);
    start = end + 1;
    if (path.empty()) continue;
    auto bytes = readAll(path);
    benchmark::RegisterBenchmark(("Extract/" + path).c_str(), [bytes](benchmark::State& st) {
      for (auto _ : st) {
        auto r = extractAny(Bytes(bytes->data(), bytes->size()));
        benchmark::DoNotOptimize(r);
      }
      st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes->size()));
    })->Unit(benchmark::kMillisecond)->MinTime(2.0);
    benchmark::RegisterBenchmark(("SHA256/" + path).c_str(), [bytes](benchmark::State& st) {
      for (auto _ : st) {
        auto h = brastow::support::Sha256Hex(Bytes(bytes->data(), bytes->size()));
        benchmark::DoNotOptimize(h);
      }
      st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes->size()));
    })->Unit(benchmark::kMillisecond)->MinTime(2.0);
  }
  return 0;
}

const int registered = registerFiles();

}  // namespace
