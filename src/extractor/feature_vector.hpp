#pragma once
// The fixed 2381-value vector sent to the scanning service. The position of
// every number is part of the contract with the service, so the nine groups,
// their sizes and their order never change.

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace brastow::extractor {

inline constexpr std::size_t kFeatureCount = 2381;

struct FeatureVector {
  std::array<double, 256> ByteHistogram{};         // positions 0..255
  std::array<double, 256> ByteEntropyHistogram{};  // 256..511
  std::array<double, 104> StringExtractor{};       // 512..615
  std::array<double, 10> GeneralFileInfo{};        // 616..625
  std::array<double, 62> HeaderFileInfo{};         // 626..687
  std::array<double, 255> SectionInfo{};           // 688..942
  std::array<double, 1280> ImportsInfo{};          // 943..2222
  std::array<double, 128> ExportsInfo{};           // 2223..2350
  std::array<double, 30> DataDirectories{};        // 2351..2380

  // The nine groups flattened in order into a new list of exactly 2381 values.
  std::vector<double> ToSlice() const;
};

// One input element of HashPairs.
struct NameValue {
  std::string Name;
  double Value = 0;
};

}  // namespace brastow::extractor
