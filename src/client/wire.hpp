#pragma once
// The two JSON bodies of the exchange with the scanning service.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brastow::client {

struct ScanRequest {
  std::string SHA256;                           // "sha256", always
  std::string FileName;                         // "file_name", only when not empty
  std::int64_t FileSize = 0;                    // "file_size", only when not 0
  std::optional<std::vector<double>> Features;  // "features", null when absent
};

struct ScanResponse {
  std::string SHA256;         // "sha256"
  std::string Verdict;        // "verdict"
  double Confidence = 0;      // "confidence"
  double RansomwareScore = 0; // "ransomware_score"
  double ScanTimeMs = 0;      // "scan_time_ms"
  double Threshold = 0;       // "threshold"
  std::string ModelVersion;   // "model_version"
};

}  // namespace brastow::client
