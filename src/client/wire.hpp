#pragma once
// The two JSON bodies of the exchange with the scanning service.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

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

// The compact request body: members in the order above, features by the
// shortest round-trip rule; fails only for a NaN or infinite feature.
support::Result<std::string> marshalScanRequest(const ScanRequest& req);

// The longest text member of an answer that is kept: a verdict or a model
// version longer than this is no answer the agent can show or store.
inline constexpr std::size_t kMaxAnswerText = 1024;

// Reads a 200 answer. Members match fields by support::matchMemberName
// (exact name, or else without regard to letter case) under
// support::MemberPrecedence::LastMember: a later member matching a field
// overrides an earlier one either way. Absent or null members
// leave the field empty or 0; a member of the wrong type, a text member
// longer than kMaxAnswerText, or a body that is not JSON, fails the whole
// answer.
support::Result<ScanResponse> unmarshalScanResponse(std::string_view body);

}  // namespace brastow::client
