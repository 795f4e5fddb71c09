#pragma once
// Named places of the 2381-value vector. The scanning service's model reads
// each number by its place, so every place a driver writes, the stand-in
// service reads or a test checks is spelt here once. Group-relative places are
// indices into the group's array in FeatureVector; the k...Start values are
// positions in the flattened vector (ToSlice order).

#include <cstddef>
#include <tuple>

#include "extractor/feature_vector.hpp"

namespace brastow::extractor::layout {

// Where each group begins in the flattened vector.
inline constexpr std::size_t kByteHistogramStart = 0;
inline constexpr std::size_t kByteEntropyHistogramStart = 256;
inline constexpr std::size_t kStringsStart = 512;
inline constexpr std::size_t kGeneralStart = 616;
inline constexpr std::size_t kHeaderStart = 626;
inline constexpr std::size_t kSectionsStart = 688;
inline constexpr std::size_t kImportsStart = 943;
inline constexpr std::size_t kExportsStart = 2223;
inline constexpr std::size_t kDataDirectoriesStart = 2351;
static_assert(kDataDirectoriesStart + std::tuple_size_v<decltype(FeatureVector::DataDirectories)> == kFeatureCount);

// StringExtractor, the same for every format.
namespace strings {
inline constexpr std::size_t kCount = 0;               // printable runs of 5 or more
inline constexpr std::size_t kAverageLength = 1;
inline constexpr std::size_t kPrintables = 2;          // characters inside those runs
inline constexpr std::size_t kCharHistogram = 3;       // 96 places, 0x20 + i
inline constexpr std::size_t kCharHistogramSize = 96;
inline constexpr std::size_t kEntropy = 99;
inline constexpr std::size_t kPaths = 100;
inline constexpr std::size_t kUrls = 101;
inline constexpr std::size_t kRegistry = 102;
inline constexpr std::size_t kMZ = 103;
}  // namespace strings

// ELF and Mach-O: the places the two share in the PE-shaped vector. Every
// other place of their vectors stays 0.
namespace legacy {
namespace general {
inline constexpr std::size_t kFileSize = 0;
inline constexpr std::size_t kSectionSizeSum = 1;
inline constexpr std::size_t kSectionCount = 2;
inline constexpr std::size_t kFileEntropy = 4;
}  // namespace general
namespace header {
inline constexpr std::size_t kMachine = 0;             // e_machine, cputype
inline constexpr std::size_t kSectionCount = 1;
inline constexpr std::size_t kFileType = 3;            // e_type, filetype
inline constexpr std::size_t kWordSize = 4;            // 32 or 64
inline constexpr std::size_t kEntry = 10;              // ELF only: e_entry
}  // namespace header
// SectionInfo holds a block of 25 places for each of the first ten sections.
namespace section {
inline constexpr std::size_t kBlocks = 10;
inline constexpr std::size_t kBlockSize = 25;
inline constexpr std::size_t kNameHash = 0;
inline constexpr std::size_t kSize = 1;
inline constexpr std::size_t kAddress = 2;
inline constexpr std::size_t kSizeAgain = 3;           // the size once more: the model was trained so
inline constexpr std::size_t kOffset = 4;
inline constexpr std::size_t kFlags = 5;
inline constexpr std::size_t kEntropy = 6;
inline constexpr std::size_t place(std::size_t block, std::size_t field) { return kBlockSize * block + field; }
}  // namespace section
}  // namespace legacy

// PE: the places of its own groups.
namespace pe {
}  // namespace pe

}  // namespace brastow::extractor::layout
