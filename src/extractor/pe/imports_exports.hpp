#pragma once
// The export-name walk that extractExportsInfo hashes. The bounds of the
// import and export steps are in extractor/limits.hpp.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "extractor/limits.hpp"
#include "extractor/pe/pe_reader.hpp"

namespace brastow::extractor::pe {

// The exported names in table order, as views into `data`: at most
// kMaxExportNames of them (a larger count gives none), each cut at
// kMaxExportNameBytes.
std::vector<std::string_view> parseExportNames(support::Bytes data, const File& peFile);

}  // namespace brastow::extractor::pe
