#pragma once
// A read-only mapping of an opened file's content, one implementation per
// platform (file_map_posix.cpp, file_map_windows.cpp). Mapping a large file
// costs neither a copy nor the zeroing of fresh memory: the pages are the
// ones the system already caches.
//
// A mapped file can change under its reader. On Linux a page past a
// truncated end raises SIGBUS when touched; a process-wide handler, installed
// with the first mapping, puts zero-filled pages over the rest of a mapping
// it finds the fault in and marks that mapping changed, so the reader goes on
// to the end and the caller turns the mark into an error. A fault anywhere
// else goes to the handler installed before. Windows never maps: map()
// answers nullptr and the file is read. There a page that cannot be read in
// (a lost network drive, a bad sector) raises an in-page error in whichever
// thread touches it, no handler can put other pages over part of a view, and
// the compilers used here offer no structured exception handling to catch the
// error around the extraction; a read reports the same failure as an error.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "support/byte_reader.hpp"

namespace brastow::scan {

// What says an opened file was written to: its size, its modification time
// and its change time, which a write, a truncation or a change of its times
// each move (the change time cannot be set back by anyone). The file is
// judged by its content only when the stamp taken as it was opened and the
// one taken once the content is read agree.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file open as `handle`; nullopt when it cannot be had.
std::optional<FileStamp> stampOf(std::intptr_t handle);

class FileMapping {
 public:
  // The whole content of the file open as `handle` (a file descriptor or a
  // Windows HANDLE), as large as the file is now, when that lies between
  // `minSize` (at least 1) and `limit` bytes and the file does not grow while
  // it is mapped; nullptr otherwise, or when the platform cannot map it, and
  // the caller then reads the file as before. `opened` is the file's stamp
  // when it was opened; the mapping keeps a handle of its own to compare it
  // with, so the caller's may be closed afterwards. `path` names the file in
  // the error text.
  static std::unique_ptr<FileMapping> map(std::intptr_t handle, const FileStamp& opened, std::uint64_t minSize,
                                          std::uint64_t limit, const std::string& path);
  ~FileMapping();
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  support::Bytes bytes() const { return {data_, size_}; }
  // The file was written to since it was opened: its stamp moved, or part of
  // the content could not be read from it since it was mapped (it was
  // truncated; those bytes read as zeros). Asked once the content is read:
  // until then a rewrite in place shows through the mapping, so whatever was
  // worked out from the bytes may mix two contents, or pair the features of
  // one with the digest of another.
  bool changed() const;
  const std::string& path() const { return path_; }

 private:
  FileMapping(const std::uint8_t* data, std::size_t size, std::size_t span, int slot, std::intptr_t handle,
              const FileStamp& opened, std::string path)
      : data_(data), size_(size), span_(span), slot_(slot), handle_(handle), opened_(opened), path_(std::move(path)) {}

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t span_;      // bytes of address space the mapping holds
  int slot_;              // its entry among the active mappings the fault handler knows
  std::intptr_t handle_;  // the mapping's own handle of the file, for its stamp
  FileStamp opened_;
  std::string path_;
};

// Files smaller than this are read: for them a read costs less than setting
// up and tearing down a mapping.
constexpr std::size_t kMapFrom = std::size_t{1} << 20;

}  // namespace brastow::scan
