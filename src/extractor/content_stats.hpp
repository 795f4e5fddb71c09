#pragma once
// The part of extraction that depends only on the file's bytes, common to the
// three formats: the SHA-256 digest and the byte, byte-entropy and string groups.
//
// All of it comes from one pass over the file (scanContent): byte values are
// counted per 1024-byte half block, the half blocks give the nibble counts of
// every overlapping 2048-byte window (each window is the sum of two halves),
// their sum gives the byte counts of the whole file (histogram and entropy),
// and the string scanner works on the same half block while it is in cache.
// Nothing is allocated in proportion to the input.
//
// The scanner yields whole counts; byte_counts.hpp and string_counts.hpp turn
// them into values. The stand-alone operations (ByteHistogramExtract,
// localEntropy, ExtractStrings, ...) sit above this scanner, in byte_stats.hpp
// and string_stats.hpp.

#include <string>

#include "extractor/byte_counts.hpp"
#include "extractor/feature_vector.hpp"
#include "extractor/string_counts.hpp"
#include "support/byte_reader.hpp"

namespace brastow::extractor {

struct ContentScanOptions {
  bool entropyWindows = true;  // fill ContentCounts::entropy
  bool strings = true;         // fill ContentCounts::strings
  // Use the scanner that runs on every processor even where a faster one is
  // available (the two give identical counts; tests compare them).
  bool portableKernel = false;
};

struct ContentCounts {
  ByteCounts bytes{};      // occurrences of each byte value in the whole input
  EntropyTable entropy{};  // the byte-entropy table (an input under one window is one block)
  StringCounts strings;
};

ContentCounts scanContent(support::Bytes data, ContentScanOptions options = {});

// Occurrences of each byte value (the first step of the histogram and of the
// entropy).
ByteCounts countBytes(support::Bytes data);

enum class DigestThread {
  Same,     // everything on the calling thread
  Separate  // SHA-256 on a second thread while the statistics run here
};

// Fills ByteHistogram, ByteEntropyHistogram and StringExtractor of `fv` from
// `data`, stores the whole-file entropy (FileEntropy) in `fileEntropy`, and
// returns the SHA-256 digest of `data` as 64 lower-case hexadecimal digits.
// Large inputs are digested on a second thread; the results do not depend on
// the thread count.
std::string fillContentGroups(support::Bytes data, FeatureVector& fv, double& fileEntropy);
std::string fillContentGroups(support::Bytes data, FeatureVector& fv, double& fileEntropy,
                              DigestThread digest);

}  // namespace brastow::extractor
