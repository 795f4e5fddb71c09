#include "scan/watcher_engine.hpp"

#include <limits>

namespace brastow::scan {

// ---- roots

void Watcher::Engine::queueRescan(std::size_t r, bool front) {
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

// Starts watching a root that is not watched; says so when it is back. A
// root named as a link to a folder (one that may be followed) is watched
// where the link leads when it is first found: followed once, as a scan
// follows it, and never again, so that a link put in a root's place later
// is a root gone.
void Watcher::Engine::tryRoot(std::size_t r) {
  Root& root = roots[r];
  if (!root.everWatched) {
    root.native = nativePath(root.display);
    if (auto info = statNoFollow(root.native); info && info->kind == FileInfo::Kind::Symlink) {
      LinkTarget target = followLink(root.native);
      if (target.kind == LinkTarget::Kind::Followed && target.info.isDir()) root.native = std::move(target.info.native);
    }
  }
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
  if (root.everWatched)
    root.sinceNs = root.lostAtNs - kSinceSlackNs;
  else
    root.sinceNs = options.catchUp ? std::numeric_limits<std::int64_t>::min() : startedNs - options.startSlack.count();
  // Without a handle (the folder went again at once) files are looked at by
  // their paths until the root is checked and found gone.
  auto handle = FolderHandle::open(root.native);
  root.handle = handle ? std::move(*handle) : nullptr;
  root.watching = true;
  root.everWatched = true;
  root.problem.clear();
  publishRoot(r);
  queueRescan(r, false);
}

// `retry`: look for it again at once, as another folder may be in its
// place already; a root that cannot be read waits for the timer.
void Watcher::Engine::loseRoot(std::size_t r, const std::string& problem, bool retry) {
  Root& root = roots[r];
  say("watched folder " + root.display + " is not watched any more: " + problem + "; looked for again every " +
      std::to_string(options.rootRetry.count()) + " s");
  system.stopRoot(r);
  root.handle.reset();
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
  walkedRound[r] = walkedLast[r] = slowEntries[r] = 0;
  publishRoot(r);
  if (retry) tryRoot(r);
}

void Watcher::Engine::checkRoot(std::size_t r) {
  if (!roots[r].watching) return;
  const std::string problem = system.rootProblem(r, roots[r].native);
  if (!problem.empty()) loseRoot(r, problem, true);
}

void Watcher::Engine::checkRoots() {
  for (std::size_t r = 0; r < roots.size(); ++r) {
    if (roots[r].watching)
      checkRoot(r);
    else
      tryRoot(r);
  }
}

// ---- candidates

// The file at native path `rel` below root `r` as it is now, reached from the
// root's handle one folder at a time without following a link; with
// `withOwner`, whether it is the user's own too.
support::Result<FileInfo> Watcher::Engine::look(std::size_t r, const std::string& rel, const std::string& native,
                                                bool withOwner) const {
  if (roots[r].handle) return statBeneath(*roots[r].handle, rel, withOwner);
  return statNoFollow(native);
}

// `look` is the first look at the file.
void Watcher::Engine::addCandidate(std::size_t r, const std::string& native, const std::string& rel,
                                   const std::string& relShown, const FileState& look, Clock::time_point now,
                                   bool event) {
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
  it = candidates
           .emplace(native, Candidate{r, rel, joinPath(roots[r].display, relShown), look, false, now + options.quiet,
                                      options.quiet, false})
           .first;
  due.push(Due{it->second.due, dueOrder++, &*it});
}

void Watcher::Engine::fileEvent(const WatchEvent& e, Clock::time_point now) {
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
  auto info = look(e.root, e.relNative, native);
  if (!info || info->kind != FileInfo::Kind::Regular) return;
  addCandidate(e.root, native, e.relNative, e.relShown, stateOf(*info), now, true);
}

// The paths of hand-outs found replaced wait to settle again, as if never
// handed out.
void Watcher::Engine::takeRequeued(Clock::time_point now) {
  std::vector<Requeued> taken;
  {
    std::lock_guard lock(mu);
    taken.swap(requeued);
  }
  for (Requeued& q : taken) {
    if (q.root >= roots.size() || !roots[q.root].watching) continue;
    const std::string native = joinNative(roots[q.root].native, q.rel);
    seen.forget(SeenStates::keyOf(native));
    if (auto it = candidates.find(native); it != candidates.end()) {
      it->second.eventSince = true;
      continue;
    }
    if (candidatesFull()) {
      ++counts.dropped;
      roots[q.root].rescanAfterDrain = true;
      continue;
    }
    auto info = look(q.root, q.rel, native);
    // A link or a folder in its place gives nothing; the file, once back,
    // comes with an event or the next walk.
    if (!info || info->kind != FileInfo::Kind::Regular) continue;
    auto it = candidates
                  .emplace(native, Candidate{q.root, std::move(q.rel), std::move(q.shown), stateOf(*info), true,
                                             now + options.quiet, options.quiet, false})
                  .first;
    due.push(Due{it->second.due, dueOrder++, &*it});
  }
}

// Hands out what has settled, as long as the consumer keeps up.
void Watcher::Engine::settle(Clock::time_point now) {
  while (!due.empty() && due.top().at <= now) {
    {
      std::lock_guard lock(mu);
      if (ready.size() >= kMaxReady) return;
    }
    Candidates::value_type* entry = due.top().candidate;
    due.pop();
    Candidate& c = entry->second;
    const std::string& native = entry->first;
    // Its owner only now, when it may be handed out, which the queue orders by.
    auto info =
        roots[c.root].watching ? look(c.root, c.rel, native, true) : support::Result<FileInfo>(support::Error("gone"));
    if (!info || info->kind != FileInfo::Kind::Regular) {
      candidates.erase(candidates.find(native));
      continue;
    }
    const FileState state = stateOf(*info);
    if (c.eventSince || state != c.look || !WatchSystem::noWriterHolds(native)) {
      c.look = state;
      c.eventSince = false;
      c.due = now + c.quiet;
      due.push(Due{c.due, dueOrder++, entry});
      continue;
    }
    const std::uint64_t key = SeenStates::keyOf(native);
    const FileState* before = seen.find(key);
    if (c.again || before == nullptr || *before != state) {
      seen.remember(key, state);
      info->folder = roots[c.root].handle;
      info->inFolder = c.rel;
      WatchedFile f{roots[c.root].display, std::move(c.shown), std::move(*info), c.root, c.quiet};
      ++counts.handedOut;
      std::lock_guard lock(mu);
      if (f.info.own)
        ready.insert(ready.begin() + static_cast<std::ptrdiff_t>(readyOwn++), std::move(f));
      else
        ready.push_back(std::move(f));
      readyChanged.notify_one();
    }
    candidates.erase(candidates.find(native));
  }
}

// Files asked for again become candidates with their longer quiet period; a
// file already waiting to settle (it changed since) takes that period on.
void Watcher::Engine::takeAgain(Clock::time_point now) {
  std::vector<Again> asked;
  {
    std::lock_guard lock(mu);
    asked.swap(again);
  }
  for (Again& a : asked) {
    const std::string& native = a.file.info.native.empty() ? a.file.path : a.file.info.native;
    const std::size_t r = a.file.rootIndex;
    if (r >= roots.size() || roots[r].display != a.file.root || !roots[r].watching) continue;
    auto it = candidates.find(native);
    if (it == candidates.end()) {
      if (candidatesFull()) {
        ++counts.dropped;
        roots[r].rescanAfterDrain = true;
        continue;
      }
      it = candidates
               .emplace(native, Candidate{r, a.file.info.inFolder, std::move(a.file.path), stateOf(a.file.info), false,
                                          now + a.quiet, a.quiet, true})
               .first;
      due.push(Due{it->second.due, dueOrder++, &*it});
      continue;
    }
    // Its entry in the queue of due times stands; it waits the longer period
    // from its next look on.
    it->second.quiet = std::max(it->second.quiet, a.quiet);
    it->second.again = true;
  }
}

// Roots whose events were not kept are walked once the pending files are
// mostly handed out.
void Watcher::Engine::rescanDrained() {
  if (candidates.size() > kMaxCandidates / 4 || walks.size() >= kMaxWalks / 2) return;
  for (std::size_t r = 0; r < roots.size(); ++r) {
    if (!roots[r].rescanAfterDrain) continue;
    roots[r].rescanAfterDrain = false;
    ++counts.rescans;
    queueRescan(r, false);
  }
}

// ---- events

void Watcher::Engine::handle(const WatchEvent& e, Clock::time_point now) {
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

void Watcher::Engine::publishStats() {
  Stats s = counts;
  s.folders = system.foldersWatched();
  s.pending = candidates.size();
  s.walks = walks.size();
  s.slowFolders = slow.size();
  std::lock_guard lock(mu);
  published = s;
}

void Watcher::Engine::run() {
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
    // Folders just put on the timer get their first walk as soon as the
    // walks that found them are done, not a whole period later.
    if (now >= nextSlow || (slowRoundDue && walks.empty())) {
      queueSlowWalks();
      nextSlow = now + slowEvery;
    }
    takeRequeued(now);
    takeAgain(now);
    settle(now);
    rescanDrained();
    const bool more = advanceWalks(now);
    if (slowRoundOpen && walks.empty()) endSlowRound();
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

}  // namespace brastow::scan
