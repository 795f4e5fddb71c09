#pragma once
// The file-system facilities of the scan and the settings, one implementation
// per platform (file_system_posix.cpp, file_system_windows.cpp): metadata
// without following links, a directory's names, bounded whole-file reading,
// owner-only writing, and the platform's path rules.

#include <cstddef>
#include <cstdint>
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
  // The native path of the entry described (see nativePath): what opens
  // exactly this entry, whatever its name. Empty when the metadata did not
  // come from statNoFollow; the entry is then opened by its display path.
  std::string native;
  bool isDir() const { return kind == Kind::Directory; }
};

// Metadata of `path` itself; a link is described, not followed. `path` is a
// display path or a native one; `native` of the result is its native path.
support::Result<FileInfo> statNoFollow(const std::string& path);

// All names in a directory ("." and ".." left out), in no particular order.
support::Result<std::vector<std::string>> readDirNames(const std::string& path);

// The path by which the operating system opens exactly the file a path or a
// directory listing names. On POSIX it is the path's own bytes. On Windows it
// is absolute and begins with \\?\ (\\?\UNC\ for a share), so that no
// element loses a trailing dot or space and no length limit applies; it is
// held as WTF-8, UTF-8 extended to the lone surrogates NTFS names may hold,
// so that every wide name survives. A native path is never shown: rows show
// display paths, and an error text names a native path without its prefix
// and with a lone surrogate as U+FFFD. statNoFollow, readDirNames and
// readWholeFile take a native path as well as a display one.
std::string nativePath(const std::string& path);

// One directory entry's name, as shown (UTF-8; on Windows a lone surrogate
// becomes U+FFFD) and as a native path element.
struct DirEntryName {
  std::string name;
  std::string native;
};

// The entries of the directory at native path `dir`, "." and ".." left out,
// in no particular order.
support::Result<std::vector<DirEntryName>> readDirEntries(const std::string& dir);

// Native path `dir` and a native element below it: one separator between
// them, nothing cleaned or reinterpreted.
std::string joinNative(std::string_view dir, std::string_view element);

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

// Creates or truncates `path`, readable and writable by its owner only, and
// writes `data` to it.
support::Result<void> writeOwnerOnly(const std::string& path, std::string_view data);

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
