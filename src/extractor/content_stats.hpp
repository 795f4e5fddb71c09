#pragma once
// The part of extraction that depends only on the file's bytes, common to the
// three formats: the SHA-256 digest and the byte, byte-entropy and string groups.
//
// All of it comes from one pass over the file (scanContent): byte values are
// counted per 1024-byte half block, the half blocks give the nibble counts of
// every overlapping 2048-byte window (each window is the sum of two halves),
// their sum gives the byte counts of the whole file (histogram and entropy),
// and the string scanner works on the same half block while it is in cache.
// The scan itself allocates nothing in proportion to the input; an
// extraction keeps the byte counts of every 32 KiB chunk (ChunkCounts, 1/64
// of the input) for the entropy of the file's sections. A large input can be
// split into consecutive runs of half blocks scanned at once on several
// threads: each run starts from the state the scanner would have reached
// there (the half block before it, the two words before it), so the counts
// add up.
//
// The scanner yields whole counts; byte_counts.hpp and string_counts.hpp turn
// them into values. The stand-alone operations (ByteHistogramExtract,
// localEntropy, ExtractStrings, ...) sit above this scanner, in byte_stats.hpp
// and string_stats.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "extractor/byte_counts.hpp"
#include "extractor/feature_vector.hpp"
#include "extractor/string_counts.hpp"
#include "extractor/work_pool.hpp"
#include "support/byte_reader.hpp"

namespace brastow::extractor {

struct ContentScanOptions {
  bool entropyWindows = true;  // fill ContentCounts::entropy
  bool strings = true;         // fill ContentCounts::strings
  // Use the scanner that runs on every processor even where a faster one is
  // available (the two give identical counts; tests compare them).
  bool portableKernel = false;
  // Split the input into up to this many consecutive parts of whole half
  // blocks, scanned at once on the calling thread and the extraction's pool
  // (work_pool.hpp) and added up; the counts do not depend on it. An input
  // under one entropy window is always one part.
  unsigned parts = 1;
};

struct ContentCounts {
  ByteCounts bytes{};      // occurrences of each byte value in the whole input
  EntropyTable entropy{};  // the byte-entropy table (an input under one window is one block)
  StringCounts strings;

  bool operator==(const ContentCounts&) const = default;
};

ContentCounts scanContent(support::Bytes data, ContentScanOptions options = {});

// The byte counts of one chunk of ChunkCounts::kChunk bytes (which fit 16 bits).
using ChunkHistogram = std::array<std::uint16_t, 256>;

// Occurrences of each byte value (the first step of the histogram and of the
// entropy).
ByteCounts countBytes(support::Bytes data);

// How many threads the statistics of one large input may use, the calling
// thread included and the digest's thread not: 1 (the default) keeps them on
// the calling thread. A tool that extracts fewer files at once than there are
// cores gives the rest to this. Inputs (and sections, for their entropy) are
// split only into parts of 128 KiB or more, as handing out less does not pay.
void setContentScanThreads(unsigned threads);
unsigned contentScanThreads();

enum class DigestThread {
  Same,     // everything on the calling thread
  Separate  // SHA-256 on a pool thread while the statistics run here
};

// Inputs from 128 KiB on are digested on a second thread.
DigestThread defaultDigestThread(std::size_t size);

// The SHA-256 digest of `data`, started when the task is made and, on a
// thread of the extraction's pool, running while the caller does the rest of
// the extraction. Destroying the task waits for it.
class DigestTask {
 public:
  explicit DigestTask(support::Bytes data);  // as defaultDigestThread says
  DigestTask(support::Bytes data, DigestThread mode);
  DigestTask(const DigestTask&) = delete;
  DigestTask& operator=(const DigestTask&) = delete;
  // 64 lower-case hexadecimal digits; waits for the thread if there is one.
  std::string get();
  // The bytes being digested.
  support::Bytes data() const { return data_; }

 private:
  support::Bytes data_;
  std::string sha_;
  bool digested_ = false;
  WorkBatch batch_;  // last, so that it is waited for before the rest goes
};

// The byte counts of every 32 KiB chunk of an input, kept from its statistics
// scan: the counts of a large section of the file then come from the chunks it
// holds whole, with only its two ends counted again, instead of a second pass
// over all of its bytes. The counts are the same either way.
class ChunkCounts {
 public:
  static constexpr std::size_t kChunk = 32 * 1024;

  ChunkCounts() = default;  // of no input: every count is taken afresh
  // The byte counts of `part`, which need not lie within the scanned input.
  ByteCounts count(support::Bytes part) const;
  // localEntropy(part), from count(part).
  double entropy(support::Bytes part) const;

 private:
  friend void fillContentStatistics(support::Bytes, FeatureVector&, double&, ChunkCounts&);
  support::Bytes data_;
  std::vector<ChunkHistogram> chunks_;  // chunk i: bytes [i * kChunk, (i + 1) * kChunk) of data_
};

// Fills ByteHistogram, ByteEntropyHistogram and StringExtractor of `fv` from
// `data` and stores the whole-file entropy (FileEntropy) in `fileEntropy`;
// the second form keeps the chunk counts of `data` in `chunks` as well.
void fillContentStatistics(support::Bytes data, FeatureVector& fv, double& fileEntropy);
void fillContentStatistics(support::Bytes data, FeatureVector& fv, double& fileEntropy, ChunkCounts& chunks);

// Fills ByteHistogram, ByteEntropyHistogram and StringExtractor of `fv` from
// `data`, stores the whole-file entropy (FileEntropy) in `fileEntropy`, and
// returns the SHA-256 digest of `data` as 64 lower-case hexadecimal digits.
// Inputs from 128 KiB on are digested on a second thread and their statistics split as
// contentScanThreads() allows; the results do not depend on the thread count.
std::string fillContentGroups(support::Bytes data, FeatureVector& fv, double& fileEntropy);
std::string fillContentGroups(support::Bytes data, FeatureVector& fv, double& fileEntropy,
                              DigestThread digest);

}  // namespace brastow::extractor
