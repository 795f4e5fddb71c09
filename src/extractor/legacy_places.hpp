#pragma once
// The values ELF and Mach-O place alike in the PE-shaped vector: the summary
// places of the general and header groups, and the 25-place block of each of
// the first ten sections. Each format works out the values from its own
// headers; where they go is written here once.

#include <cstddef>

#include "extractor/feature_layout.hpp"
#include "extractor/feature_vector.hpp"

namespace brastow::extractor {

struct LegacySummary {
  double fileSize = 0;
  double sectionSizeSum = 0;
  double sectionCount = 0;
  double fileEntropy = 0;
  double machine = 0;   // e_machine, cputype
  double fileType = 0;  // e_type, filetype
  bool is64 = false;
};

inline void writeLegacySummary(FeatureVector& fv, const LegacySummary& v) {
  namespace general = layout::legacy::general;
  namespace header = layout::legacy::header;
  fv.GeneralFileInfo[general::kFileSize] = v.fileSize;
  fv.GeneralFileInfo[general::kSectionSizeSum] = v.sectionSizeSum;
  fv.GeneralFileInfo[general::kSectionCount] = v.sectionCount;
  fv.GeneralFileInfo[general::kFileEntropy] = v.fileEntropy;
  fv.HeaderFileInfo[header::kMachine] = v.machine;
  fv.HeaderFileInfo[header::kSectionCount] = v.sectionCount;
  fv.HeaderFileInfo[header::kFileType] = v.fileType;
  fv.HeaderFileInfo[header::kWordSize] = v.is64 ? 64 : 32;
}

struct LegacySectionBlock {
  double nameHash = 0;
  double size = 0;
  double address = 0;
  double offset = 0;
  double flags = 0;
  double entropy = 0;  // 0 when the content cannot be read
};

// Block `block` (below layout::legacy::section::kBlocks) of SectionInfo.
inline void writeLegacySectionBlock(FeatureVector& fv, std::size_t block, const LegacySectionBlock& v) {
  namespace section = layout::legacy::section;
  const auto at = [&](std::size_t field) -> double& { return fv.SectionInfo[section::place(block, field)]; };
  at(section::kNameHash) = v.nameHash;
  at(section::kSize) = v.size;
  at(section::kAddress) = v.address;
  at(section::kSizeAgain) = v.size;
  at(section::kOffset) = v.offset;
  at(section::kFlags) = v.flags;
  at(section::kEntropy) = v.entropy;
}

}  // namespace brastow::extractor
