#pragma once
// The unsigned djb2 bins of the ELF and Mach-O mappings. simpleHash runs over
// Unicode code points, not bytes (a byte that does not start a well-formed
// UTF-8 sequence counts as U+FFFD), so it differs from byte-wise djb2 for any
// text that is not ASCII.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brastow::extractor {

std::uint32_t simpleHash(std::string_view s);

// Adds 1 to bin simpleHash(s) mod bins.size().
void legacyHashInto(std::string_view s, std::span<double> bins);

std::vector<double> HashImportsLegacy(const std::vector<std::string>& imports, std::size_t size);
std::vector<double> HashExportsLegacy(const std::vector<std::string>& exports, std::size_t size);

}  // namespace brastow::extractor
