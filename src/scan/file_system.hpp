#pragma once
// The file-system facilities of the scan and the settings, one implementation
// per platform (file_system_posix.cpp; on Windows file_system_windows.cpp,
// native_names_windows.cpp and owner_only_write_windows.cpp): metadata
// without following links, a directory's names, bounded file reading into a
// reused buffer, owner-only writing, the check that a file is the user's own,
// and the platform's path rules. The reading loops themselves are portable
// (file_read.cpp).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scan/file_map.hpp"
#include "support/byte_reader.hpp"
#include "support/error.hpp"

namespace brastow::scan {

class FolderHandle;

// Metadata of one entry as read without following a link.
struct FileInfo {
  enum class Kind { Regular, Directory, Symlink, Other };
  Kind kind = Kind::Other;
  std::int64_t size = 0;
  // The file system the entry lies on (0 where the platform tells none
  // apart): a directory on another one than its parent's is a mount point.
  std::uint64_t device = 0;
  // The last write, in nanoseconds since the Unix epoch.
  std::int64_t modifiedNs = 0;
  // The last change of the entry's content or of its entry in its folder,
  // in nanoseconds since the Unix epoch: on POSIX the inode's change time,
  // which a write, a rename into place and a change of mode all move; on
  // Windows the later of the creation and last-write times, as a copied
  // file keeps its source's write time but gets a new creation time. The
  // watcher tells a file that arrived from one that was there before by it.
  std::int64_t changedNs = 0;
  // The native path of the entry described (see nativePath): what opens
  // exactly this entry, whatever its name. Empty when the metadata did not
  // come from statNoFollow; the entry is then opened by its display path.
  std::string native;
  // Set by the walk on a directory it did not enter: why ("kernel file
  // system (proc)"). Empty everywhere else.
  std::string notEntered;
  // What tells this entry from every other one on `device` while it exists
  // (POSIX: the inode number; Windows: the file index), 0 where it was not
  // read. What is opened for this entry must be this very file.
  std::uint64_t fileId = 0;
  // Set by the watcher: a folder it holds open, and the entry's native path
  // below it, by which the entry is opened one folder at a time, none of them
  // a link, rather than by `native`.
  std::shared_ptr<const FolderHandle> folder;
  std::string inFolder;
  // The entry belongs to the account running this program (POSIX: its owner
  // is the effective user; Windows: its owner is the user of this process's
  // token). On Windows only statBeneath reads it, when asked to, as the
  // watch alone orders by it; elsewhere there it stays true.
  bool own = true;
  bool isDir() const { return kind == Kind::Directory; }
};

// A folder held open, so that what lies below it is reached from the folder
// itself and not again by its name, which another account may have pointed
// elsewhere since (a folder swapped for a link to a decoy).
class FolderHandle {
 public:
  // Opens the folder at native path `native`; a link there is not followed.
  static support::Result<std::shared_ptr<const FolderHandle>> open(const std::string& native);
  ~FolderHandle();
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  const std::string& native() const { return native_; }
  std::intptr_t handle() const { return handle_; }

 private:
  FolderHandle(std::intptr_t handle, std::string native) : handle_(handle), native_(std::move(native)) {}
  std::intptr_t handle_;
  std::string native_;
};

// Metadata of the entry at native path `rel` below `folder`, as statNoFollow
// gives it, reached one folder at a time without following a link on the
// way (each step relative to the one before, from the held folder);
// a link on the way fails ("too many levels of symbolic links" or "not a
// directory"). `native` of the result is the full path. `own` is read when
// `withOwner` is set (POSIX reads it with the rest anyway; Windows asks for
// it in one more call, so only for what the watch is about to hand out).
support::Result<FileInfo> statBeneath(const FolderHandle& folder, const std::string& rel, bool withOwner = false);

// Where a link leads, and whether it may be followed. A link is followed only
// when the account running this program owns it, or when the folder holding
// it belongs to the link's owner and no other account can write that folder
// (POSIX: no write bit for group or others; Windows: no entry of its access
// list lets another account than the owner, SYSTEM or Administrators write
// it). So a link planted by another account in a shared folder is never read
// through. Every link met on the way is held to that rule, each folder of
// the target's path included (POSIX; on Windows the system follows the rest
// of the way once the named link passes).
struct LinkTarget {
  enum class Kind { Followed, Foreign, Failed };
  Kind kind = Kind::Failed;
  // Followed: the metadata of what the link leads to; its `native` is a path
  // to it through no link.
  FileInfo info;
  // Foreign: whose the refused link is ("mallory, uid 1001"; on Windows its
  // owner's name and SID), and, when it is not the link named but one on its
  // way, that link's path.
  std::string owner;
  std::string via;
  // Failed: as an open through the link would fail ("open <link>: no such
  // file or directory").
  support::Error error;
};
LinkTarget followLink(const std::string& native);

// Metadata of `path` itself; a link is described, not followed. `path` is a
// display path or a native one; `native` of the result is its native path.
// The times are filled here (readDirEntries tells none).
support::Result<FileInfo> statNoFollow(const std::string& path);

// All names in a directory ("." and ".." left out), in no particular order.
// A failure reads "list <path>: <reason>".
support::Result<std::vector<std::string>> readDirNames(const std::string& path);

// When the directory at native path `dir` is the root of a kernel file
// system, one whose entries the kernel makes up as they are read (process
// tables, device and driver controls, firmware variables) rather than files
// someone stored: its type as the system names it ("proc", "sysfs"). None
// for any other directory, and when it cannot be told; asking never mounts
// an automount point. The walk enters no such directory below its root.
std::optional<std::string> kernelFileSystem(const std::string& dir);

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
// in no particular order. A failure reads "list <dir>: <reason>".
support::Result<std::vector<DirEntryName>> readDirEntries(const std::string& dir);

// Native path `dir` and a native element below it: one separator between
// them, nothing cleaned or reinterpreted.
std::string joinNative(std::string_view dir, std::string_view element);

// Memory that file contents are read into, kept from one file to the next:
// a scan or a run of brastow-features reads every file into the same buffer,
// so a large file pays for first-touch page faults once, not each time. The
// address range for `capacity` bytes is reserved at the first use and never
// moves; only the bytes written become resident (on Linux the range past the
// first 2 MiB is advised for transparent huge pages). `shrink` gives back what
// lies beyond `retain` bytes, `release` (and the destructor) all of it.
class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t capacity, std::size_t retain = kRetain);
  ~ReadBuffer();
  ReadBuffer(ReadBuffer&& other) noexcept;
  ReadBuffer& operator=(ReadBuffer&& other) noexcept;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  // What a buffer keeps between files by default.
  static constexpr std::size_t kRetain = std::size_t{32} << 20;

  // The first `n` bytes (n <= capacity) ready to be written, what they held
  // kept; nullptr when the memory cannot be had.
  std::uint8_t* prepare(std::size_t n);
  // The first `n` bytes are the content now; in sanitizer builds the rest is
  // marked unreadable, so a read past the content is caught as it would be
  // in an exact-size allocation.
  void setContent(std::size_t n);
  void shrink();
  void release();
  std::size_t capacity() const { return capacity_; }

 private:
  // The platform's part: reserving, committing and giving back memory.
  bool reserve();
  bool commit(std::size_t n);
  void decommit(std::size_t from);
  void unreserve();

  std::uint8_t* base_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t retain_ = 0;
  std::size_t reserved_ = 0;  // bytes of address space held (capacity rounded up)
  std::size_t touched_ = 0;   // bytes prepared since the last shrink: the resident part
};

// A file's whole content: owned (an exact-size allocation, the ReadBuffer it
// was read into, or a mapping of the file) or borrowed from a ReadBuffer that
// outlives it.
class FileBytes {
 public:
  FileBytes() = default;
  explicit FileBytes(std::unique_ptr<FileMapping> mapping)
      : mapping_(std::move(mapping)), data_(mapping_->bytes().data()), size_(mapping_->bytes().size()) {}
  FileBytes(std::unique_ptr<std::uint8_t[]> data, std::size_t size)
      : owned_(std::move(data)), data_(owned_.get()), size_(size) {}
  FileBytes(ReadBuffer buffer, support::Bytes content)
      : buffer_(std::make_unique<ReadBuffer>(std::move(buffer))), data_(content.data()), size_(content.size()) {}
  static FileBytes borrowed(support::Bytes content) {
    FileBytes b;
    b.data_ = content.data();
    b.size_ = content.size();
    return b;
  }
  // Content borrowed from `buffer` owns it from now on.
  void own(ReadBuffer buffer) { buffer_ = std::make_unique<ReadBuffer>(std::move(buffer)); }
  // The file was written to while it was read into this content: the bytes
  // may be part old, part new. `path` names it in the error.
  void markChanged(std::string path) { changedPath_ = std::move(path); }
  support::Bytes bytes() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  // The memory goes with this object rather than with a ReadBuffer.
  bool owned() const { return owned_ || buffer_ || mapping_; }
  // The file was written to or truncated between its opening and the end of
  // the reading (for a mapped file: the end of whatever reads the content),
  // so what was found in the bytes is not the file's. Asked once whoever reads
  // the content is done with it.
  std::optional<support::Error> changedWhileRead() const {
    const std::string* path = nullptr;
    if (mapping_ && mapping_->changed()) path = &mapping_->path();
    else if (changedPath_) path = &*changedPath_;
    if (path == nullptr) return std::nullopt;
    return support::Error("read " + *path + ": the file changed while it was read");
  }

 private:
  std::unique_ptr<FileMapping> mapping_;
  std::unique_ptr<std::uint8_t[]> owned_;
  std::unique_ptr<ReadBuffer> buffer_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::optional<std::string> changedPath_;
};

struct ReadOutcome {
  enum class Kind { Ok, TooLarge, Failed };
  Kind kind = Kind::Failed;
  FileBytes content;    // when Ok
  bool whole = false;   // when Ok: the content is all the file held, not only its first bytes
  // When Ok, not whole and asked for: the file's last bytes (readFile's
  // tailBytes of them at most) and the offset they begin at.
  std::vector<std::uint8_t> tail;
  std::uint64_t tailOffset = 0;
  std::uint64_t openedSize = 0;  // when Ok: the size of the file as it was opened
  support::Error error; // when Failed: the platform's text ("open x: permission denied")
  // When Failed: another file, a link or a folder is where the entry was
  // found (see OpenedFile::openEntry).
  bool replaced = false;
};

// Whether a file is the user's own: one that no other account could have
// planted or could change behind the user's back. Settings and the verdict
// cache are only ever taken from such a file, since a file written by another
// account could send the API key to a port that account listens on, or give
// its own answers for the service's.
struct Ownership {
  // Own: a regular file owned by the user running this program (on Windows
  // also by the group Windows makes the owner of what this process creates,
  // Administrators when it is elevated) that no other account may write
  // (POSIX: no write bit for group or others; Windows: no entry of the DACL
  // lets an account other than the user, SYSTEM or Administrators write it).
  // Foreign: something else at the path: why, in `why`. Failed: it could not
  // be opened or examined; `why` has the platform's text.
  enum class Kind { Own, Missing, Foreign, Failed };
  Kind kind = Kind::Failed;
  std::string why;  // Foreign ("it is owned by another account (uid 1001)") and Failed
};

// The ownership of an opened file: `handle` is a POSIX descriptor or a Windows
// HANDLE (opened with READ_CONTROL); `path` only names it in texts. Never
// Missing.
Ownership ownershipOf(std::intptr_t handle, const std::string& path);

// A regular file opened for reading, following links.
class OpenedFile {
 public:
  OpenedFile() = default;
  ~OpenedFile();
  OpenedFile(OpenedFile&& other) noexcept;
  OpenedFile& operator=(OpenedFile&& other) noexcept;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;

  // Opens `path`. Only a regular file is opened ("not a regular file"
  // otherwise, found without blocking on a FIFO or a device and before any
  // byte is read); one holding more than `limit` bytes is TooLarge.
  static ReadOutcome::Kind open(const std::string& path, std::uint64_t limit, OpenedFile& out,
                                support::Error& error);
  // Opens the entry `entry` describes, as `open` does but never following a
  // link: a regular file is opened by `path` (or below `entry.folder`, one
  // folder at a time) and must be the very file found (same device and file
  // ID); a link, a folder or another file in its place now is Failed with
  // `replaced` set and an error that says so. An entry that was no regular
  // file when found is "not a regular file" and is not opened at all.
  static ReadOutcome::Kind openEntry(const std::string& path, const FileInfo& entry, std::uint64_t limit,
                                     OpenedFile& out, support::Error& error, bool& replaced);
  // Opens `path` for reading without following a link there (a link is
  // Foreign) and without blocking on a FIFO, and checks on the opened file
  // that it is the user's own; only when it is (Own) is `out` that file, so
  // what is read is exactly what was checked.
  static Ownership openOwn(const std::string& path, OpenedFile& out);
  // The size of what was opened.
  std::uint64_t size() const { return size_; }
  // One read of at most `n` bytes at the current position: the count, 0 at
  // the end of the file.
  support::Result<std::size_t> read(std::uint8_t* dst, std::size_t n);
  // Its stamp now (see FileStamp), or nullopt.
  std::optional<FileStamp> stamp() const { return stampOf(handle_); }
  // One read of at most `n` bytes at `offset`.
  support::Result<std::size_t> readAt(std::uint64_t offset, std::uint8_t* dst, std::size_t n);
  // A mapping of the whole file (see FileMapping::map), or nullptr.
  std::unique_ptr<FileMapping> map(const FileStamp& opened, std::uint64_t minSize, std::uint64_t limit) const {
    return FileMapping::map(handle_, opened, minSize, limit, path_);
  }

 private:
  // The platform's part: closes an open handle.
  static void closeHandle(std::intptr_t handle);

  std::intptr_t handle_ = -1;
  std::uint64_t size_ = 0;
  std::string path_;
};

// Reads the file at `path` into `buffer` in two steps: first its leading
// bytes (at least `headBytes` of them, or all it holds), which `wantRest`
// sees; only when it answers true is the rest read. The size is checked on
// the opened file; a file holding more than `limit` bytes, at opening or
// while it is read, is TooLarge, and no more than limit + 1 bytes are ever
// read (buffer.capacity() must be at least that). The content is borrowed
// from `buffer` (valid until the buffer is next used), or, for the rest of a
// file of kMapFrom bytes or more where the platform maps files, a mapping of
// the file that the content owns: ask its changedWhileRead once it is read.
// When the rest is not read and `wantTail` answers true for the head, the
// last `tailBytes` of the file are read into the outcome's tail. With
// `entry`, the file is opened by OpenedFile::openEntry.
ReadOutcome readFile(const std::string& path, std::uint64_t limit, ReadBuffer& buffer, std::size_t headBytes,
                     const std::function<bool(support::Bytes head)>& wantRest,
                     const std::function<bool(support::Bytes head)>& wantTail = {}, std::size_t tailBytes = 0,
                     const FileInfo* entry = nullptr);

// Reads the whole file at `path`, following links, with the rules of
// readFile; the content owns its memory.
ReadOutcome readWholeFile(const std::string& path, std::uint64_t limit);

// What readOwnFile found.
struct OwnFileRead {
  enum class Kind { Ok, Missing, Foreign, TooLarge, Failed };
  Kind kind = Kind::Failed;
  std::string content;  // when Ok
  std::string why;      // when Foreign or Failed (see Ownership)
};

// Reads the whole of the file at `path` when it is the user's own
// (OpenedFile::openOwn); one of more than `limit` bytes is TooLarge.
OwnFileRead readOwnFile(const std::string& path, std::uint64_t limit);

struct WriteOutcome {
  // Refused: `path` is a link, a directory, a FIFO or a device, or the
  // owner-only protection could not be set; nothing was written or changed.
  enum class Kind { Ok, Refused, Failed };
  Kind kind = Kind::Failed;
  support::Error error;  // when not Ok

  static WriteOutcome failed(support::Error e, Kind kind = Kind::Failed) {
    WriteOutcome w;
    w.kind = kind;
    w.error = std::move(e);
    return w;
  }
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

// Creates an empty owner-only file at `path` unless something is there
// already (created exclusively: an existing file, link or not, is left as it
// is, so two processes starting at once never replace each other's file).
// Whoever uses the file still has to check who owns what is there.
support::Result<void> createOwnerOnlyIfMissing(const std::string& path);

// Renames `from` to `to`, replacing what is at `to`.
support::Result<void> renameReplacing(const std::string& from, const std::string& to);

// Removes the file at `path`; a path with nothing at it is no failure.
support::Result<void> removeFileIfPresent(const std::string& path);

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

}  // namespace brastow::scan
