#include "extractor/content_stats.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "extractor/work_pool.hpp"
#include "support/sha256.hpp"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define BRASTOW_HAVE_SSE2 1
#endif
// A second copy of the scanner for AVX2, chosen at run time, where the
// compiler can build functions for a wider instruction set than the rest.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define BRASTOW_DISPATCH_AVX2 1
#endif

namespace brastow::extractor {

namespace {

constexpr std::size_t kHalf = kEntropyStep;  // one half of an entropy window
constexpr std::size_t kWord = 64;            // bytes per bit mask
constexpr std::size_t kWordsPerHalf = kHalf / kWord;
static_assert(kEntropyWindow == 2 * kHalf);
constexpr std::size_t kPrefetchDistance = 4 * kHalf;
constexpr std::size_t kChunk = ChunkCounts::kChunk;
static_assert(kChunk % kHalf == 0 && kChunk <= 0xFFFF + 1);

// Digesting on a second thread only pays once the digest takes clearly longer
// than handing it to a pool thread (about 0.12 ms for 128 KiB here; waking a
// thread is a few microseconds, starting one tens).
constexpr std::size_t kSeparateDigestFrom = 128 * 1024;

// Bit i of `printable` is set when byte i of the 64-byte word lies in
// 0x20..0x7F; bit i of `mz` when bytes i - 1 and i are "MZ"; bit i of
// `candidates` when byte i is a colon followed by a slash or backslash (the
// middle of c:\ or http(s)://) or an underscore after Y (the end of HKEY_),
// where the rest of the pattern is then checked byte by byte.
struct WordMasks {
  std::uint64_t printable = 0;
  std::uint64_t candidates = 0;
  std::uint64_t mz = 0;
};

// The string scanner's state between words: the masks of the word about to be
// processed and what the previous word left behind.
constexpr std::size_t kCharSlots = 128;

struct StringScan {
  WordMasks next;
  std::uint64_t prevRunStarts5 = 0;  // bit i: a run of >= 5 printable bytes starts at i
  std::uint64_t prevInString = 0;    // bit i: byte i belongs to a string
  std::array<std::uint64_t, kCharSlots> charsPlus{};
  std::array<std::uint64_t, kCharSlots> charsMinus{};
};

// The slot of a string byte among the characters counted: 0x20..0x7F are
// slots 0..95. The byte is read from the file a second time here, after the
// masks said it is printable, and a mapped file can change in between (its
// reader is then told the file changed): whatever the byte reads as now, its
// slot lies inside the tables, and slots 96 and up are never added to the
// counts.
inline std::size_t charSlot(std::uint8_t b) { return (b - 0x20u) & (kCharSlots - 1); }

namespace portable {
#define BRASTOW_KERNEL_AVX2 0
#include "extractor/content_scan.inc"
#undef BRASTOW_KERNEL_AVX2
}  // namespace portable

#ifdef BRASTOW_DISPATCH_AVX2
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,popcnt")
#endif
namespace avx2 {
#define BRASTOW_KERNEL_AVX2 1
#include "extractor/content_scan.inc"
#undef BRASTOW_KERNEL_AVX2
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

bool haveAvx2() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  }();
  return have;
}
#endif

ContentCounts scanPart(support::Bytes data, const ContentScanOptions& options, std::size_t begin, std::size_t end,
                       ChunkHistogram* chunks) {
#ifdef BRASTOW_DISPATCH_AVX2
  if (!options.portableKernel && haveAvx2()) return avx2::scanRange(data, options, begin, end, chunks);
#endif
  return portable::scanRange(data, options, begin, end, chunks);
}

void addCounts(ContentCounts& into, const ContentCounts& part) {
  for (std::size_t i = 0; i < 256; ++i) {
    into.bytes[i] += part.bytes[i];
    into.entropy[i] += part.entropy[i];
  }
  StringCounts& s = into.strings;
  const StringCounts& t = part.strings;
  s.strings += t.strings;
  s.totalLength += t.totalLength;
  for (std::size_t i = 0; i < s.chars.size(); ++i) s.chars[i] += t.chars[i];
  s.paths += t.paths;
  s.urls += t.urls;
  s.registry += t.registry;
  s.mz += t.mz;
}

constexpr std::size_t kMinPartBytes = 128 * 1024;
std::atomic<unsigned> scanThreads{1};

// As many parts as the thread budget allows, none under kMinPartBytes.
unsigned partsFor(std::size_t n) {
  return static_cast<unsigned>(
      std::min<std::size_t>(contentScanThreads(), std::max<std::size_t>(n / kMinPartBytes, 1)));
}

// The scan of `data` in options.parts parts, each a run of whole half blocks;
// with `chunks` (room for every chunk of the data) a run of whole chunks, whose
// counts are stored there.
ContentCounts scanSplit(support::Bytes data, ContentScanOptions options, ChunkHistogram* chunks) {
  const std::size_t n = data.size();
  const std::size_t unit = chunks != nullptr ? kChunk : kHalf;
  const std::size_t units = n / unit;
  const std::size_t parts =
      n < kEntropyWindow || units == 0 ? 1 : std::min<std::size_t>(std::max(options.parts, 1u), units);
  ContentCounts out;
  if (parts == 1) {
    out = scanPart(data, options, 0, n, chunks);
  } else {
    // Part i starts at unit units * i / parts; the last one ends with the data.
    auto bound = [&](std::size_t i) { return i == parts ? n : units * i / parts * unit; };
    std::vector<ContentCounts> partial(parts);
    runParallel(parts, [&](std::size_t i) {
      ChunkHistogram* own = chunks != nullptr ? chunks + bound(i) / kChunk : nullptr;
      partial[i] = scanPart(data, options, bound(i), bound(i + 1), own);
    });
    out = partial[0];
    for (std::size_t i = 1; i < parts; ++i) addCounts(out, partial[i]);
  }
  if (options.entropyWindows && n > 0 && n < kEntropyWindow) addShortInputBlock(out.entropy, out.bytes, n);
  return out;
}

}  // namespace

ContentCounts scanContent(support::Bytes data, ContentScanOptions options) { return scanSplit(data, options, nullptr); }

void setContentScanThreads(unsigned threads) { scanThreads.store(std::max(threads, 1u), std::memory_order_relaxed); }
unsigned contentScanThreads() { return scanThreads.load(std::memory_order_relaxed); }

ByteCounts countBytes(support::Bytes data) {
  ContentScanOptions options;
  options.entropyWindows = false;
  options.strings = false;
  options.parts = partsFor(data.size());
  return scanContent(data, options).bytes;
}

DigestTask::DigestTask(support::Bytes data) : DigestTask(data, defaultDigestThread(data.size())) {}

DigestTask::DigestTask(support::Bytes data, DigestThread mode)
    : data_(data), batch_(1, [this](std::size_t) {
        try {
          sha_ = support::Sha256Hex(data_);
          digested_ = true;
        } catch (...) {
          // Left to get(), on the calling thread.
        }
      }) {
  if (mode == DigestThread::Separate) batch_.start(1);
}

std::string DigestTask::get() {
  batch_.finish();
  if (!digested_) {
    sha_ = support::Sha256Hex(data_);
    digested_ = true;
  }
  return sha_;
}

namespace {

void fillFromCounts(const ContentCounts& counts, std::size_t size, FeatureVector& fv, double& fileEntropy) {
  fv.ByteHistogram = byteHistogramFromCounts(counts.bytes, size);
  fv.ByteEntropyHistogram = entropyHistogramFromTable(counts.entropy);
  fv.StringExtractor = stringFeaturesFromCounts(counts.strings);
  fileEntropy = entropyFromCounts(counts.bytes, size);
}

}  // namespace

void fillContentStatistics(support::Bytes data, FeatureVector& fv, double& fileEntropy, ChunkCounts& chunks) {
  ContentScanOptions options;
  options.parts = partsFor(data.size());
  chunks.data_ = data;
  chunks.chunks_.assign((data.size() + kChunk - 1) / kChunk, ChunkHistogram{});
  fillFromCounts(scanSplit(data, options, chunks.chunks_.data()), data.size(), fv, fileEntropy);
}

ByteCounts ChunkCounts::count(support::Bytes part) const {
  const auto at = reinterpret_cast<std::uintptr_t>(part.data());
  const auto start = reinterpret_cast<std::uintptr_t>(data_.data());
  if (chunks_.empty() || part.empty() || at < start || at - start > data_.size() ||
      part.size() > data_.size() - (at - start))
    return countBytes(part);
  const std::size_t begin = at - start, end = begin + part.size();
  const std::size_t first = (begin + kChunk - 1) / kChunk, last = end / kChunk;  // whole chunks [first, last)
  if (first >= last) return countBytes(part);
  ByteCounts out = countBytes(data_.subspan(begin, first * kChunk - begin));
  const ByteCounts tail = countBytes(data_.subspan(last * kChunk, end - last * kChunk));
  // The chunks add up in 32 bits, 65536 chunks (2 GiB) at a time.
  for (std::size_t from = first; from < last; from += 65536) {
    std::array<std::uint32_t, 256> sum{};
    for (std::size_t c = from; c < std::min(last, from + 65536); ++c)
      for (std::size_t b = 0; b < 256; ++b) sum[b] += chunks_[c][b];
    for (std::size_t b = 0; b < 256; ++b) out[b] += sum[b];
  }
  for (std::size_t b = 0; b < 256; ++b) out[b] += tail[b];
  return out;
}

double ChunkCounts::entropy(support::Bytes part) const { return entropyFromCounts(count(part), part.size()); }

void fillContentStatistics(support::Bytes data, FeatureVector& fv, double& fileEntropy) {
  ContentScanOptions options;
  options.parts = partsFor(data.size());
  fillFromCounts(scanContent(data, options), data.size(), fv, fileEntropy);
}

std::string fillContentGroups(support::Bytes data, FeatureVector& fv, double& fileEntropy, DigestThread digest) {
  DigestTask sha(data, digest);
  fillContentStatistics(data, fv, fileEntropy);
  return sha.get();
}

std::string fillContentGroups(support::Bytes data, FeatureVector& fv, double& fileEntropy) {
  return fillContentGroups(data, fv, fileEntropy, defaultDigestThread(data.size()));
}

DigestThread defaultDigestThread(std::size_t size) {
  return size >= kSeparateDigestFrom ? DigestThread::Separate : DigestThread::Same;
}

}  // namespace brastow::extractor
