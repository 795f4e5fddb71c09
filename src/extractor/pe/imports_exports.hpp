#pragma once
// The pieces of the import and export steps that are worth reaching from
// tests and benchmarks: the import-table walk, the name reader, the
// lower-casing of library names and the incremental hash used for
// "library:function" texts.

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

// The bytes from `offset` up to the first zero byte, the end of `data`, or
// `maxLen` bytes, whichever comes first. `offset` must lie inside `data`.
std::string_view getString(support::Bytes data, std::size_t offset,
                           std::size_t maxLen = std::numeric_limits<std::size_t>::max());

// Receives the import table's function texts as the walk finds them.
class ImportSink {
 public:
  virtual ~ImportSink() = default;
  // One function text of the library whose non-empty name starts at
  // `libraryOffset` in `section` (the holding section's raw data). Returning
  // false ends the walk.
  virtual bool function(support::Bytes section, std::size_t libraryOffset,
                        std::string_view text) = 0;
};

// Walks the import directory over the raw data of the one section that holds
// it and hands every function text (by-name texts cut to kMaxFunctionName,
// "ordinal<n>" texts) to `sink`, in table order.
void parseImports(const PEFile& peFile, ImportSink& sink);

// The exported names in table order, as views into `data`.
std::vector<std::string_view> parseExportNames(support::Bytes data, const PEFile& peFile);

// Lower-cases the name that starts at `name` and ends at its first zero byte
// (or the end of `name`) into `out`: ASCII letters map to a to z, other
// characters by their simple Unicode lower-case mapping, and each byte that
// is not part of a valid UTF-8 sequence becomes U+FFFD. Returns false, with
// `out` incomplete, as soon as the result would exceed `limit` bytes.
bool lowercaseName(std::string_view name, std::size_t limit, std::string& out);

// MurmurHash3 (x86, 32-bit) over text fed in pieces: the same value as
// murmurhash3X86_32 of the pieces joined, seed 0. A copy of the state after
// a common prefix continues with different suffixes.
class Murmur3Stream {
 public:
  void update(std::string_view s);
  std::int32_t finish() const;
  std::uint64_t length() const { return length_; }

 private:
  std::uint32_t h1_ = 0;
  std::uint32_t tail_ = 0;  // pending bytes, the first in the lowest bits
  unsigned tailLen_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace brastow::extractor::pe
