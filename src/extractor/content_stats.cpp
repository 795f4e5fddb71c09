#include "extractor/content_stats.hpp"

#include "extractor/byte_stats.hpp"
#include "extractor/string_stats.hpp"
#include "support/sha256.hpp"

namespace brastow::extractor {

std::string fillContentGroups(support::Bytes data, FeatureVector& fv, double& fileEntropy) {
  fv.ByteHistogram = ByteHistogramExtract(data);
  fv.ByteEntropyHistogram = ByteEntropyHistogramExtract(data);
  fv.StringExtractor = ExtractStrings(data, 5);
  fileEntropy = FileEntropy(data);
  return support::Sha256Hex(data);
}

}  // namespace brastow::extractor
