/*
 * Computes only the string group, scanning with entropy windows turned off; minLen is ignored.
 */
#include "extractor/string_stats.hpp"

#include "extractor/content_stats.hpp"
#include "extractor/string_counts.hpp"

namespace brastow::extractor {

std::array<double, 104> ExtractStrings(support::Bytes data, int /*minLen*/) {
  ContentScanOptions options;
  options.entropyWindows = false;
  return stringFeaturesFromCounts(scanContent(data, options).strings);
}

}  // namespace brastow::extractor
