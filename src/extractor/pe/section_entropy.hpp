#pragma once
// The entropy of every section's raw data, in time linear in the file's size.
//
// Section headers may all describe the same megabytes of the file, or
// overlapping runs of them (65535 sections, each starting one byte later);
// counting every section's bytes afresh would then cost sections × file
// size. When the sections together cover more bytes than a small multiple of
// the file, their byte counts come from prefix histograms taken every few
// kilobytes, so each section costs at most one block of counting. The values
// are the same either way.

#include <cstdint>
#include <vector>

#include "extractor/content_stats.hpp"
#include "extractor/pe/pe_reader.hpp"

namespace brastow::extractor::pe {

class SectionEntropies {
 public:
  // Sections counted directly go through `chunks`, the file's chunk counts.
  explicit SectionEntropies(const File& peFile, const ChunkCounts& chunks = {});
  // Entropy of section i: localEntropy of its raw data, 0 when the data
  // cannot be read or is empty. Precondition: i < the file's section count.
  double of(std::size_t i) const {
    BRASTOW_EXPECTS(i < entropy_.size());
    return entropy_[i];
  }

 private:
  std::vector<double> entropy_;
};

}  // namespace brastow::extractor::pe
