#pragma once
// The folder watcher's engine, shared by the files that implement it
// (watcher.cpp: the public face; watcher_engine.cpp: roots, files waiting to
// settle and the loop; watcher_walks.cpp: walks and the slow timer). Nothing
// else includes it.

#include "scan/watcher.hpp"
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include "scan/watcher_platform.hpp"

namespace brastow::scan {

using Clock = std::chrono::steady_clock;

// Arrived files not yet taken by next(); past it nothing more is settled
// until the consumer catches up, so a slow consumer holds files back in the
// bounded candidate set rather than in an ever longer queue.
inline constexpr std::size_t kMaxReady = 4096;
// Walks queued at once (a flood of new folders); past it the root is walked
// again as a whole once the queue has room.
inline constexpr std::size_t kMaxWalks = 65536;
// Entries a walk looks at before the system's events are read again.
inline constexpr int kWalkSlice = 256;
// A file not handed out before counts as arrived when it changed at or after
// the moment its root began to be watched, less this: file times come from a
// coarser clock than the one read here, and FAT keeps write times in steps
// of 2 s.
inline constexpr std::int64_t kSinceSlackNs = 2'000'000'000;

inline std::int64_t wallClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What says a file changed: a write moves the modification time, a rename
// into place or a copy the change time, a truncation to the same size both;
// and which file it is: another one put in its place (swapped in by a
// rename, whatever its times) is a change too. A look that did not read the
// file's identity leaves it out of the comparison.
struct FileState {
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  std::uint64_t device = 0;
  std::uint64_t fileId = 0;
  bool operator==(const FileState& o) const {
    return size == o.size && modifiedNs == o.modifiedNs && changedNs == o.changedNs &&
           (fileId == 0 || o.fileId == 0 || (fileId == o.fileId && device == o.device));
  }
};

inline FileState stateOf(const FileInfo& info) {
  return FileState{info.size, info.modifiedNs, info.changedNs, info.device, info.fileId};
}

// The memory of what was handed out, by a 64-bit hash of the native path
// (a few dozen bytes a file, whatever the path's length). Two paths of one
// hash share an entry; that costs at worst a second hand-out, as both would
// have to be in the very same state for one to hide the other. The oldest
// entry is forgotten first.
class SeenStates {
 public:
  static std::uint64_t keyOf(const std::string& native) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (unsigned char c : native) h = (h ^ c) * 0x100000001b3u;
    return h;
  }
  const FileState* find(std::uint64_t key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.state;
  }
  // A hand-out whose file turned out to be another one when it was opened
  // was never examined: it is not remembered, so that the file is examined
  // when it is back.
  void forget(std::uint64_t key) {
    auto it = map_.find(key);
    if (it == map_.end()) return;
    order_.erase(it->second.at);
    map_.erase(it);
  }
  void remember(std::uint64_t key, FileState state) {
    auto it = map_.find(key);
    if (it != map_.end()) {
      order_.splice(order_.end(), order_, it->second.at);
      it->second.state = state;
      return;
    }
    if (map_.size() >= Watcher::kMaxSeen) {
      map_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(key);
    map_.emplace(key, Entry{state, std::prev(order_.end())});
  }

 private:
  struct Entry {
    FileState state;
    std::list<std::uint64_t>::iterator at;
  };
  std::list<std::uint64_t> order_;  // oldest first
  std::unordered_map<std::uint64_t, Entry> map_;
};

// A message is one line whatever the names in it hold.
inline std::string oneLine(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

inline std::string joinRel(const std::string& rel, const std::string& name, char sep) {
  if (rel.empty()) return name;
  std::string out = rel;
  out.push_back(sep);
  out += name;
  return out;
}

struct Watcher::Engine {
  struct Root {
    std::string display;
    std::string native;
    bool watching = false;
    bool everWatched = false;
    std::string problem;
    std::int64_t sinceNs = 0;   // see kSinceSlackNs
    std::int64_t lostAtNs = 0;  // when it was last found gone
    bool rescanQueued = false;  // a walk of the whole root waits in the queue
    bool rescanAfterDrain = false;
    // Held while it is watched: what a file is looked at and opened from.
    std::shared_ptr<const FolderHandle> handle;
  };

  // A file waiting to settle: its last look, and whether an event came since.
  struct Candidate {
    std::size_t root = 0;
    std::string rel;  // the native path below the root
    std::string shown;
    FileState look;
    bool eventSince = false;
    Clock::time_point due;
    std::chrono::milliseconds quiet{0};  // its own quiet period
    bool again = false;  // handed out once settled even if unchanged (examineAgain)
  };
  // A file asked for again, until the engine thread takes it in.
  struct Again {
    WatchedFile file;
    std::chrono::milliseconds quiet;
  };
  using Candidates = std::unordered_map<std::string, Candidate>;  // by native path
  // Each candidate has exactly one entry in the queue of due times, so a
  // file that keeps changing costs one entry per quiet period and never holds
  // back the others.
  struct Due {
    Clock::time_point at;
    std::uint64_t order;
    Candidates::value_type* candidate;
    bool operator>(const Due& o) const { return at != o.at ? at > o.at : order > o.order; }
  };

  // A walk: files found become candidates, folders found are entered (and
  // watched, when `watch`). `Arrived`: a folder that appeared, whose every
  // file is new here; `Rescan`: events were lost or cannot be had, so a file
  // counts when it changed since it was handed out or, never handed out,
  // since its root has been watched.
  enum class Mode { Arrived, Rescan };
  struct Frame {
    std::string relNative;
    std::string relShown;
    FolderToken token = kNoFolder;
    std::uint64_t device = 0;
    std::vector<DirEntryName> pending;
  };
  struct Walk {
    std::size_t root = 0;
    Mode mode = Mode::Rescan;
    bool watch = true;
    bool started = false;
    FolderToken startParent = kNoFolder;
    std::string startNative, startShown;  // below the root; "" for the root itself
    std::vector<Frame> stack;             // the walk's own: no depth reaches the thread's stack
  };
  // What the system does not watch: walked on the slow timer.
  struct Slow {
    std::size_t root = 0;
    FolderToken parent = kNoFolder;
    std::string relNative, relShown;
  };

  WatchOptions options;
  std::function<void(const std::string&)> message;
  WatchSystem system;
  const std::int64_t startedNs = wallClockNs();

  // The engine thread's own state.
  std::vector<Root> roots;
  Candidates candidates;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
  std::uint64_t dueOrder = 0;
  SeenStates seen;
  std::deque<Walk> walks;
  std::vector<Slow> slow;
  std::unordered_set<std::string> slowKnown;  // native paths in `slow`
  std::unordered_set<std::string> warned;     // folders warned about
  bool limitWarned = false;
  // The most folders the system watches for this watcher: a quarter of the
  // account's quota, which every program of the account shares (0: no
  // share). Past it, folders are walked on the slow timer.
  std::uint64_t watchShare = 0;
  // Per root: the folders the slow timer's walks went through in the round
  // under way and in the last one, and the folders put on the timer.
  std::vector<std::uint64_t> walkedRound, walkedLast, slowEntries;
  bool slowRoundDue = false;   // folders were put on the timer: walk them once the walks are done
  bool slowRoundOpen = false;  // the timer's walks are under way
  Stats counts;

  // Shared with the consumers, under `mu`.
  mutable std::mutex mu;
  std::condition_variable readyChanged;
  // The user's own files first, then those of other accounts, each in the
  // order they arrived: `readyOwn` is the number of own files at the front.
  // Another account that drops a flood of files into a shared folder then
  // holds up its own files, not the user's download.
  std::deque<WatchedFile> ready;
  std::size_t readyOwn = 0;
  std::vector<Again> again;
  std::vector<WatchRootState> rootStates;
  Stats published;
  // Hand-outs whose file was another one when it was opened (requeue).
  struct Requeued {
    std::size_t root = 0;
    std::string rel, shown;  // native below the root; the display path
  };
  std::vector<Requeued> requeued;
  std::atomic<bool> stopping{false};
  std::atomic<bool> held{false};
  std::thread thread;

  Engine(WatchOptions o, std::function<void(const std::string&)> m) : options(std::move(o)), message(std::move(m)) {
    for (const std::string& r : options.roots) {
      Root root;
      root.display = r;
      root.native = nativePath(r);
      roots.push_back(std::move(root));
      rootStates.push_back(WatchRootState{r, false, {}});
    }
    walkedRound.assign(roots.size(), 0);
    walkedLast.assign(roots.size(), 0);
    slowEntries.assign(roots.size(), 0);
    if (const std::optional<std::uint64_t> quota = options.watchQuota ? options.watchQuota : WatchSystem::watchQuota())
      watchShare = std::max<std::uint64_t>(*quota / 4, 1);
    if (options.quiet.count() < 1) options.quiet = std::chrono::milliseconds(1);
    if (options.slowRescan.count() < 1) options.slowRescan = std::chrono::seconds(1);
    if (options.rootRetry.count() < 1) options.rootRetry = std::chrono::seconds(1);
  }

  void say(const std::string& text) {
    if (message) message(oneLine(text));
  }

  void publishRoot(std::size_t r) {
    std::lock_guard lock(mu);
    rootStates[r].watching = roots[r].watching;
    rootStates[r].problem = roots[r].problem;
    rootStates[r].walked = std::max(walkedLast[r], slowEntries[r]);
  }

  bool excluded(const std::string& relShown, bool isDir) {
    if (!options.exclude.excluded(relShown, isDir)) return false;
    ++counts.excluded;
    return true;
  }

  // The same for what an event names. Where the system reports a root's
  // whole subtree, the event may lie inside an excluded folder, so every
  // folder on the way is asked too; where it reports only watched folders,
  // those were asked when they were watched.
  bool eventExcluded(const std::string& relShown, bool isDir) {
    if (options.exclude.empty()) return false;
    if (WatchSystem::reportsSubtrees()) {
      for (std::size_t slash = relShown.find('/'); slash != std::string::npos; slash = relShown.find('/', slash + 1))
        if (excluded(relShown.substr(0, slash), true)) return true;
    }
    return excluded(relShown, isDir);
  }

  // ---- roots
  void queueRescan(std::size_t r, bool front);
  void tryRoot(std::size_t r);
  void loseRoot(std::size_t r, const std::string& problem, bool retry);
  void checkRoot(std::size_t r);
  void checkRoots();

  // ---- candidates
  bool candidatesFull() const { return candidates.size() >= kMaxCandidates; }
  void addCandidate(std::size_t r, const std::string& native, const std::string& rel, const std::string& relShown,
                    const FileState& look, Clock::time_point now, bool event);
  support::Result<FileInfo> look(std::size_t r, const std::string& rel, const std::string& native,
                                 bool withOwner = false) const;
  void takeRequeued(Clock::time_point now);
  void fileEvent(const WatchEvent& e, Clock::time_point now);
  void settle(Clock::time_point now);
  void takeAgain(Clock::time_point now);
  void rescanDrained();

  // ---- walks
  void warnOnce(const std::string& native, const std::string& text);
  void addSlow(std::size_t r, FolderToken parent, const std::string& relNative, const std::string& relShown);
  void queueSlowWalks();
  void endSlowRound();
  std::string slowly() const;
  void enterFolder(Walk& w, FolderToken parent, const std::string& relNative, const std::string& relShown,
                   std::uint64_t device);
  void startWalk(Walk& w);
  void consider(const Walk& w, const std::string& native, const std::string& rel, const std::string& relShown,
                const FileInfo& info, Clock::time_point now);
  bool advanceWalks(Clock::time_point now);

  // ---- events
  void handle(const WatchEvent& e, Clock::time_point now);
  void publishStats();
  void run();
};

}  // namespace brastow::scan
