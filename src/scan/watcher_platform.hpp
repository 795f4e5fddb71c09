#pragma once
// The operating system's side of the folder watcher (watcher.hpp): being told
// of changes below a set of roots, one implementation per platform
// (watcher_posix.cpp: one inotify instance with a watch per folder;
// watcher_windows.cpp: ReadDirectoryChangesW over each root's whole subtree).
// Everything else of the watcher (the walks, the quiet periods, the memory
// of what was handed out) is portable and lives in watcher.cpp.
//
// One thread uses a WatchSystem; only wake() may be called from any other.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brastow::scan {

// A watched folder as the system knows it: what a change below it is reported
// against, and what a folder found in it is watched relative to (an inotify
// watch descriptor; on Windows, where a root's watch covers its subtree, 0).
using FolderToken = std::int64_t;
inline constexpr FolderToken kNoFolder = -1;

// What became of the request to watch one folder.
struct FolderWatch {
  enum class Kind {
    Watched,
    Limit,       // a system limit is reached (the number of watches): `problem` says which
    Unreadable,  // the folder cannot be watched or read: `problem` says why
    Gone,        // nothing to watch: the folder went, or a link or a file is there now
  };
  Kind kind = Kind::Gone;
  FolderToken token = kNoFolder;
  std::string problem;  // one line naming the folder, the reason and, for a limit, its setting
};

// One thing the system told.
struct WatchEvent {
  enum class Kind {
    File,      // a file below the root was written and closed, or moved or copied there
    Folder,    // a folder appeared (created, or moved in): list it, watch it and what it holds
    Lost,      // events of the root were lost: what it holds must be looked at again
    RootGone,  // the root itself went, was moved or cannot be watched any more
  };
  Kind kind = Kind::File;
  std::size_t root = 0;
  // File, Folder: the folder the entry appeared in and its path below the
  // root, natively ('/' or '\' between elements, exact bytes) and as shown
  // (UTF-8; on Windows a lone surrogate becomes U+FFFD).
  FolderToken parent = kNoFolder;
  std::string relNative;
  std::string relShown;
};

class WatchSystem {
 public:
  WatchSystem();
  ~WatchSystem();
  WatchSystem(const WatchSystem&) = delete;
  WatchSystem& operator=(const WatchSystem&) = delete;

  // Root `root` (a small number of the caller's choosing) at native path
  // `native` is watched from now on; its folders are then added one by one
  // with watchFolder, the root itself first (with `parent` kNoFolder and an
  // empty `relNative`). Fails with the reason, the root left unwatched.
  std::string startRoot(std::size_t root, const std::string& native);
  // Forgets the root and every watch below it.
  void stopRoot(std::size_t root);
  // Why the root started at `native` is no good any more ("" when it is as
  // it was): gone, a link or a file in its place, another folder in its
  // place, or not readable.
  std::string rootProblem(std::size_t root, const std::string& native);

  // Watches the folder at native path `native`, `relNative` below the root,
  // found in the watched folder `parent`. Never follows a link.
  FolderWatch watchFolder(std::size_t root, FolderToken parent, const std::string& relNative, const std::string& native);
  // Stops watching a folder that watchFolder watched, below a root.
  void unwatchFolder(FolderToken token);
  // Folders watched now (on Windows, the roots).
  std::size_t foldersWatched() const;
  // The account's quota of watches, for all its programs together (Linux:
  // /proc/sys/fs/inotify/max_user_watches); none where the system watches a
  // root's subtree as one (Windows) or the setting cannot be read.
  static std::optional<std::uint64_t> watchQuota();

  // Blocks until events come (appended to `out`), wake() is called, or
  // `timeout` passes. With `readEvents` false the events are left where
  // they are (the system's own queue, which overflows as it would when this
  // process is slow) and only wake() or the timeout end the wait.
  void wait(std::chrono::milliseconds timeout, bool readEvents, std::vector<WatchEvent>& out);
  // Ends the current or the next wait at once; any thread.
  void wake();

  // Whether the file at native path `native` can be opened with no writer
  // holding it open (Windows: opening for read with read sharing only does
  // not meet a sharing violation). POSIX tells no writers apart: always true.
  static bool noWriterHolds(const std::string& native);
  // Whether the events of a root cover its whole subtree (Windows), rather
  // than only the folders watched one by one (Linux).
  static bool reportsSubtrees();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace brastow::scan
