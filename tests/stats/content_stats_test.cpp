#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "extractor/byte_stats.hpp"
#include "extractor/content_stats.hpp"
#include "extractor/string_stats.hpp"
#include "support/sha256.hpp"

namespace brastow::extractor {
namespace {

// An executable-like mix: text runs with patterns, zero pages and random
// code-like bytes, long enough to be digested on a second thread.
std::vector<std::uint8_t> mixedContent(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> b;
  b.reserve(n);
  const std::string text = "MZ kernel32.dll http://x.invalid C:\\Windows HKEY_CURRENT_USER ";
  while (b.size() < n) {
    const std::size_t len = std::min<std::size_t>(n - b.size(), 1 + rng() % 5000);
    switch (rng() % 3) {
      case 0:
        for (std::size_t i = 0; i < len; ++i) b.push_back(static_cast<std::uint8_t>(text[i % text.size()]));
        break;
      case 1:
        b.insert(b.end(), len, 0);
        break;
      default:
        for (std::size_t i = 0; i < len; ++i) b.push_back(static_cast<std::uint8_t>(rng()));
    }
  }
  return b;
}

bool sameBits(const FeatureVector& a, const FeatureVector& b) {
  return std::memcmp(a.ByteHistogram.data(), b.ByteHistogram.data(), sizeof a.ByteHistogram) == 0 &&
         std::memcmp(a.ByteEntropyHistogram.data(), b.ByteEntropyHistogram.data(), sizeof a.ByteEntropyHistogram) == 0 &&
         std::memcmp(a.StringExtractor.data(), b.StringExtractor.data(), sizeof a.StringExtractor) == 0;
}

// The fused pass on one or two threads equals the separate operations.
TEST(FillContentGroups, SameResultOnOneAndTwoThreadsAsSeparateOperations) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3000}, std::size_t{3 << 20}}) {
    SCOPED_TRACE(n);
    const auto data = mixedContent(n, n);
    FeatureVector separate;
    separate.ByteHistogram = ByteHistogramExtract(data);
    separate.ByteEntropyHistogram = ByteEntropyHistogramExtract(data);
    separate.StringExtractor = ExtractStrings(data, 5);
    const double entropy = FileEntropy(data);
    const std::string sha = support::Sha256Hex(data);

    for (auto mode : {DigestThread::Same, DigestThread::Separate}) {
      FeatureVector fv;
      fv.GeneralFileInfo[0] = 7;  // other groups are left alone
      double fileEntropy = -1;
      EXPECT_EQ(fillContentGroups(data, fv, fileEntropy, mode), sha);
      EXPECT_TRUE(sameBits(fv, separate));
      EXPECT_EQ(std::memcmp(&fileEntropy, &entropy, sizeof entropy), 0);
      EXPECT_EQ(fv.GeneralFileInfo[0], 7);
    }
    for (unsigned threads : {1u, 4u}) {
      setContentScanThreads(threads);
      FeatureVector fv;
      double fileEntropy = -1;
      EXPECT_EQ(fillContentGroups(data, fv, fileEntropy), sha);
      EXPECT_TRUE(sameBits(fv, separate));
      EXPECT_EQ(std::memcmp(&fileEntropy, &entropy, sizeof entropy), 0);
    }
    setContentScanThreads(1);
  }
}

// The scanner built for the widest instruction set the processor offers and
// the one for every processor count exactly the same.
TEST(ScanContent, ProcessorSpecificAndPortableScannersAgree) {
  std::mt19937_64 rng(7);
  for (std::size_t n :
       {std::size_t{5}, std::size_t{63}, std::size_t{64}, std::size_t{1025}, std::size_t{70001}, std::size_t{600000}}) {
    std::vector<std::uint8_t> text(n);
    for (auto& b : text) b = static_cast<std::uint8_t>(rng() % 8 == 0 ? rng() : 0x20 + rng() % 96);
    // One byte value throughout: in the largest input each of the eight
    // 16-bit counters of that value would wrap if never moved to the totals.
    const std::vector<std::uint8_t> same(n, 0xE8);
    for (const auto& data : {mixedContent(n, n + 1), text, same}) {
      ContentScanOptions portable;
      portable.portableKernel = true;
      EXPECT_TRUE(scanContent(data) == scanContent(data, portable)) << n;
      // Byte counts alone take their own loop, with no blocks to stop at.
      EXPECT_EQ(countBytes(data), scanContent(data).bytes) << n;
    }
  }
}

// Half blocks whose ends each cut through something the scanner must carry
// across: a pattern, a run of printable bytes of 4, 5 or 6 bytes, or a run
// longer than a half block.
std::vector<std::uint8_t> boundaryContent(std::size_t halves) {
  static const char* const across[] = {"http://", "https://", "c:\\", "HKEY_", "MZ", "abcd", "abcde", "abcdef"};
  std::vector<std::uint8_t> b(halves * kEntropyStep + 100, 0);
  for (std::size_t k = 1; k <= halves; ++k) {
    const std::size_t at = k * kEntropyStep;
    if (k % 10 == 9) {
      for (std::size_t i = at - 1500; i < std::min(b.size(), at + 700); ++i) b[i] = static_cast<std::uint8_t>('A' + i % 26);
      continue;
    }
    const std::string s = across[k % 8];
    const std::size_t start = at - 1 - k % (s.size() - 1);  // at least one byte on each side
    for (std::size_t i = 0; i < s.size() && start + i < b.size(); ++i) b[start + i] = static_cast<std::uint8_t>(s[i]);
  }
  for (std::size_t i = 0; i < b.size(); i += 97) b[i] = static_cast<std::uint8_t>(i);  // some other bytes
  return b;
}

// A scan split into parts, each on its own thread, counts exactly what one
// scan counts, whichever kernel runs and wherever the parts end.
TEST(ScanContent, PartsAddUpToTheWholeScan) {
  std::mt19937_64 rng(11);
  std::vector<std::uint8_t> text(200 * kEntropyStep + 333);
  for (auto& b : text) b = static_cast<std::uint8_t>(rng() % 6 == 0 ? rng() : 0x20 + rng() % 96);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
  };
  const Case cases[] = {{"boundaries", boundaryContent(40)},
                        {"mixed", mixedContent(300000, 5)},
                        {"text", text},
                        {"two windows", mixedContent(2 * kEntropyWindow, 9)},
                        {"under one window", mixedContent(kEntropyWindow - 1, 3)}};
  for (const Case& c : cases) {
    for (bool portableKernel : {false, true}) {
      ContentScanOptions options;
      options.portableKernel = portableKernel;
      const ContentCounts whole = scanContent(c.data, options);
      for (unsigned parts : {2u, 3u, 7u, 1000u}) {
        options.parts = parts;
        EXPECT_TRUE(scanContent(c.data, options) == whole) << c.name << ", parts " << parts;
        ContentScanOptions bytesOnly = options;
        bytesOnly.entropyWindows = bytesOnly.strings = false;
        EXPECT_EQ(scanContent(c.data, bytesOnly).bytes, whole.bytes) << c.name << ", parts " << parts;
      }
    }
  }
}

// Counts taken through the chunk counts of a scan are those of the bytes
// themselves, wherever a part starts and ends and whether it lies in the
// scanned input at all; the statistics are the same with chunks kept.
TEST(ChunkCounts, PartsCountAsTheirBytes) {
  constexpr std::size_t K = ChunkCounts::kChunk;
  const std::vector<std::uint8_t> mixed = mixedContent(20 * K + 777, 21);
  const std::vector<std::uint8_t> same(9 * K + 5, 0xE8);
  const std::vector<std::uint8_t> elsewhere = mixedContent(3 * K, 22);
  const struct {
    const char* name;
    std::size_t begin, end;  // within the input; end 0 stands for its end
  } spans[] = {
      {"whole input", 0, 0},
      {"whole chunks", 2 * K, 7 * K},
      {"ragged ends across chunks", K - 1, 5 * K + 1},
      {"one whole chunk and a byte each side", 3 * K - 1, 4 * K + 1},
      {"inside one chunk", K + 10, 2 * K - 10},
      {"up to the partial last chunk", 4 * K + 3, 0},
      {"empty", 5 * K, 5 * K},
  };
  for (unsigned threads : {1u, 4u}) {
    setContentScanThreads(threads);
    for (const auto* data : {&mixed, &same}) {
      FeatureVector withChunks, without;
      double entropyWith = -1, entropyWithout = -2;
      ChunkCounts chunks;
      fillContentStatistics(*data, withChunks, entropyWith, chunks);
      fillContentStatistics(*data, without, entropyWithout);
      EXPECT_TRUE(sameBits(withChunks, without));
      EXPECT_EQ(entropyWith, entropyWithout);
      const support::Bytes all(*data);
      for (const auto& sp : spans) {
        const std::size_t end = sp.end == 0 ? all.size() : sp.end;
        const support::Bytes part = all.subspan(sp.begin, end - sp.begin);
        EXPECT_EQ(chunks.count(part), countBytes(part)) << sp.name << ", threads " << threads;
        const double e = chunks.entropy(part), direct = localEntropy(part);
        EXPECT_EQ(std::memcmp(&e, &direct, sizeof e), 0) << sp.name;
      }
      EXPECT_EQ(chunks.count(elsewhere), countBytes(elsewhere));  // not within the scanned input
      EXPECT_EQ(ChunkCounts().count(all), countBytes(all));        // no scan at all
    }
  }
  setContentScanThreads(1);
}

TEST(FillContentGroups, KnownDigestAndStrings) {
  const std::string s = "MZ\x90 http://a C:\\b HKEY_x";
  const support::Bytes data(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  FeatureVector fv;
  double fileEntropy = 0;
  const std::string sha = fillContentGroups(data, fv, fileEntropy, DigestThread::Separate);
  EXPECT_EQ(sha.size(), 64u);
  EXPECT_EQ(sha, support::Sha256Hex(data));
  EXPECT_EQ(fv.StringExtractor[0], 1);
  EXPECT_EQ((std::array<double, 4>{fv.StringExtractor[100], fv.StringExtractor[101], fv.StringExtractor[102],
                                   fv.StringExtractor[103]}),
            (std::array<double, 4>{1, 1, 1, 1}));
  EXPECT_GT(fileEntropy, 0);

  FeatureVector empty;
  EXPECT_EQ(fillContentGroups({}, empty, fileEntropy, DigestThread::Separate),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(fileEntropy, 0);
}

}  // namespace
}  // namespace brastow::extractor
