#include "scan/watcher_engine.hpp"

namespace brastow::scan {

// ---- walks

void Watcher::Engine::warnOnce(const std::string& native, const std::string& text) {
  if (warned.insert(native).second) say(text);
}

void Watcher::Engine::addSlow(std::size_t r, FolderToken parent, const std::string& relNative,
                              const std::string& relShown) {
  const std::string native = joinNative(roots[r].native, relNative);
  if (!slowKnown.insert(native).second) return;
  slow.push_back(Slow{r, parent, relNative, relShown});
  ++slowEntries[r];
  slowRoundDue = true;
  publishRoot(r);
}

// A round of the slow timer is over once no walk is left: what it went
// through is the count shown, and said when it changed.
void Watcher::Engine::endSlowRound() {
  slowRoundOpen = false;
  for (std::size_t r = 0; r < roots.size(); ++r) {
    if (walkedRound[r] == walkedLast[r]) continue;
    walkedLast[r] = walkedRound[r];
    // Said once a limit of watches put folders on the timer (a folder that
    // cannot be read was warned of by name already).
    if (walkedLast[r] != 0 && limitWarned)
      say(std::to_string(walkedLast[r]) + (walkedLast[r] == 1 ? " folder" : " folders") + " below " +
          roots[r].display + (walkedLast[r] == 1 ? " is" : " are") + " walked every " +
          std::to_string(options.slowRescan.count()) + " s rather than watched");
    publishRoot(r);
  }
}

void Watcher::Engine::queueSlowWalks() {
  if (slowRoundOpen) endSlowRound();
  slowRoundDue = false;
  slowRoundOpen = !slow.empty();
  std::fill(walkedRound.begin(), walkedRound.end(), 0);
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

std::string Watcher::Engine::slowly() const {
  return "; the folders there are looked at every " + std::to_string(options.slowRescan.count()) + " s instead";
}

// Enters the folder `rel` of the walk: watches it (when the walk watches)
// and lists it. A folder that cannot be watched or read is left to the slow
// timer after a warning; the root itself that cannot be read is lost.
void Watcher::Engine::enterFolder(Walk& w, FolderToken parent, const std::string& relNative,
                                  const std::string& relShown,
                                  std::uint64_t device) {
  Root& root = roots[w.root];
  const std::string native = relNative.empty() ? root.native : joinNative(root.native, relNative);
  FolderToken token = kNoFolder;
  if (w.watch) {
    const std::size_t watchedBefore = system.foldersWatched();
    FolderWatch fw = system.watchFolder(w.root, parent, relNative, native);
    // The root itself is always watched, and a folder watched already (a
    // rescan meets it again) stays so; below the root, a new watch past the
    // share is given back, and the folder is treated as one past the
    // system's own limit.
    if (fw.kind == FolderWatch::Kind::Watched && !relNative.empty() && watchShare != 0 &&
        system.foldersWatched() > watchedBefore && system.foldersWatched() > watchShare) {
      system.unwatchFolder(fw.token);
      fw = FolderWatch{FolderWatch::Kind::Limit, kNoFolder,
                       "cannot watch " + native + ": the watch takes at most a quarter of the system's limit of " +
                           "watches (" + std::to_string(watchShare) +
                           " of max_user_watches), which every program of the account shares"};
    }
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
  if (!w.watch) ++walkedRound[w.root];
  w.stack.push_back(Frame{relNative, relShown, token, device, std::move(*entries)});
}

// The first step of a walk: the folder it begins at, which must still be
// one (never a link) and not be excluded.
void Watcher::Engine::startWalk(Walk& w) {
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

void Watcher::Engine::consider(const Walk& w, const std::string& native, const std::string& rel,
                               const std::string& relShown, const FileInfo& info, Clock::time_point now) {
  const FileState state = stateOf(info);
  const FileState* before = seen.find(SeenStates::keyOf(native));
  if (before != nullptr && *before == state) return;
  if (w.mode == Mode::Rescan && before == nullptr && info.changedNs < roots[w.root].sinceNs) return;
  addCandidate(w.root, native, rel, relShown, state, now, false);
}

// Advances the walks by a slice; true when more is left to do now.
bool Watcher::Engine::advanceWalks(Clock::time_point now) {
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
      consider(w, native, relNative, relShown, *info, now);
    }
  }
  return !walks.empty() && !candidatesFull();
}

}  // namespace brastow::scan
