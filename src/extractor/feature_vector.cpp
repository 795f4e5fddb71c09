/*
 * Flattens the nine feature groups into one list in the fixed order the scanning service expects,
 * and checks when compiling that their sizes add up to kFeatureCount.
 */
#include "extractor/feature_vector.hpp"

namespace brastow::extractor {

std::vector<double> FeatureVector::ToSlice() const {
  std::vector<double> out;
  out.reserve(kFeatureCount);
  auto append = [&out](const auto& group) { out.insert(out.end(), group.begin(), group.end()); };
  append(ByteHistogram);
  append(ByteEntropyHistogram);
  append(StringExtractor);
  append(GeneralFileInfo);
  append(HeaderFileInfo);
  append(SectionInfo);
  append(ImportsInfo);
  append(ExportsInfo);
  append(DataDirectories);
  return out;
}

static_assert(256 + 256 + 104 + 10 + 62 + 255 + 1280 + 128 + 30 == kFeatureCount);

}  // namespace brastow::extractor
