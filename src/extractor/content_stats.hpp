#pragma once
// The part of extraction that depends only on the file's bytes, common to the
// three formats: the SHA-256 digest and the byte, byte-entropy and string groups.

#include <string>

#include "extractor/feature_vector.hpp"
#include "support/byte_reader.hpp"

namespace brastow::extractor {

// Fills ByteHistogram, ByteEntropyHistogram and StringExtractor of `fv` from
// `data`, stores the whole-file entropy (FileEntropy) in `fileEntropy`, and
// returns the SHA-256 digest of `data` as 64 lower-case hexadecimal digits.
std::string fillContentGroups(support::Bytes data, FeatureVector& fv, double& fileEntropy);

}  // namespace brastow::extractor
