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

namespace {

using Clock = std::chrono::steady_clock;

// Arrived files not yet taken by next(); past it nothing more is settled
// until the consumer catches up, so a slow consumer holds files back in the
// bounded candidate set rather than in an ever longer queue.
constexpr std::size_t kMaxReady = 4096;
// Walks queued at once (a flood of new folders); past it the root is walked
// again as a whole once the queue has room.
constexpr std::size_t kMaxWalks = 65536;
// Entries a walk looks at before the system's events are read again.
constexpr int kWalkSlice = 256;
// A file not handed out before counts as arrived when it changed at or after
// the moment its root began to be watched, less this: file times come from a
// coarser clock than the one read here, and FAT keeps write times in steps
// of 2 s.
constexpr std::int64_t kSinceSlackNs = 2'000'000'000;

std::int64_t wallClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What says a file changed: a write moves the modification time, a rename
// into place or a copy the change time, a truncation to the same size both.
struct FileState {
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  bool operator==(const FileState&) const = default;
};

FileState stateOf(const FileInfo& info) { return FileState{info.size, info.modifiedNs, info.changedNs}; }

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
std::string oneLine(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

std::string joinRel(const std::string& rel, const std::string& name, char sep) {
  if (rel.empty()) return name;
  std::string out = rel;
  out.push_back(sep);
  out += name;
  return out;
}

}  // namespace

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
  };

  // A file waiting to settle: its last look, and whether an event came since.
  struct Candidate {
    std::size_t root = 0;
    std::string shown;
    FileState look;
    bool eventSince = false;
    Clock::time_point due;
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
  Stats counts;

  // Shared with the consumers, under `mu`.
  mutable std::mutex mu;
  std::condition_variable readyChanged;
  std::deque<WatchedFile> ready;
  std::vector<WatchRootState> rootStates;
  Stats published;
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

  void queueRescan(std::size_t r, bool front) {
    Root& root = roots[r];
    if (!root.watching || root.rescanQueued) return;
    if (walks.size() >= kMaxWalks) {
      root.rescanAfterDrain = true;
      return;
    }
    root.rescanQueued = true;
    Walk w;
    w.root = r;
    if (front)
      walks.push_front(std::move(w));
    else
      walks.push_back(std::move(w));
  }

  // Starts watching a root that is not watched; says so when it is back.
  void tryRoot(std::size_t r) {
    Root& root = roots[r];
    const std::string problem = system.startRoot(r, root.native);
    if (!problem.empty()) {
      if (!root.everWatched && root.problem.empty())
        say("watched folder " + root.display + " cannot be watched: " + problem + "; looked for again every " +
            std::to_string(options.rootRetry.count()) + " s");
      if (root.problem.empty()) root.problem = problem;
      publishRoot(r);
      return;
    }
    if (root.everWatched)
      say("watched folder " + root.display + " is watched again");
    else if (!root.problem.empty())
      say("watched folder " + root.display + " is watched now");
    root.sinceNs = root.everWatched ? root.lostAtNs - kSinceSlackNs : startedNs - options.startSlack.count();
    root.watching = true;
    root.everWatched = true;
    root.problem.clear();
    publishRoot(r);
    queueRescan(r, false);
  }

  // `retry`: look for it again at once, as another folder may be in its
  // place already; a root that cannot be read waits for the timer.
  void loseRoot(std::size_t r, const std::string& problem, bool retry) {
    Root& root = roots[r];
    say("watched folder " + root.display + " is not watched any more: " + problem + "; looked for again every " +
        std::to_string(options.rootRetry.count()) + " s");
    system.stopRoot(r);
    root.watching = false;
    root.rescanQueued = false;
    root.rescanAfterDrain = false;
    root.problem = problem;
    root.lostAtNs = wallClockNs();
    std::erase_if(walks, [r](const Walk& w) { return w.root == r; });
    std::erase_if(slow, [&](const Slow& s) {
      if (s.root != r) return false;
      slowKnown.erase(joinNative(root.native, s.relNative));
      return true;
    });
    publishRoot(r);
    if (retry) tryRoot(r);
  }

  void checkRoot(std::size_t r) {
    if (!roots[r].watching) return;
    const std::string problem = system.rootProblem(r, roots[r].native);
    if (!problem.empty()) loseRoot(r, problem, true);
  }

  void checkRoots() {
    for (std::size_t r = 0; r < roots.size(); ++r) {
      if (roots[r].watching)
        checkRoot(r);
      else
        tryRoot(r);
    }
  }

  // ---- candidates

  bool candidatesFull() const { return candidates.size() >= kMaxCandidates; }

  // `look` is the first look at the file.
  void addCandidate(std::size_t r, const std::string& native, const std::string& relShown, const FileState& look,
                    Clock::time_point now, bool event) {
    auto it = candidates.find(native);
    if (it != candidates.end()) {
      if (event) it->second.eventSince = true;
      return;
    }
    if (candidatesFull()) {
      ++counts.dropped;
      roots[r].rescanAfterDrain = true;
      return;
    }
    it = candidates.emplace(native, Candidate{r, joinPath(roots[r].display, relShown), look, false, now + options.quiet})
             .first;
    due.push(Due{it->second.due, dueOrder++, &*it});
  }

  void fileEvent(const WatchEvent& e, Clock::time_point now) {
    if (eventExcluded(e.relShown, false)) return;
    const std::string native = joinNative(roots[e.root].native, e.relNative);
    if (auto it = candidates.find(native); it != candidates.end()) {
      it->second.eventSince = true;
      return;
    }
    if (candidatesFull()) {
      ++counts.dropped;
      roots[e.root].rescanAfterDrain = true;
      return;
    }
    auto info = statNoFollow(native);
    if (!info || info->kind != FileInfo::Kind::Regular) return;
    addCandidate(e.root, native, e.relShown, stateOf(*info), now, true);
  }

  // Hands out what has settled, as long as the consumer keeps up.
  void settle(Clock::time_point now) {
    while (!due.empty() && due.top().at <= now) {
      {
        std::lock_guard lock(mu);
        if (ready.size() >= kMaxReady) return;
      }
      Candidates::value_type* entry = due.top().candidate;
      due.pop();
      Candidate& c = entry->second;
      const std::string& native = entry->first;
      auto info = roots[c.root].watching ? statNoFollow(native) : support::Result<FileInfo>(support::Error("gone"));
      if (!info || info->kind != FileInfo::Kind::Regular) {
        candidates.erase(candidates.find(native));
        continue;
      }
      const FileState state = stateOf(*info);
      if (c.eventSince || state != c.look || !WatchSystem::noWriterHolds(native)) {
        c.look = state;
        c.eventSince = false;
        c.due = now + options.quiet;
        due.push(Due{c.due, dueOrder++, entry});
        continue;
      }
      const std::uint64_t key = SeenStates::keyOf(native);
      const FileState* before = seen.find(key);
      if (before == nullptr || *before != state) {
        seen.remember(key, state);
        WatchedFile f{roots[c.root].display, std::move(c.shown), std::move(*info)};
        ++counts.handedOut;
        std::lock_guard lock(mu);
        ready.push_back(std::move(f));
        readyChanged.notify_one();
      }
      candidates.erase(candidates.find(native));
    }
  }

  // Roots whose events were not kept are walked once the pending files are
  // mostly handed out.
  void rescanDrained() {
    if (candidates.size() > kMaxCandidates / 4 || walks.size() >= kMaxWalks / 2) return;
    for (std::size_t r = 0; r < roots.size(); ++r) {
      if (!roots[r].rescanAfterDrain) continue;
      roots[r].rescanAfterDrain = false;
      ++counts.rescans;
      queueRescan(r, false);
    }
  }

  // ---- walks

  void warnOnce(const std::string& native, const std::string& text) {
    if (warned.insert(native).second) say(text);
  }

  void addSlow(std::size_t r, FolderToken parent, const std::string& relNative, const std::string& relShown) {
    const std::string native = joinNative(roots[r].native, relNative);
    if (!slowKnown.insert(native).second) return;
    slow.push_back(Slow{r, parent, relNative, relShown});
  }

  void queueSlowWalks() {
    for (const Slow& s : slow) {
      if (walks.size() >= kMaxWalks) return;
      if (!roots[s.root].watching) continue;
      Walk w;
      w.root = s.root;
      w.watch = false;
      w.startParent = s.parent;
      w.startNative = s.relNative;
      w.startShown = s.relShown;
      walks.push_back(std::move(w));
    }
  }

  std::string slowly() const {
    return "; the folders there are looked at every " + std::to_string(options.slowRescan.count()) + " s instead";
  }

  // Enters the folder `rel` of the walk: watches it (when the walk watches)
  // and lists it. A folder that cannot be watched or read is left to the slow
  // timer after a warning; the root itself that cannot be read is lost.
  void enterFolder(Walk& w, FolderToken parent, const std::string& relNative, const std::string& relShown,
                   std::uint64_t device) {
    Root& root = roots[w.root];
    const std::string native = relNative.empty() ? root.native : joinNative(root.native, relNative);
    FolderToken token = kNoFolder;
    if (w.watch) {
      FolderWatch fw = system.watchFolder(w.root, parent, relNative, native);
      switch (fw.kind) {
        case FolderWatch::Kind::Watched:
          token = fw.token;
          break;
        case FolderWatch::Kind::Gone:
          return;
        case FolderWatch::Kind::Limit:
          if (!limitWarned) {
            limitWarned = true;
            say(fw.problem + slowly());
          }
          if (relNative.empty()) {
            root.problem = fw.problem;
            publishRoot(w.root);
          }
          addSlow(w.root, parent, relNative, relShown);
          return;
        case FolderWatch::Kind::Unreadable:
          if (relNative.empty()) return loseRoot(w.root, fw.problem, false);
          warnOnce(native, fw.problem + slowly());
          addSlow(w.root, parent, relNative, relShown);
          return;
      }
    }
    auto entries = readDirEntries(native);
    if (!entries) {
      auto now = statNoFollow(native);
      if (now && now->isDir()) {
        if (relNative.empty() && w.watch) return loseRoot(w.root, entries.error().text(), false);
        warnOnce(native, entries.error().text() + (w.watch ? slowly() : std::string()));
        if (w.watch) addSlow(w.root, parent, relNative, relShown);
      }
      return;
    }
    w.stack.push_back(Frame{relNative, relShown, token, device, std::move(*entries)});
  }

  // The first step of a walk: the folder it begins at, which must still be
  // one (never a link) and not be excluded.
  void startWalk(Walk& w) {
    w.started = true;
    Root& root = roots[w.root];
    if (w.startNative.empty()) root.rescanQueued = false;
    const std::string native = w.startNative.empty() ? root.native : joinNative(root.native, w.startNative);
    auto info = statNoFollow(native);
    if (!info || !info->isDir()) {
      if (w.startNative.empty()) checkRoot(w.root);
      return;
    }
    if (eventExcluded(w.startShown, true)) return;
    enterFolder(w, w.startParent, w.startNative, w.startShown, info->device);
  }

  void consider(const Walk& w, const std::string& native, const std::string& relShown, const FileInfo& info,
                Clock::time_point now) {
    const FileState state = stateOf(info);
    const FileState* before = seen.find(SeenStates::keyOf(native));
    if (before != nullptr && *before == state) return;
    if (w.mode == Mode::Rescan && before == nullptr && info.changedNs < roots[w.root].sinceNs) return;
    addCandidate(w.root, native, relShown, state, now, false);
  }

  // Advances the walks by a slice; true when more is left to do now.
  bool advanceWalks(Clock::time_point now) {
    for (int budget = kWalkSlice; budget > 0 && !walks.empty(); --budget) {
      if (candidatesFull()) return false;
      Walk& w = walks.front();
      if (!w.started) {
        startWalk(w);
        continue;
      }
      if (w.stack.empty()) {
        walks.pop_front();
        continue;
      }
      Frame& f = w.stack.back();
      if (f.pending.empty()) {
        w.stack.pop_back();
        continue;
      }
      const DirEntryName entry = std::move(f.pending.back());
      f.pending.pop_back();
      const std::string relNative = joinNative(f.relNative, entry.native);
      const std::string relShown = joinRel(f.relShown, entry.name, '/');
      const FolderToken parent = f.token;
      const std::uint64_t parentDevice = f.device;
      const std::string native = joinNative(roots[w.root].native, relNative);
      auto info = statNoFollow(native);
      if (!info) continue;
      if (info->isDir()) {
        if (excluded(relShown, true)) continue;
        // A kernel file system mounted below a root is never entered, as in a walk.
        if (info->device != parentDevice && kernelFileSystem(native)) continue;
        enterFolder(w, parent, relNative, relShown, info->device);  // `f` is not used past this point
      } else if (info->kind == FileInfo::Kind::Regular) {
        if (excluded(relShown, false)) continue;
        consider(w, native, relShown, *info, now);
      }
    }
    return !walks.empty() && !candidatesFull();
  }

  // ---- events

  void handle(const WatchEvent& e, Clock::time_point now) {
    if (e.root >= roots.size() || !roots[e.root].watching) return;
    switch (e.kind) {
      case WatchEvent::Kind::File:
        fileEvent(e, now);
        break;
      case WatchEvent::Kind::Folder: {
        // Listed before anything else, so that what is written into it at
        // once is not missed.
        if (walks.size() >= kMaxWalks) {
          ++counts.dropped;
          roots[e.root].rescanAfterDrain = true;
          break;
        }
        Walk w;
        w.root = e.root;
        w.mode = Mode::Arrived;
        w.startParent = e.parent;
        w.startNative = e.relNative;
        w.startShown = e.relShown;
        walks.push_front(std::move(w));
        break;
      }
      case WatchEvent::Kind::Lost:
        ++counts.rescans;
        queueRescan(e.root, true);
        break;
      case WatchEvent::Kind::RootGone:
        checkRoot(e.root);
        break;
    }
  }

  void publishStats() {
    Stats s = counts;
    s.folders = system.foldersWatched();
    s.pending = candidates.size();
    s.walks = walks.size();
    s.slowFolders = slow.size();
    std::lock_guard lock(mu);
    published = s;
  }

  void run() {
    const Clock::duration retry = options.rootRetry, slowEvery = options.slowRescan;
    for (std::size_t r = 0; r < roots.size(); ++r) tryRoot(r);
    Clock::time_point nextRootCheck = Clock::now() + retry, nextSlow = Clock::now() + slowEvery;
    std::vector<WatchEvent> events;
    while (!stopping) {
      Clock::time_point now = Clock::now();
      if (now >= nextRootCheck) {
        checkRoots();
        nextRootCheck = now + retry;
      }
      if (now >= nextSlow) {
        queueSlowWalks();
        nextSlow = now + slowEvery;
      }
      settle(now);
      rescanDrained();
      const bool more = advanceWalks(now);
      publishStats();

      Clock::time_point wakeAt = std::min(nextRootCheck, nextSlow);
      bool readyFull;
      {
        std::lock_guard lock(mu);
        readyFull = ready.size() >= kMaxReady;
      }
      if (!due.empty() && !readyFull) wakeAt = std::min(wakeAt, due.top().at);
      now = Clock::now();
      auto timeout = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now);
      if (more || timeout.count() < 0) timeout = std::chrono::milliseconds(0);
      events.clear();
      system.wait(timeout, !held, events);
      now = Clock::now();
      for (const WatchEvent& e : events) handle(e, now);
    }
  }
};

Watcher::Watcher(WatchOptions options, std::function<void(const std::string&)> message)
    : engine_(std::make_unique<Engine>(std::move(options), std::move(message))) {
  engine_->thread = std::thread([e = engine_.get()] { e->run(); });
}

Watcher::~Watcher() {
  stop();
  if (engine_->thread.joinable()) engine_->thread.join();
}

void Watcher::stop() {
  engine_->stopping = true;
  engine_->system.wake();
  std::lock_guard lock(engine_->mu);
  engine_->readyChanged.notify_all();
}

bool Watcher::next(WatchedFile& out) {
  for (;;) {
    const Next n = next(out, std::chrono::hours(24));
    if (n != Next::Timeout) return n == Next::File;
  }
}

Watcher::Next Watcher::next(WatchedFile& out, std::chrono::milliseconds timeout) {
  Engine& e = *engine_;
  std::unique_lock lock(e.mu);
  if (!e.readyChanged.wait_for(lock, timeout, [&] { return e.stopping || !e.ready.empty(); })) return Next::Timeout;
  if (e.stopping) return Next::Stopped;
  const bool wasFull = e.ready.size() >= kMaxReady;
  out = std::move(e.ready.front());
  e.ready.pop_front();
  lock.unlock();
  // The engine stopped settling while the queue was full.
  if (wasFull) e.system.wake();
  return Next::File;
}

std::vector<WatchRootState> Watcher::roots() const {
  std::lock_guard lock(engine_->mu);
  return engine_->rootStates;
}

Watcher::Stats Watcher::stats() const {
  std::lock_guard lock(engine_->mu);
  return engine_->published;
}

void Watcher::holdEventsForTest(bool hold) {
  engine_->held = hold;
  engine_->system.wake();
}

}  // namespace brastow::scan
