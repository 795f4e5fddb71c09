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
namespace general {
inline constexpr std::size_t kFileSize = 0;
inline constexpr std::size_t kImageSize = 1;           // SizeOfImage
inline constexpr std::size_t kHasDebug = 2;            // data directory present: debug
inline constexpr std::size_t kExports = 3;             // NumberOfFunctions of the export directory
inline constexpr std::size_t kImports = 4;             // lookup entries that import by name
inline constexpr std::size_t kHasRelocations = 5;      // base relocations
inline constexpr std::size_t kHasResources = 6;
inline constexpr std::size_t kHasSignature = 7;        // certificate table
inline constexpr std::size_t kHasTLS = 8;
inline constexpr std::size_t kSymbols = 9;             // NumberOfSymbols
inline constexpr std::size_t kCount = 10;
}  // namespace general
namespace header {
inline constexpr std::size_t kTimestamp = 0;
// Hashed lists, kHashBins signed bins each.
inline constexpr std::size_t kHashBins = 10;
inline constexpr std::size_t kMachine = 1;
inline constexpr std::size_t kCharacteristics = 11;
inline constexpr std::size_t kSubsystem = 21;
inline constexpr std::size_t kDllCharacteristics = 31;
inline constexpr std::size_t kMagic = 41;
inline constexpr std::size_t kMajorImageVersion = 51;
inline constexpr std::size_t kMinorImageVersion = 52;
inline constexpr std::size_t kMajorLinkerVersion = 53;
inline constexpr std::size_t kMinorLinkerVersion = 54;
inline constexpr std::size_t kMajorOperatingSystemVersion = 55;
inline constexpr std::size_t kMinorOperatingSystemVersion = 56;
inline constexpr std::size_t kMajorSubsystemVersion = 57;
inline constexpr std::size_t kMinorSubsystemVersion = 58;
inline constexpr std::size_t kSizeOfCode = 59;
inline constexpr std::size_t kSizeOfHeaders = 60;
inline constexpr std::size_t kSizeOfHeapCommit = 61;
inline constexpr std::size_t kCount = 62;
}  // namespace header
namespace sections {
inline constexpr std::size_t kCount = 0;               // sections in the table
inline constexpr std::size_t kZeroSize = 1;            // SizeOfRawData 0
inline constexpr std::size_t kEmptyName = 2;
inline constexpr std::size_t kReadExecute = 3;         // both MEM_READ and MEM_EXECUTE
inline constexpr std::size_t kWrite = 4;               // MEM_WRITE
// (name, value) pairs hashed into kPairBins signed bins.
inline constexpr std::size_t kPairBins = 50;
inline constexpr std::size_t kSizes = 5;               // SizeOfRawData
inline constexpr std::size_t kEntropies = 55;
inline constexpr std::size_t kVirtualSizes = 105;
// The entry section: one text per character of its name, and its
// characteristics' names.
inline constexpr std::size_t kEntryNameBins = 50;
inline constexpr std::size_t kEntryName = 155;
inline constexpr std::size_t kEntryCharacteristicsBins = 50;
inline constexpr std::size_t kEntryCharacteristics = 205;
inline constexpr std::size_t kGroupSize = 255;
}  // namespace sections
namespace imports {
inline constexpr std::size_t kLibraries = 0;           // lower-cased library names
inline constexpr std::size_t kLibraryBins = 256;
inline constexpr std::size_t kFunctions = 256;         // "library:function"
inline constexpr std::size_t kFunctionBins = 1024;
}  // namespace imports
namespace exports {
inline constexpr std::size_t kNames = 0;
inline constexpr std::size_t kNameBins = 128;
}  // namespace exports
// Size then address of each data directory but the reserved last one.
namespace directories {
inline constexpr std::size_t kEntries = 15;
inline constexpr std::size_t size(std::size_t entry) { return 2 * entry; }
inline constexpr std::size_t address(std::size_t entry) { return 2 * entry + 1; }
}  // namespace directories

static_assert(general::kCount == std::tuple_size_v<decltype(FeatureVector::GeneralFileInfo)>);
static_assert(header::kCount == std::tuple_size_v<decltype(FeatureVector::HeaderFileInfo)>);
static_assert(header::kMagic + header::kHashBins == header::kMajorImageVersion);
static_assert(sections::kGroupSize == std::tuple_size_v<decltype(FeatureVector::SectionInfo)>);
static_assert(sections::kEntryCharacteristics + sections::kEntryCharacteristicsBins == sections::kGroupSize);
static_assert(imports::kFunctions + imports::kFunctionBins ==
              std::tuple_size_v<decltype(FeatureVector::ImportsInfo)>);
static_assert(exports::kNameBins == std::tuple_size_v<decltype(FeatureVector::ExportsInfo)>);
static_assert(directories::size(directories::kEntries) ==
              std::tuple_size_v<decltype(FeatureVector::DataDirectories)>);
}  // namespace pe

}  // namespace brastow::extractor::layout
