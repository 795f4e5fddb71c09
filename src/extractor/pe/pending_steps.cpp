// Placeholder bodies for the section, import, export and data-directory steps
// until they land: every value is 0. Delete this file when they do.
#include "extractor/pe/pe_features.hpp"

namespace brastow::extractor::pe {
std::array<double, 255> extractSectionInfo(const PEFile&) { return {}; }
std::vector<std::string_view> SectionCharacteristicsStrings(std::uint32_t) { return {}; }
bool containsString(const std::vector<std::string_view>& slice, std::string_view val) {
  for (auto s : slice)
    if (s == val) return true;
  return false;
}
std::array<double, 1280> extractImportsInfo(const PEFile&) { return {}; }
std::array<double, 128> extractExportsInfo(support::Bytes, const PEFile&) { return {}; }
std::array<double, 30> extractDataDirectories(const PEFile&) { return {}; }
}  // namespace brastow::extractor::pe
