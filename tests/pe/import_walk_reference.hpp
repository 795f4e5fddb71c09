#pragma once
// The imported-symbol count walked the plain way, one lookup table after the
// other. Quadratic on hostile tables; tests and the fuzz target compare the
// product's count with it on small files.

#include <cstdint>

#include "extractor/pe/pe_reader.hpp"

namespace brastow::test {

inline std::uint64_t referenceImportCount(const extractor::pe::File& f) {
  const auto& oh = f.optionalHeader();
  if (!oh || oh->numberOfRvaAndSizes < 2) return 0;
  const std::uint32_t rva = oh->dataDirectories[1].virtualAddress;
  for (const auto& s : f.sections()) {
    if (s.pointerToRawData == 0 || s.virtualAddress > rva || rva - s.virtualAddress >= s.virtualSize) continue;
    auto raw = f.content(s);
    if (!raw) return 0;
    const auto d = raw->input;
    const std::size_t w = oh->is64() ? 8 : 4;
    std::uint64_t count = 0;
    for (std::uint64_t off = rva - s.virtualAddress; off + 20 <= d.size(); off += 20) {
      const auto lookup = *support::load<std::uint32_t>(d, off);
      if (lookup == 0) break;
      for (std::uint64_t p = std::uint32_t(lookup - s.virtualAddress); p + w <= d.size(); p += w) {
        const std::uint64_t e = w == 8 ? *support::load<std::uint64_t>(d, p) : *support::load<std::uint32_t>(d, p);
        if (e == 0) break;
        if ((e >> (8 * w - 1)) == 0) ++count;
      }
    }
    return count;
  }
  return 0;
}

}  // namespace brastow::test
