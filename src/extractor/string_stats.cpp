// Placeholder body until the statistics land; every value is 0.
#include "extractor/string_stats.hpp"

namespace brastow::extractor {
std::array<double, 104> ExtractStrings(support::Bytes, int) { return {}; }
}  // namespace brastow::extractor
