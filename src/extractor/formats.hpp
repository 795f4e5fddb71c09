#pragma once
// The kinds of content the scan recognises, in one table: for each, how its
// leading bytes are recognised and what reads it. Executables go to their
// extractor; containers (archives, compressed files, disk images) are opened
// by the unpacking child (src/container) and their members examined in turn.
// The name of a file never counts, only its bytes.

#include <cstddef>
#include <span>

#include "extractor/extract.hpp"
#include "support/byte_reader.hpp"

namespace brastow::extractor {

enum class ContentKind { Executable, Container };

struct ContentFormat {
  const char* name;  // "PE", "zip", "ISO 9660", ...
  ContentKind kind;
  // Whether `head`, the first bytes of a content (as many as it has, up to
  // kProbeBytes), begins this format.
  bool (*matches)(support::Bytes head);
  // The extractor of an executable; nullptr for a container.
  PEResult (*extract)(support::Bytes data);
  // The same with the content's digest already under way (extract.hpp).
  PEResult (*extractWithDigest)(support::Bytes data, DigestTask& digest);
};

// Enough leading bytes for every test of the table: an ISO 9660 image is
// known by "CD001" at offset 0x8001, after its 32 KiB system area.
inline constexpr std::size_t kProbeBytes = 0x8001 + 5;

// The table, in the order its entries are tried: the executables first, so a
// self-extracting archive (an executable with an archive appended) is an
// executable.
std::span<const ContentFormat> contentFormats();

// The first entry of the table that `head` matches, or nullptr.
const ContentFormat* recogniseContent(support::Bytes head);

}  // namespace brastow::extractor
