// PE reader and extraction speed: a real DLL when the machine has one, and
// the imported-symbol count on a hostile import table in which every
// descriptor starts at a different place of one long lookup table.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>

#include "pe/pe_builder.hpp"
#include "extractor/extract.hpp"
#include "extractor/pe/pe_features.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace pe = brastow::extractor::pe;

Bytes realDll() {
  std::ifstream in("/usr/x86_64-w64-mingw32/lib/zlib1.dll", std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void BM_ParsePE_RealDll(benchmark::State& state) {
  const Bytes b = realDll();
  if (b.empty()) { state.SkipWithError("no DLL"); return; }
  for (auto _ : state) benchmark::DoNotOptimize(pe::parse(brastow::support::Bytes(b)).has_value());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_ParsePE_RealDll);

void BM_ExtractPE_RealDll(benchmark::State& state) {
  const Bytes b = realDll();
  if (b.empty()) { state.SkipWithError("no DLL"); return; }
  for (auto _ : state) benchmark::DoNotOptimize(brastow::extractor::ExtractPE(brastow::support::Bytes(b)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_ExtractPE_RealDll);

// n descriptors, descriptor i pointing at entry i of one table of n non-zero
// entries: the plain walk reads n^2 / 2 entries.
void BM_ImportCount_OverlappingTables(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Bytes raw(20 * (n + 1) + 4 * (n + 1), 0);
  const std::size_t table = 20 * (n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    brastow::test::put32(raw, 20 * i, static_cast<std::uint32_t>(0x1000 + table + 4 * i));
    brastow::test::put32(raw, table + 4 * i, 0x2000);
  }
  brastow::test::PEBuilder p;
  p.optional.dataDirectories[pe::kDirectoryImport] = {0x1000, 40};
  p.addSection(".idata", 0x1000, raw, static_cast<std::uint32_t>(raw.size()));
  const Bytes b = p.build();
  auto f = pe::parse(brastow::support::Bytes(b));
  if (!f) { state.SkipWithError("synthetic file rejected by the reader"); return; }
  for (auto _ : state) benchmark::DoNotOptimize(pe::countImportedSymbols(*f));
  state.SetComplexityN(static_cast<std::int64_t>(n));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_ImportCount_OverlappingTables)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity();

}  // namespace
