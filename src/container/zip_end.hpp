#pragma once
// A zip found by its end record, as the archive reader's seeking zip reader
// finds one: a zip behind a prefix (junk, a document, a program's stub)
// begins with no local header, and a self-extracting program is an
// executable with a zip appended. Either is handed to the reader when, and
// whenever, that reader would take it for a zip.

#include <cstdint>

#include "support/byte_reader.hpp"

namespace brastow::container {

// The reader looks for the end record in the last 16 KiB of a file.
inline constexpr std::size_t kZipTailBytes = 16 * 1024;

// Whether `tail`, the last min(16 KiB, size) bytes of a file, which begin at
// offset `tailOffset` of it, holds an end record the reader would accept:
// the last "PK\5\6" after the first byte of the tail, on disk 0, with all of
// its entries on that disk and its central directory before it; or any such
// signature with a Zip64 locator before it.
bool zipEndRecord(support::Bytes tail, std::uint64_t tailOffset);

}  // namespace brastow::container
