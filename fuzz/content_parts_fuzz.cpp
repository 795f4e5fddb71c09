// libFuzzer target: the content scanner split into parts counts exactly what
// one pass counts, and the scanner for the widest instruction set exactly
// what the portable one counts. The first byte picks the number of parts, so
// part boundaries fall everywhere the search takes them; inputs need a few
// kilobytes to have more than one part (the seeds are real files). The
// chunk counts kept from the statistics count a part of the input, chosen by
// the next bytes, exactly as its bytes count.
#include <cstdint>
#include <cstring>

#include "extractor/content_stats.hpp"

namespace {

std::size_t pick(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const brastow::support::Bytes input(data, size);
  brastow::extractor::ContentScanOptions options;
  const brastow::extractor::ContentCounts whole = brastow::extractor::scanContent(input, options);
  options.parts = 2u + data[0] % 15u;
  if (brastow::extractor::scanContent(input, options) != whole) __builtin_trap();
  options.portableKernel = true;
  if (brastow::extractor::scanContent(input, options) != whole) __builtin_trap();

  static brastow::extractor::FeatureVector fv;
  double entropy = 0;
  brastow::extractor::ChunkCounts chunks;
  brastow::extractor::setContentScanThreads(1u + data[0] % 4u);
  brastow::extractor::fillContentStatistics(input, fv, entropy, chunks);
  brastow::extractor::setContentScanThreads(1);
  std::size_t begin = 0, end = size;
  if (size >= 9) {
    begin = pick(data + 1) % (size + 1);
    end = begin + pick(data + 5) % (size - begin + 1);
  }
  const brastow::support::Bytes part = input.subspan(begin, end - begin);
  if (chunks.count(part) != brastow::extractor::countBytes(part)) __builtin_trap();
  return 0;
}
