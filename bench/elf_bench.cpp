// ELF extraction against the hostile shapes the reader is built to survive in
// bounded time: symbol and section names pointing into one long string table,
// and decompression bombs in the first ten sections. Files are built once.
#include <benchmark/benchmark.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <vector>

#include "../tests/elf/elf_builder.hpp"
#include "extractor/elf/elf_reader.hpp"
#include "extractor/extract.hpp"

namespace {

using brastow::test::ByteVec;
using brastow::test::ElfBuilder;
using brastow::test::ElfSection;
using brastow::test::ElfSymbol;

void runExtract(benchmark::State& state, const ByteVec& file) {
  for (auto _ : state) {
    auto r = brastow::extractor::ExtractELF({file.data(), file.size()});
    if (r.Error) state.SkipWithError(r.Error->text().c_str());
    benchmark::DoNotOptimize(r.Features);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
  state.counters["file_MiB"] = static_cast<double>(file.size()) / (1 << 20);
}

// One million dynamic symbols, each naming a different offset of one 48 MiB
// run without a NUL: hashing every name from scratch would touch 48 TiB.
const ByteVec& hostileSymbols() {
  static const ByteVec file = [] {
    constexpr std::uint32_t kSymbols = 1'000'000;
    constexpr std::size_t kRun = 48u << 20;
    ElfBuilder b;
    const std::vector<ElfSymbol> none;
    b.addDynamicSymbols(none);
    ByteVec strings(kRun + 2, 'a');
    strings.front() = 0;
    strings.back() = 0;
    ByteVec table(24, 0);  // entry 0
    table.reserve(24 * (kSymbols + 1));
    for (std::uint32_t i = 0; i < kSymbols; ++i) {
      ByteVec e(24, 0);
      const std::uint32_t off = 1 + i;
      std::memcpy(e.data(), &off, 4);  // the builder's files are little-endian
      e[4] = 0x12;                      // global function, undefined
      table.insert(table.end(), e.begin(), e.end());
    }
    b.sections[0].content = std::move(strings);
    b.sections[1].content = std::move(table);
    return b.build();
  }();
  return file;
}

// A million section headers, all named by one 32 MiB name.
const ByteVec& hostileSectionNames() {
  static const ByteVec file = [] {
    constexpr std::size_t kSections = 1'000'000;
    ElfBuilder b;
    b.withNameTable = false;
    ByteVec names(32u << 20, 'n');
    names.front() = 0;
    names.push_back(0);
    b.add({.name = "", .type = 3, .content = std::move(names)});
    for (std::size_t i = 0; i < kSections; ++i) b.add({.name = "", .nameOffset = 1});
    b.shstrndx = 1;
    return b.build();
  }();
  return file;
}

// zlib of `size` zero bytes, deflated piece by piece.
ByteVec zlibZeros(std::uint64_t size) {
  z_stream zs{};
  deflateInit(&zs, 9);
  const ByteVec zeros(1 << 20, 0);
  ByteVec out, buf(1 << 16);
  for (std::uint64_t done = 0; done <= size;) {
    const bool last = done == size;
    const std::size_t n = last ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), size - done));
    zs.next_in = const_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(n);
    int ret;
    do {
      zs.next_out = buf.data();
      zs.avail_out = static_cast<uInt>(buf.size());
      ret = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
      out.insert(out.end(), buf.data(), buf.data() + (buf.size() - zs.avail_out));
    } while (zs.avail_out == 0 || (last && ret != Z_STREAM_END));
    if (last) break;
    done += n;
  }
  deflateEnd(&zs);
  return out;
}

ByteVec zstdZeros(std::uint64_t size) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  const ByteVec zeros(1 << 20, 0);
  ByteVec out, buf(ZSTD_CStreamOutSize());
  for (std::uint64_t done = 0;;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), size - done));
    const bool last = done + n == size;
    ZSTD_inBuffer in{zeros.data(), n, 0};
    std::size_t left;
    do {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      left = ZSTD_compressStream2(c, &o, &in, last ? ZSTD_e_end : ZSTD_e_continue);
      out.insert(out.end(), buf.data(), buf.data() + o.pos);
    } while (last ? left != 0 : in.pos < in.size);
    done += n;
    if (last) break;
  }
  ZSTD_freeCCtx(c);
  return out;
}

// Ten compressed sections of 10 MiB each, every one declaring the largest
// accepted size (256 MiB) and holding a stream that inflates to at least that;
// nine of them are among the first ten sections (entry 0 is the tenth).
ByteVec bombFile(std::uint32_t chType) {
  constexpr std::uint64_t kSize = brastow::extractor::kMaxInflatedSize;
  ByteVec stream = chType == 1 ? zlibZeros(kSize) : zstdZeros(kSize);
  // 10 MiB less a little, so that the file stays within the scanner's 100 MiB.
  stream.resize((10u << 20) - 4096, 0x5a);  // what follows the stream's end is never read
  ElfBuilder b;
  for (int i = 0; i < 10; ++i)
    b.add({.name = ".debug_bomb", .flags = 0x800, .content = b.compressed(chType, kSize, stream)});
  return b.build();
}

void BM_ElfHostileSymbols(benchmark::State& state) { runExtract(state, hostileSymbols()); }
void BM_ElfHostileSectionNames(benchmark::State& state) { runExtract(state, hostileSectionNames()); }
void BM_ElfZlibBomb(benchmark::State& state) {
  static const ByteVec file = bombFile(1);
  runExtract(state, file);
}
void BM_ElfZstdBomb(benchmark::State& state) {
  static const ByteVec file = bombFile(2);
  runExtract(state, file);
}
// A real shared library, for scale.
void BM_ElfLibc(benchmark::State& state) {
  static const ByteVec file = [] {
    ByteVec v;
    if (FILE* f = std::fopen("/usr/lib/x86_64-linux-gnu/libc.so.6", "rb")) {
      char buf[65536];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + n);
      std::fclose(f);
    }
    return v;
  }();
  if (file.empty()) {
    state.SkipWithError("no libc.so.6");
    return;
  }
  runExtract(state, file);
}

BENCHMARK(BM_ElfHostileSymbols)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ElfHostileSectionNames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ElfZlibBomb)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ElfZstdBomb)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ElfLibc)->Unit(benchmark::kMillisecond);

}  // namespace
