#include "extractor/content_stats.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <thread>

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

// Digesting on a second thread only pays once the digest takes clearly longer
// than starting a thread.
constexpr std::size_t kSeparateDigestFrom = 512 * 1024;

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

#if defined(__SIZEOF_INT128__)
using Bits128 = unsigned __int128;
#else
#error "a compiler with 128-bit integers is required"
#endif

// The string scanner's state between words: the masks of the word about to be
// processed and what the previous word left behind.
struct StringScan {
  WordMasks next;
  std::uint64_t prevRunStarts5 = 0;  // bit i: a run of >= 5 printable bytes starts at i
  std::uint64_t prevInString = 0;    // bit i: byte i belongs to a string
  std::array<std::uint64_t, 96> charsPlus{};
  std::array<std::uint64_t, 96> charsMinus{};
};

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

}  // namespace

ContentCounts scanContent(support::Bytes data, ContentScanOptions options) {
#ifdef BRASTOW_DISPATCH_AVX2
  if (!options.portableKernel && haveAvx2()) return avx2::scanKernel(data, options);
#endif
  return portable::scanKernel(data, options);
}

ByteCounts countBytes(support::Bytes data) {
  ContentScanOptions options;
  options.entropyWindows = false;
  options.strings = false;
  return scanContent(data, options).bytes;
}

std::string fillContentGroups(support::Bytes data, FeatureVector& fv, double& fileEntropy,
                              DigestThread digest) {
  std::string sha;
  bool digested = false;
  std::jthread worker;
  if (digest == DigestThread::Separate) {
    try {
      worker = std::jthread([&sha, &digested, data] {
        try {
          sha = support::Sha256Hex(data);
          digested = true;
        } catch (...) {
          // Left to the calling thread below.
        }
      });
    } catch (...) {
      // No thread to be had: digest on this one.
    }
  }

  const ContentCounts counts = scanContent(data);
  fv.ByteHistogram = byteHistogramFromCounts(counts.bytes, data.size());
  fv.ByteEntropyHistogram = entropyHistogramFromTable(counts.entropy);
  fv.StringExtractor = stringFeaturesFromCounts(counts.strings);
  fileEntropy = entropyFromCounts(counts.bytes, data.size());

  if (worker.joinable()) worker.join();
  if (!digested) sha = support::Sha256Hex(data);
  return sha;
}

std::string fillContentGroups(support::Bytes data, FeatureVector& fv, double& fileEntropy) {
  return fillContentGroups(data, fv, fileEntropy,
                           data.size() >= kSeparateDigestFrom ? DigestThread::Separate : DigestThread::Same);
}

}  // namespace brastow::extractor
