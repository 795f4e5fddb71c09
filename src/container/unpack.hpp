#pragma once
// The reading of one top-level file's containers with libarchive, as the
// unpacking child (brastow-unpack) runs it: every entry listed, every member
// decompressed in memory (nothing is ever written to disk), executables sent
// whole as framing.hpp records, containers inside containers opened in turn
// from memory, and everything within UnpackLimits. A problem (damage, a
// limit, encryption) becomes a record; the summary is always the last one.
// It runs in the scanning process only under the fuzzer.

#include <optional>
#include <string>
#include <string_view>

#include "container/framing.hpp"
#include "container/limits.hpp"
#include "support/byte_reader.hpp"

namespace brastow::container {

// Where the records go. False: the reader has gone away; the reading stops.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual bool write(std::string_view bytes) = 0;
};

struct UnpackOptions {
  UnpackLimits limits;
  // The top-level file's base name: a file that is only compressed (one
  // gzip stream, say) holds no member names, so its one member is named
  // after the file, less its compression suffix.
  std::string name;
  std::optional<std::string> password;
};

// Reads the archive from an open descriptor (seekable where the file is:
// zip and 7z read their directories at the end).
void unpackDescriptor(int fd, const UnpackOptions& options, RecordSink& sink);
// Reads the archive held in `data`.
void unpackMemory(support::Bytes data, const UnpackOptions& options, RecordSink& sink);

// `name` less the compression suffix of a file that is only compressed
// ("app.exe.gz" gives "app.exe", "x.tgz" gives "x.tar"); `name` itself
// when it has none.
std::string uncompressedName(std::string_view name);

}  // namespace brastow::container
