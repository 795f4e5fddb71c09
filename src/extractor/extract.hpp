#pragma once
// The three extractors. Each takes the complete content of one file and
// returns a new PEResult: FileSize and SHA256 always; on a rejection by the
// format's reader, Error ("PE parse error: ...", "ELF parse error: ...",
// "Mach-O parse error: ...") and no Features; otherwise the FeatureVector.
// None of them throws or keeps state between calls.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "extractor/feature_vector.hpp"
#include "support/byte_reader.hpp"
#include "support/error.hpp"

namespace brastow::extractor {

struct PEResult {
  std::string SHA256;                        // 64 lower-case hexadecimal digits
  std::unique_ptr<FeatureVector> Features;   // absent when Error is set
  std::int64_t FileSize = 0;
  std::optional<support::Error> Error;       // absent on success
};

PEResult ExtractPE(support::Bytes data);     // data begins with "MZ", >= 4 bytes
PEResult ExtractELF(support::Bytes data);    // data begins with 7F 'E' 'L' 'F'
PEResult ExtractMachO(support::Bytes data);  // data begins FE ED FA, CE FA ED or CF FA ED

// The same with the digest of `data` already under way (content_stats.hpp),
// started by a caller that had the bytes before it could extract them: the
// extraction takes its digest from the task instead of hashing the bytes
// itself. Precondition: the task digests exactly `data`.
class DigestTask;
PEResult ExtractPE(support::Bytes data, DigestTask& digest);
PEResult ExtractELF(support::Bytes data, DigestTask& digest);
PEResult ExtractMachO(support::Bytes data, DigestTask& digest);

}  // namespace brastow::extractor
