#pragma once
// The folder watcher: the files that arrive below a set of folders, each
// handed out once it has settled, so that an executable is examined as it
// lands rather than at the next scan.
//
// A file has arrived once it has stayed as it is for the quiet period: the
// same size and modification time at two looks that far apart, no event for
// it in between and, on Windows, no writer holding it open. Only regular
// files arrive: a link is never followed, a file deleted or renamed away
// before it settled gives nothing, and a file handed out is handed out again
// only when it is written again. A file is looked at and opened from a handle
// on its root held by the watcher, one folder at a time, none of them a link,
// so that a folder swapped for a link to a decoy leads nowhere. Events the system drops (its queue
// overflowed, or too many changes came at once) cost a walk of the tree
// concerned, which hands out what changed since it was last handed out or,
// never handed out, what changed since the root has been watched; nothing is
// lost and nothing handed out twice. Folders the system cannot watch (its
// limit of watches is reached, or they cannot be read) are walked on a slow
// timer instead, after one warning. A root that goes (deleted, renamed,
// replaced by a link or a file, made unreadable) is reported and looked for
// again until it is back; the other roots go on.
//
// Memory stays bounded whatever happens below the roots: a few dozen bytes
// per watched folder, at most kMaxCandidates files waiting to settle and
// kMaxSeen remembered.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scan/exclude.hpp"
#include "scan/file_system.hpp"

namespace brastow::scan {

struct WatchOptions {
  std::vector<std::string> roots;          // display paths as the user gave them
  ExcludeRules exclude;                    // matched on the path below each root
  std::chrono::milliseconds quiet{1000};   // how long a file must stay unchanged
  // The longest quiet period a file asked for again (examineAgain) is given.
  std::chrono::milliseconds longestQuiet{30000};
  std::chrono::seconds slowRescan{60};     // the timer for what cannot be watched
  std::chrono::seconds rootRetry{5};       // how often the roots are checked, a missing one looked for
  // How long before the watch's start a file may have changed and still be
  // handed out by the first walk of its root: file times are coarser than
  // the clock (FAT keeps write times in steps of 2 s). A caller that scans
  // the roots itself right after the start sets none, so that what it scans
  // is not handed out again.
  std::chrono::nanoseconds startSlack{std::chrono::seconds(2)};
  // The first walk of each root hands out every file there, whenever it
  // changed, as a scan would look at it: what arrived while nothing watched
  // (the agent was not running) is not left out. For a caller with a verdict
  // cache, which answers what was examined before; one that scans the roots
  // itself right after the start leaves it off.
  bool catchUp = false;
  // The account's quota of the system's watches (Linux: inotify's
  // max_user_watches), which every program of the account draws on: the
  // watcher takes at most a quarter of it, and walks the folders past that
  // share on the slow timer. None: the system's own setting, read at the
  // start (where the system has no such quota, no share applies).
  std::optional<std::uint64_t> watchQuota;
};

// One arrived file: its root as given, its display path (the root joined
// with the path below it) and its metadata as of the last look.
// Its `info` names the root's held folder and the path below it
// (FileInfo::folder), by which it is opened (OpenedFile::openEntry); the
// file opened must be the one described (FileInfo::fileId).
struct WatchedFile {
  std::string root;
  std::string path;
  FileInfo info;
  std::size_t rootIndex = 0;  // its root's place in WatchOptions::roots
  // How long it stayed unchanged before it was handed out.
  std::chrono::milliseconds quiet{0};
};

struct WatchRootState {
  std::string root;
  bool watching = false;
  std::string problem;  // "" or why the root is not (wholly) watched
  // Folders below the root walked on the slow timer rather than watched (the
  // watch's share of the system's watches is taken, or they cannot be
  // watched): as many as the last round of the timer went through, at least
  // the ones put on the timer.
  std::uint64_t walked = 0;
};

class Watcher {
 public:
  // Files waiting to settle; past it, the events of a root are not kept and
  // the root is walked again once most have been handed out.
  static constexpr std::size_t kMaxCandidates = 65536;
  // Files handed out whose state is remembered. Forgetting one costs at
  // worst a second hand-out of it, should a later walk find it changed
  // since its root has been watched.
  static constexpr std::size_t kMaxSeen = 262144;

  // Starts watching at once, on a thread of its own. `message` gets each
  // warning once (a limit of the system, a folder that cannot be read, a
  // root gone or back), on that thread, as one line naming the folder and
  // the reason.
  Watcher(WatchOptions options, std::function<void(const std::string&)> message);
  ~Watcher();  // stops and joins
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Ends the watching and every wait of next() at once.
  void stop();

  // Blocks until a file has arrived (true, in `out`) or the watcher is
  // stopped (false). The user's own files are handed out before those of
  // other accounts (FileInfo::own), each in the order they arrived.
  bool next(WatchedFile& out);
  // The same, waiting at most `timeout`.
  enum class Next { File, Timeout, Stopped };
  Next next(WatchedFile& out, std::chrono::milliseconds timeout);

  std::vector<WatchRootState> roots() const;

  // `file`, handed out by next(), was another file, a link or a folder when
  // it was opened (Examined::replaced): it was not examined. Its path waits
  // to settle again, and it counts as never handed out, so whatever is there
  // once it settles, the file itself put back included, is handed out. Any
  // thread.
  void requeue(const WatchedFile& file);
  // Hands `file` out again once it has stayed unchanged for twice the quiet
  // period it was handed out after, at most WatchOptions::longestQuiet, even
  // if it has not changed: its content looked cut short, as a file that a
  // writer still adds to between pauses does. Each later change waits that
  // longer period too. False, and nothing done, when `file` was handed out
  // after the longest period already.
  bool examineAgain(const WatchedFile& file);

  // Waits at most `timeout` for the watcher to be stopped; true when it was.
  bool waitForStop(std::chrono::milliseconds timeout);

  struct Stats {
    std::uint64_t folders = 0;       // folders watched by the system
    std::uint64_t pending = 0;       // files waiting to settle
    std::uint64_t walks = 0;         // walks of folders under way or queued
    std::uint64_t slowFolders = 0;   // folders walked on the slow timer
    std::uint64_t excluded = 0;      // entries left alone by the exclusions
    std::uint64_t rescans = 0;       // walks of a whole root after lost events
    std::uint64_t dropped = 0;       // events not kept while the pending files were at their limit
    std::uint64_t handedOut = 0;
  };
  Stats stats() const;

  // For tests: with `hold`, events are left in the system's queue unread
  // (so that it really overflows); releasing reads them again.
  void holdEventsForTest(bool hold);

  struct Engine;

 private:
  std::unique_ptr<Engine> engine_;
};

}  // namespace brastow::scan
