#pragma once
// The verdict of the development scanning service: a handful of readable
// rules over the feature vector, so tests and the demo get benign, ransomware
// and malware answers for files built to show them. It detects nothing.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace brastow::scanservice {

inline constexpr std::string_view kModelVersion = "dev-stand-in-1 (heuristic, not a detector)";
inline constexpr double kThreshold = 0.5;

struct Evidence {
  double entropy = 0;       // bits per byte, from the byte histogram
  double mzCount = 0;       // "MZ" occurrences in the whole file
  int cryptoImports = 0;    // names of the encryption list found in the import bins
  int walkImports = 0;      // names of the file-enumeration list found there
};

struct Verdict {
  std::string verdict;  // "benign", "ransomware" or "malware"
  double confidence = 0;
  double ransomwareScore = 0;
  Evidence evidence;
};

Evidence gatherEvidence(std::span<const double> features);
Verdict judge(std::span<const double> features);

struct ScanQuery {
  std::string sha256;
  std::string fileName;
  std::vector<double> features;
};

// The request body as the agent writes it: "sha256" of 64 lower-case hex
// digits and "features" of exactly 2381 finite numbers; the optional
// "file_name" and "file_size" are checked for type only.
support::Result<ScanQuery> parseScanQuery(std::string_view body);

// The seven members of the answer, compact.
std::string answerJson(const ScanQuery& q, const Verdict& v, double scanTimeMs);

}  // namespace brastow::scanservice
