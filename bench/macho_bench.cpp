// Hostile Mach-O symbol tables: millions of undefined symbols whose names
// point into one long string table, and many LC_SYMTAB commands over one
// table. Each must cost time in proportion to the file, never symbols times
// name length or commands times symbols.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "extractor/extract.hpp"
#include "extractor/macho/macho_reader.hpp"

namespace {

using brastow::support::Bytes;
namespace macho = brastow::extractor::macho;

void put32(std::vector<std::uint8_t>& f, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::uint32_t kDataStart = 1 << 20;  // room for many load commands

// A 64-bit little-endian file: `symtabs` LC_SYMTAB commands over one table of
// `nsyms` symbols (entry k has n_strx strx(k)) and a string table of `strsize`
// bytes that holds NULs only where nulAt says, then an LC_DYSYMTAB making
// every symbol undefined.
template <class Strx, class Nul>
std::vector<std::uint8_t> hostileFile(std::uint32_t nsyms, std::uint32_t strsize,
                                      std::uint32_t symtabs, Strx strx, Nul nulAt) {
  const std::uint32_t symoff = kDataStart, stroff = kDataStart + 16 * nsyms;
  std::vector<std::uint8_t> f(std::size_t{stroff} + strsize, 0);
  put32(f, 0, macho::MH_MAGIC_64);
  put32(f, 4, macho::CPU_TYPE_X86_64);
  put32(f, 12, macho::MH_OBJECT);
  put32(f, 16, symtabs + 1);
  put32(f, 20, 24 * symtabs + 80);
  std::size_t at = 32;
  for (std::uint32_t i = 0; i < symtabs; ++i, at += 24) {
    put32(f, at, macho::LC_SYMTAB);
    put32(f, at + 4, 24);
    put32(f, at + 8, symoff);
    put32(f, at + 12, nsyms - i);  // a different range each time
    put32(f, at + 16, stroff);
    put32(f, at + 20, strsize);
  }
  put32(f, at, macho::LC_DYSYMTAB);
  put32(f, at + 4, 80);
  put32(f, at + 28, nsyms - symtabs + 1);  // nundefsym of the last table
  for (std::uint32_t k = 0; k < nsyms; ++k) put32(f, symoff + 16 * std::size_t{k}, strx(k));
  for (std::uint32_t k = 0; k < strsize; ++k) f[stroff + k] = nulAt(k) ? 0 : 'A' + k % 26;
  return f;
}

void run(benchmark::State& st, const std::vector<std::uint8_t>& f) {
  for (auto _ : st) {
    auto r = brastow::extractor::ExtractMachO(Bytes(f.data(), f.size()));
    if (r.Error) st.SkipWithError(r.Error->text().c_str());
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * f.size()));
  st.counters["file_MiB"] = static_cast<double>(f.size()) / (1 << 20);
}

constexpr std::uint32_t kSymbols = 4'000'000;
constexpr std::uint32_t kLongString = 32u << 20;

// The same amount of bytes with no symbols: what the content statistics and
// the digest cost alone.
void BM_MachONoSymbolsBaseline(benchmark::State& st) {
  const auto f = hostileFile(
      0, kLongString * 3 - (1u << 20), 1, [](std::uint32_t) { return 0u; },
      [](std::uint32_t k) { return k % 8 == 7; });
  run(st, f);
}

// Every symbol a distinct offset into one 32 MiB NUL-free run: each name is
// megabytes long, so the hashed-text bound is what stops the work.
void BM_MachODistinctOffsetsIntoOneLongString(benchmark::State& st) {
  const auto f = hostileFile(
      kSymbols, kLongString, 1, [](std::uint32_t k) { return k * 8; },
      [](std::uint32_t k) { return k + 1 == kLongString; });
  run(st, f);
}

// Every symbol the same offset, whose name is the whole 32 MiB run: hashed once.
void BM_MachOOneOffsetForAllSymbols(benchmark::State& st) {
  const auto f = hostileFile(
      kSymbols, kLongString, 1, [](std::uint32_t) { return 0u; },
      [](std::uint32_t k) { return k + 1 == kLongString; });
  run(st, f);
}

// The costliest case under the bound: offsets 0..23169 into a 23169-byte run
// (just under 256 MiB of name text in all), repeated over four million symbols.
void BM_MachONameTextAtTheBound(benchmark::State& st) {
  constexpr std::uint32_t run_ = 23169;
  const auto f = hostileFile(
      kSymbols, run_ + 1, 1, [](std::uint32_t k) { return k % run_; },
      [](std::uint32_t k) { return k == run_; });
  run(st, f);
}

// Four million short names, all distinct.
void BM_MachOManyShortNames(benchmark::State& st) {
  const auto f = hostileFile(
      kSymbols, 8 * kSymbols, 1, [](std::uint32_t k) { return 8 * k; },
      [](std::uint32_t k) { return k % 8 == 7; });
  run(st, f);
}

// The same names in scattered order.
void BM_MachOManyShortNamesScattered(benchmark::State& st) {
  const auto f = hostileFile(
      kSymbols, 8 * kSymbols, 1,
      [](std::uint32_t k) { return 8 * static_cast<std::uint32_t>((std::uint64_t{k} * 2654435761u) % kSymbols); },
      [](std::uint32_t k) { return k % 8 == 7; });
  run(st, f);
}

// 40000 LC_SYMTAB commands (about 1 MiB of load commands) over one table of
// four million symbols: each n_strx check covers the table.
void BM_MachOManySymtabCommands(benchmark::State& st) {
  const auto f = hostileFile(
      kSymbols, 8 * kSymbols, 40000, [](std::uint32_t k) { return 8 * k; },
      [](std::uint32_t k) { return k % 8 == 7; });
  run(st, f);
}

// A 96 MiB load-command area of one kind of command, `size` bytes each.
std::vector<std::uint8_t> commandArea(std::uint32_t cmd, std::uint32_t size) {
  constexpr std::uint32_t area = 96u << 20;
  std::vector<std::uint8_t> f(32 + area, 0);
  put32(f, 0, macho::MH_MAGIC_64);
  put32(f, 16, area / size);
  put32(f, 20, area);
  for (std::size_t at = 32; at + size <= f.size(); at += size) {
    put32(f, at, cmd);
    put32(f, at + 4, size);
    if (size >= 24) {
      put32(f, at + 8, 20);  // an LC_LOAD_DYLIB's name offset: the name "/a"
      f[at + 20] = '/';
      f[at + 21] = 'a';
    }
  }
  return f;
}

// Twelve million commands of the smallest size (8 bytes), unknown to the reader.
void BM_MachOTinyLoadCommands(benchmark::State& st) { run(st, commandArea(0x1234, 8)); }

// Four million LC_LOAD_DYLIB commands: every name is hashed into the imports.
void BM_MachOManyLoadDylibs(benchmark::State& st) { run(st, commandArea(macho::LC_LOAD_DYLIB, 24)); }

BENCHMARK(BM_MachOTinyLoadCommands)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_MachOManyLoadDylibs)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_MachONoSymbolsBaseline)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_MachODistinctOffsetsIntoOneLongString)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_MachOOneOffsetForAllSymbols)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_MachONameTextAtTheBound)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_MachOManyShortNames)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_MachOManyShortNamesScattered)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_MachOManySymtabCommands)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
