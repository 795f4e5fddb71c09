#pragma once
// The 104 string values: printable runs of at least five bytes in 0x20..0x7F,
// and counts of the c:\, http(s)://, HKEY_ and MZ patterns anywhere in the file.

#include <array>

#include "support/byte_reader.hpp"

namespace brastow::extractor {

std::array<double, 104> ExtractStrings(support::Bytes data, int minLen);

}  // namespace brastow::extractor
