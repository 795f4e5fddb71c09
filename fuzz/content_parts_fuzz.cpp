// libFuzzer target: the content scanner split into parts counts exactly what
// one pass counts, and the scanner for the widest instruction set exactly
// what the portable one counts. The first byte picks the number of parts, so
// part boundaries fall everywhere the search takes them; inputs need a few
// kilobytes to have more than one part (the seeds are real files).
#include <cstdint>

#include "extractor/content_stats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const brastow::support::Bytes input(data, size);
  brastow::extractor::ContentScanOptions options;
  const brastow::extractor::ContentCounts whole = brastow::extractor::scanContent(input, options);
  options.parts = 2u + data[0] % 15u;
  if (brastow::extractor::scanContent(input, options) != whole) __builtin_trap();
  options.portableKernel = true;
  if (brastow::extractor::scanContent(input, options) != whole) __builtin_trap();
  return 0;
}
