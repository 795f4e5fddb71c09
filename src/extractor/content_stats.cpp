#include "extractor/content_stats.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <thread>

#include "support/sha256.hpp"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define BRASTOW_HAVE_SSE2 1
#endif

namespace brastow::extractor {

namespace {

constexpr std::size_t kHalf = kEntropyStep;  // one half of an entropy window
constexpr std::size_t kWord = 64;            // bytes per bit mask
constexpr std::size_t kWordsPerHalf = kHalf / kWord;
static_assert(kEntropyWindow == 2 * kHalf);

// Digesting on a second thread only pays once the digest takes clearly longer
// than starting a thread.
constexpr std::size_t kSeparateDigestFrom = 512 * 1024;

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Byte counts of one half block. Eight interleaved tables keep runs of equal
// bytes from waiting on each other's increments (byte i goes to table i % 8,
// so each sees at most 128 bytes of a block and 8 bits suffice). Zero-filled
// 64-byte words, common in executables, are counted whole.
void countHalf(const std::uint8_t* p, std::size_t len, std::array<std::uint16_t, 256>& h) {
  std::uint8_t t[8][256];
  std::memset(t, 0, sizeof t);
  std::uint32_t zeroWords = 0;
  std::size_t i = 0;
  for (; i + kWord <= len; i += kWord) {
    std::uint64_t any = 0;
    for (std::size_t k = 0; k < kWord; k += 8) any |= load64(p + i + k);
    if (any == 0) {
      ++zeroWords;
      continue;
    }
    // Which table a byte lands in does not matter, so the native load order is fine.
    for (std::size_t k = 0; k < kWord; k += 8) {
      const std::uint64_t x = load64(p + i + k);
      ++t[0][x & 0xFF];
      ++t[1][(x >> 8) & 0xFF];
      ++t[2][(x >> 16) & 0xFF];
      ++t[3][(x >> 24) & 0xFF];
      ++t[4][(x >> 32) & 0xFF];
      ++t[5][(x >> 40) & 0xFF];
      ++t[6][(x >> 48) & 0xFF];
      ++t[7][x >> 56];
    }
  }
  for (; i < len; ++i) ++t[i % 8][p[i]];
  for (std::size_t b = 0; b < 256; ++b) {
    unsigned sum = 0;
    for (std::size_t k = 0; k < 8; ++k) sum += t[k][b];
    h[b] = static_cast<std::uint16_t>(sum);
  }
  h[0] = static_cast<std::uint16_t>(h[0] + zeroWords * kWord);
}

// Bit i of `printable` is set when byte i of the 64-byte word lies in
// 0x20..0x7F; bit i of `candidates` when byte i is one of ':', '_', 'Z', the
// bytes at which a match of c:\, http(s)://, HKEY_ or MZ can be recognised.
struct WordMasks {
  std::uint64_t printable = 0;
  std::uint64_t candidates = 0;
};

WordMasks masksOf(const std::uint8_t* p) {
  WordMasks m;
#ifdef BRASTOW_HAVE_SSE2
  const __m128i below = _mm_set1_epi8(0x1F);
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i under = _mm_set1_epi8('_');
  const __m128i zed = _mm_set1_epi8('Z');
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    // Signed compare: 0x80..0xFF are negative, so one compare tests 0x20..0x7F.
    const auto pm = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(v, below)));
    const __m128i c = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, colon), _mm_cmpeq_epi8(v, under)),
                                   _mm_cmpeq_epi8(v, zed));
    const auto cm = static_cast<std::uint32_t>(_mm_movemask_epi8(c));
    m.printable |= static_cast<std::uint64_t>(pm) << (16 * k);
    m.candidates |= static_cast<std::uint64_t>(cm) << (16 * k);
  }
#else
  for (std::size_t i = 0; i < kWord; ++i) {
    const std::uint8_t b = p[i];
    if (b >= 0x20 && b <= 0x7F) m.printable |= std::uint64_t{1} << i;
    if (b == ':' || b == '_' || b == 'Z') m.candidates |= std::uint64_t{1} << i;
  }
#endif
  return m;
}

// Masks of the word at `offset`; bytes past the end of the data count as 0,
// which is neither printable nor a candidate.
WordMasks masksAt(const std::uint8_t* d, std::size_t n, std::size_t offset) {
  if (offset >= n) return {};
  if (n - offset >= kWord) return masksOf(d + offset);
  std::uint8_t padded[kWord] = {};
  std::memcpy(padded, d + offset, n - offset);
  return masksOf(padded);
}

#if defined(__SIZEOF_INT128__)
using Bits128 = unsigned __int128;
#else
#error "a compiler with 128-bit integers is required"
#endif

// Bit count without relying on a POPCNT instruction being present.
inline std::uint64_t popcount64(std::uint64_t v) {
  v = v - ((v >> 1) & 0x5555555555555555u);
  v = (v & 0x3333333333333333u) + ((v >> 2) & 0x3333333333333333u);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return (v * 0x0101010101010101u) >> 56;
}

inline bool isLetter(std::uint8_t b, char lower) { return (b | 0x20) == static_cast<std::uint8_t>(lower); }

inline bool httpAt(const std::uint8_t* p) {
  return isLetter(p[0], 'h') && isLetter(p[1], 't') && isLetter(p[2], 't') && isLetter(p[3], 'p');
}

// The pattern matches that can be recognised at candidate byte `i`.
void checkCandidate(const std::uint8_t* d, std::size_t n, std::size_t i, StringCounts& out) {
  switch (d[i]) {
    case ':':
      if (i + 1 < n && d[i + 1] == '\\') {
        if (i >= 1 && isLetter(d[i - 1], 'c')) ++out.paths;
      } else if (i + 2 < n && d[i + 1] == '/' && d[i + 2] == '/') {
        // At most one of the three forms can end at this colon: they need
        // p, s/S or the second byte of the long s (BF) right before it.
        if ((i >= 4 && httpAt(d + i - 4)) ||
            (i >= 5 && isLetter(d[i - 1], 's') && httpAt(d + i - 5)) ||
            (i >= 6 && d[i - 2] == 0xC5 && d[i - 1] == 0xBF && httpAt(d + i - 6)))
          ++out.urls;
      }
      break;
    case '_':
      if (i >= 4 && d[i - 4] == 'H' && d[i - 3] == 'K' && d[i - 2] == 'E' && d[i - 1] == 'Y') ++out.registry;
      break;
    case 'Z':
      if (i >= 1 && d[i - 1] == 'M') ++out.mz;
      break;
    default:
      break;
  }
}

// The string scanner's state between words: the masks of the word about to be
// processed and what the previous word left behind.
struct StringScan {
  WordMasks next;
  std::uint64_t prevRunStarts5 = 0;  // bit i: a run of >= 5 printable bytes starts at i
  std::uint64_t prevInString = 0;    // bit i: byte i belongs to a string
  std::array<std::uint64_t, 96> charsPlus{};
  std::array<std::uint64_t, 96> charsMinus{};
};

// Scans the words of the half block [base, base + len) for strings and
// patterns. `h` holds the block's byte counts.
void scanHalfStrings(const std::uint8_t* d, std::size_t n, std::size_t base, std::size_t len,
                     const std::array<std::uint16_t, 256>& h, StringScan& st, StringCounts& out) {
  std::uint64_t inString[kWordsPerHalf];
  std::uint64_t shortRuns[kWordsPerHalf];
  std::uint64_t inStringBytes = 0;
  const std::size_t words = (len + kWord - 1) / kWord;
  for (std::size_t w = 0; w < words; ++w) {
    const std::size_t offset = base + w * kWord;
    const WordMasks cur = st.next;
    st.next = masksAt(d, n, offset + kWord);
    const std::uint64_t p = cur.printable, pn = st.next.printable;

    // q: a run of five printable bytes starts here (looking 4 bytes into the
    // next word); l: one of the 5 positions up to here starts such a run,
    // i.e. the byte belongs to a string. Both by doubling the run length.
    const Bits128 x = (Bits128{pn} << 64) | p;
    const Bits128 a = x & (x >> 1);
    const Bits128 b = a & (a >> 2);
    const auto q = static_cast<std::uint64_t>(b & (x >> 4));
    const Bits128 y = (Bits128{q} << 64) | st.prevRunStarts5;
    const Bits128 c = y | (y << 1);
    const Bits128 e = c | (c << 2);
    const auto l = static_cast<std::uint64_t>((e | (y << 4)) >> 64);
    out.strings += popcount64(l & ~((l << 1) | (st.prevInString >> 63)));
    inString[w] = l;
    shortRuns[w] = p & ~l;
    inStringBytes += popcount64(l);
    st.prevRunStarts5 = q;
    st.prevInString = l;

    for (std::uint64_t c = cur.candidates; c != 0; c &= c - 1)
      checkCandidate(d, n, offset + static_cast<std::size_t>(std::countr_zero(c)), out);
  }
  // The characters of the strings: either the string bytes themselves, or all
  // printable bytes of the block (already counted in h) minus those of runs
  // shorter than five, whichever touches fewer bytes.
  std::uint64_t printableBytes = 0;
  for (std::size_t i = 0x20; i < 0x80; ++i) printableBytes += h[i];
  if (inStringBytes <= printableBytes - inStringBytes) {
    for (std::size_t w = 0; w < words; ++w)
      for (std::uint64_t m = inString[w]; m != 0; m &= m - 1)
        ++st.charsPlus[d[base + w * kWord + static_cast<std::size_t>(std::countr_zero(m))] - 0x20u];
  } else {
    for (std::size_t i = 0; i < 96; ++i) st.charsPlus[i] += h[0x20 + i];
    for (std::size_t w = 0; w < words; ++w)
      for (std::uint64_t m = shortRuns[w]; m != 0; m &= m - 1)
        ++st.charsMinus[d[base + w * kWord + static_cast<std::size_t>(std::countr_zero(m))] - 0x20u];
  }
}

}  // namespace

ContentCounts scanContent(support::Bytes data, ContentScanOptions options) {
  ContentCounts out;
  const std::uint8_t* d = data.data();
  const std::size_t n = data.size();
  std::array<std::uint16_t, 256> h;
  std::array<std::uint32_t, 16> prevHalf{}, curHalf{};
  bool havePrevHalf = false;
  StringScan st;
  if (options.strings) st.next = masksAt(d, n, 0);

  for (std::size_t base = 0; base < n; base += kHalf) {
    const std::size_t len = std::min(kHalf, n - base);
    countHalf(d + base, len, h);
    for (std::size_t b = 0; b < 256; ++b) out.bytes[b] += h[b];

    // Each window is two consecutive whole half blocks; a trailing partial
    // half block ends no window.
    if (options.entropyWindows && len == kHalf) {
      for (std::size_t nib = 0; nib < 16; ++nib) {
        std::uint32_t sum = 0;
        for (std::size_t j = 0; j < 16; ++j) sum += h[16 * nib + j];
        curHalf[nib] = sum;
      }
      if (havePrevHalf) {
        std::array<std::uint32_t, 16> window;
        for (std::size_t nib = 0; nib < 16; ++nib) window[nib] = prevHalf[nib] + curHalf[nib];
        addToEntropyRow(out.entropy, windowEntropyBin(window), window);
      }
      prevHalf = curHalf;
      havePrevHalf = true;
    }
    if (options.strings) scanHalfStrings(d, n, base, len, h, st, out.strings);
  }

  if (options.entropyWindows && n > 0 && n < kEntropyWindow) addShortInputBlock(out.entropy, out.bytes, n);
  if (options.strings) {
    // Every string byte is printable and counted once, so the characters sum
    // to the total string length.
    for (std::size_t i = 0; i < 96; ++i) {
      out.strings.chars[i] = st.charsPlus[i] - st.charsMinus[i];
      out.strings.totalLength += out.strings.chars[i];
    }
  }
  return out;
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
