#pragma once
// The bounds of the import and export steps, and the export-name walk that
// extractExportsInfo hashes. A hostile file can describe far more text than
// it holds; these limits keep a scan of it to the cost of its size.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "extractor/pe/pe_reader.hpp"

namespace brastow::extractor::pe {

// A function text is cut to this many bytes, and no name is read further.
inline constexpr std::size_t kMaxFunctionName = 10000;

// The function texts a file can contribute are bounded only by its section
// data: overlapping lookup tables and megabyte library names can make one
// 100 MiB file describe terabytes of "library:function" text. The import
// features stop at the first text that would pass one of these bounds, and
// the walk ends there: later texts and libraries are left out. No real
// executable comes near any of them, so they only ever cut short the
// features of files built to stall the scan.
inline constexpr std::uint64_t kMaxImportTextBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kMaxImportTexts = 10'000'000;
// The distinct lower-cased library names are the one thing the import step
// keeps; real executables import a few hundred libraries at most, and the
// cap keeps a table of millions of one-function libraries from turning into
// hundreds of megabytes of set.
inline constexpr std::size_t kMaxLibraries = 65536;

// A walk of a hostile import table can revisit the same lookup entries once
// per descriptor (a million descriptors into one long table). A section of
// the largest file the scan passes (100 MiB) holds at most 26,214,400
// four-byte entries, so a walk that reads each entry once stays far below
// this; beyond it the walk ends.
inline constexpr std::uint64_t kMaxLookupEntriesRead = std::uint64_t{64} << 20;

// The exported names in table order, as views into `data`: at most
// kMaxExportNames of them (a larger count gives none), each cut at
// kMaxExportNameBytes.
inline constexpr std::uint32_t kMaxExportNames = 10000;
inline constexpr std::uint32_t kMaxExportNameBytes = 256;
std::vector<std::string_view> parseExportNames(support::Bytes data, const File& peFile);

}  // namespace brastow::extractor::pe
