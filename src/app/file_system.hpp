#pragma once
// The file-system facilities of the scan and the settings, one implementation
// per platform (file_system_posix.cpp, file_system_windows.cpp): metadata
// without following links, a directory's names, bounded whole-file reading,
// owner-only writing, and the platform's path rules.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/byte_reader.hpp"
#include "support/error.hpp"

namespace brastow::app {

// Metadata of one entry as read without following a link.
struct FileInfo {
  enum class Kind { Regular, Directory, Symlink, Other };
  Kind kind = Kind::Other;
  std::int64_t size = 0;
  bool isDir() const { return kind == Kind::Directory; }
};

// Metadata of `path` itself; a link is described, not followed.
support::Result<FileInfo> statNoFollow(const std::string& path);

// All names in a directory ("." and ".." left out), in no particular order.
support::Result<std::vector<std::string>> readDirNames(const std::string& path);

// A file's whole content in one buffer, allocated once from the size of what
// was opened.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(std::unique_ptr<std::uint8_t[]> data, std::size_t size)
      : data_(std::move(data)), size_(size) {}
  support::Bytes bytes() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

struct ReadOutcome {
  enum class Kind { Ok, TooLarge, Failed };
  Kind kind = Kind::Failed;
  FileBytes content;    // when Ok
  support::Error error; // when Failed: the platform's text ("open x: permission denied")
};

// Reads the whole file at `path`, following links. Only a regular file is
// read ("not a regular file" otherwise, found without blocking on a FIFO or a
// device); a file holding more than `limit` bytes, at opening or while it is
// read, is TooLarge, and no more than limit + 1 bytes are ever read.
ReadOutcome readWholeFile(const std::string& path, std::uint64_t limit);

struct WriteOutcome {
  // Refused: `path` is a link, a directory, a FIFO or a device, or the
  // owner-only protection could not be set; nothing was written or changed.
  enum class Kind { Ok, Refused, Failed };
  Kind kind = Kind::Failed;
  support::Error error;  // when not Ok
};

// Called after the temporary file is written and flushed, before it is
// renamed into place; returning false stops there, as a crash at that moment
// would, and leaves the temporary file behind.
using BeforeRename = std::function<bool(const std::string& tempPath)>;

// Writes `data` to a new owner-only file in the folder of `path`, created
// exclusively, flushes it to disk and renames it over `path`: a crash leaves
// the old file or the new one, never part of either. What is at `path` is
// examined without being opened or followed, so a planted link is neither
// followed nor replaced and a FIFO cannot block the write.
WriteOutcome replaceOwnerOnly(const std::string& path, std::string_view data, const BeforeRename& beforeRename = {});

// replaceOwnerOnly with its refusals as failures.
inline support::Result<void> writeOwnerOnly(const std::string& path, std::string_view data) {
  WriteOutcome w = replaceOwnerOnly(path, data);
  if (w.kind != WriteOutcome::Kind::Ok) return w.error;
  return {};
}

// `dir` joined with `name` by one separator, the result cleaned.
std::string joinPath(std::string_view dir, std::string_view name);

// The last element of `path`: trailing separators are dropped first (and on
// Windows a leading volume name); "." for an empty path, one separator for a
// path of separators only.
std::string lastElement(std::string_view path);

// The shortest lexically equal form of `path` whose separators are all `sep`
// and whose first `volumeLen` bytes are a volume name kept as it is: no
// doubled separators, no "." elements, ".." elements resolved where an
// element precedes them, "." for an empty result. Platform-independent; the
// platform files call it with their own separator.
std::string cleanPathWith(std::string_view path, std::size_t volumeLen, char sep);

}  // namespace brastow::app
