// The watcher's system side on Windows: ReadDirectoryChangesW on each root,
// over its whole subtree, one overlapped read in flight per root, all waited
// for at once with the wake event. Folders below a root need no watch of
// their own.
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "scan/native_names_windows.hpp"
#include "scan/watcher_platform.hpp"

namespace brastow::scan {

using native::openName;
using native::toWtf8;

namespace {

// What a read of changes holds: names made, renamed or removed, writes and
// changes of size. 64 KiB is the most a read over the network may ask for.
constexpr DWORD kChangeBytes = 64 << 10;
constexpr DWORD kChangeFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
// One wait takes the wake event and a root's read each.
constexpr std::size_t kMaxRoots = MAXIMUM_WAIT_OBJECTS - 1;
// The fixed part of a FILE_NOTIFY_INFORMATION record, before its name.
constexpr std::size_t kRecordHead = 3 * sizeof(DWORD);

std::string reasonOf(const std::string& native, DWORD err) {
  return native::osError("open", native, err).text();
}

struct Identity {
  DWORD volume = 0, high = 0, low = 0;
  bool operator==(const Identity&) const = default;
};

bool identityOf(HANDLE h, Identity& id, DWORD& attributes) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  id = Identity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  attributes = info.dwFileAttributes;
  return true;
}

// The folder itself, never what a link there points to, opened to be listed.
HANDLE openFolder(const std::string& native, DWORD flags) {
  return CreateFileW(openName(native).c_str(), FILE_LIST_DIRECTORY,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | flags, nullptr);
}

std::string shownRelative(std::wstring_view name) {
  std::string s = toWtf8(name, true);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

}  // namespace

struct WatchSystem::State {
  struct Root {
    bool started = false;
    bool ended = false;  // its read failed: the folder went or cannot be watched
    bool pending = false;
    HANDLE dir = INVALID_HANDLE_VALUE;
    HANDLE done = nullptr;
    OVERLAPPED ov{};
    std::unique_ptr<DWORD[]> buffer;  // DWORD-aligned, as the records are
    Identity id;
    std::string native;
  };
  HANDLE wakeEvent = nullptr;
  // A read in flight writes into its root's OVERLAPPED and buffer, so a root
  // never moves while it is watched.
  std::vector<std::unique_ptr<Root>> roots;

  Root& rootAt(std::size_t r) {
    if (r >= roots.size()) roots.resize(r + 1);
    if (!roots[r]) roots[r] = std::make_unique<Root>();
    return *roots[r];
  }

  bool arm(Root& r) {
    r.ov = OVERLAPPED{};
    r.ov.hEvent = r.done;
    ResetEvent(r.done);
    r.pending = ReadDirectoryChangesW(r.dir, r.buffer.get(), kChangeBytes, TRUE, kChangeFilter, nullptr, &r.ov,
                                      nullptr) != 0;
    return r.pending;
  }

  void close(Root& r) {
    if (r.pending) {
      // The read owns the buffer until its cancellation completes.
      DWORD n = 0;
      CancelIoEx(r.dir, &r.ov);
      GetOverlappedResult(r.dir, &r.ov, &n, TRUE);
    }
    if (r.dir != INVALID_HANDLE_VALUE) CloseHandle(r.dir);
    if (r.done != nullptr) CloseHandle(r.done);
    r = Root{};
  }

  void event(std::size_t root, const Root& r, DWORD action, std::wstring_view name, std::vector<WatchEvent>& out) {
    WatchEvent e{WatchEvent::Kind::File, root, 0, toWtf8(name, false), shownRelative(name)};
    switch (action) {
      case FILE_ACTION_ADDED:
      case FILE_ACTION_RENAMED_NEW_NAME: {
        // A folder that appears may come with its content (moved in), which
        // has no events of its own: it is listed.
        const DWORD attributes = GetFileAttributesW(openName(r.native + "\\" + e.relNative).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return;
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return;
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) e.kind = WatchEvent::Kind::Folder;
        break;
      }
      case FILE_ACTION_MODIFIED:
        break;
      default:
        return;  // removed, renamed away: nothing arrives
    }
    out.push_back(std::move(e));
  }

  // The records of one completed read. Each record's length is checked
  // against what was read before its name is taken.
  void parse(std::size_t root, const Root& r, DWORD bytes, std::vector<WatchEvent>& out) {
    const auto* base = reinterpret_cast<const std::uint8_t*>(r.buffer.get());
    std::size_t at = 0;
    while (at + kRecordHead <= bytes) {
      DWORD head[3];
      std::memcpy(head, base + at, sizeof head);
      const DWORD next = head[0], action = head[1], nameBytes = head[2];
      if (nameBytes > bytes - at - kRecordHead) return;
      std::wstring name(nameBytes / sizeof(wchar_t), L'\0');
      std::memcpy(name.data(), base + at + kRecordHead, name.size() * sizeof(wchar_t));
      event(root, r, action, name, out);
      if (next < kRecordHead) return;  // the last record (0), or one that would not move on
      at += next;
    }
  }

  void complete(std::size_t root, std::vector<WatchEvent>& out) {
    Root& r = *roots[root];
    DWORD bytes = 0;
    const bool ok = GetOverlappedResult(r.dir, &r.ov, &bytes, FALSE) != 0;
    const DWORD err = ok ? ERROR_SUCCESS : GetLastError();
    if (!ok && err == ERROR_IO_INCOMPLETE) return;
    r.pending = false;
    if (ok && bytes > 0) {
      parse(root, r, bytes, out);
    } else if (ok || err == ERROR_NOTIFY_ENUM_DIR) {
      // More changes came than the buffer held: they are lost.
      out.push_back(WatchEvent{WatchEvent::Kind::Lost, root, kNoFolder, {}, {}});
    } else {
      r.ended = true;
      out.push_back(WatchEvent{WatchEvent::Kind::RootGone, root, kNoFolder, {}, {}});
      return;
    }
    if (!arm(r)) {
      r.ended = true;
      out.push_back(WatchEvent{WatchEvent::Kind::RootGone, root, kNoFolder, {}, {}});
    }
  }
};

WatchSystem::WatchSystem() : state_(std::make_unique<State>()) {
  state_->wakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

WatchSystem::~WatchSystem() {
  for (auto& r : state_->roots)
    if (r) state_->close(*r);
  if (state_->wakeEvent != nullptr) CloseHandle(state_->wakeEvent);
}

std::string WatchSystem::startRoot(std::size_t root, const std::string& native) {
  State& s = *state_;
  State::Root& r = s.rootAt(root);
  s.close(r);
  if (foldersWatched() >= kMaxRoots) return "more than " + std::to_string(kMaxRoots) + " folders are watched already";
  r.dir = openFolder(native, FILE_FLAG_OVERLAPPED);
  if (r.dir == INVALID_HANDLE_VALUE) return reasonOf(native, GetLastError());
  DWORD attributes = 0;
  std::string problem;
  if (!identityOf(r.dir, r.id, attributes))
    problem = reasonOf(native, GetLastError());
  else if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
    problem = "it is a link";
  else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
    problem = "it is not a folder";
  r.done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  r.buffer.reset(new DWORD[kChangeBytes / sizeof(DWORD)]);
  r.native = native;
  if (problem.empty() && (r.done == nullptr || !s.arm(r))) problem = native::osError("watch", native, GetLastError()).text();
  if (!problem.empty()) {
    s.close(r);
    return problem;
  }
  r.started = true;
  return {};
}

void WatchSystem::stopRoot(std::size_t root) { state_->close(state_->rootAt(root)); }

std::string WatchSystem::rootProblem(std::size_t root, const std::string& native) {
  State::Root& r = state_->rootAt(root);
  const DWORD attributes = GetFileAttributesW(openName(native).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return "it is gone";
    return reasonOf(native, err);
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return "a link is in its place";
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return "a file is in its place";
  HANDLE h = openFolder(native, 0);
  if (h == INVALID_HANDLE_VALUE) return "it cannot be read: " + reasonOf(native, GetLastError());
  Identity id;
  DWORD now = 0;
  const bool known = identityOf(h, id, now);
  CloseHandle(h);
  if (known && !(id == r.id)) return "another folder is in its place";
  if (r.ended) return "its watch ended";
  return {};
}

FolderWatch WatchSystem::watchFolder(std::size_t, FolderToken, const std::string&, const std::string&) {
  // The root's read covers its subtree.
  return FolderWatch{FolderWatch::Kind::Watched, 0, {}};
}

std::size_t WatchSystem::foldersWatched() const {
  return static_cast<std::size_t>(
      std::count_if(state_->roots.begin(), state_->roots.end(), [](const auto& r) { return r && r->started; }));
}

// A root's one watch covers its subtree: no folder below it has its own.
void WatchSystem::unwatchFolder(FolderToken) {}

// One watch covers a root's whole subtree: no quota of watches per folder.
std::optional<std::uint64_t> WatchSystem::watchQuota() { return std::nullopt; }

void WatchSystem::wait(std::chrono::milliseconds timeout, bool readEvents, std::vector<WatchEvent>& out) {
  State& s = *state_;
  HANDLE handles[MAXIMUM_WAIT_OBJECTS];
  std::size_t rootOf[MAXIMUM_WAIT_OBJECTS];
  DWORD n = 0;
  handles[n++] = s.wakeEvent;
  if (readEvents)
    for (std::size_t r = 0; r < s.roots.size() && n < MAXIMUM_WAIT_OBJECTS; ++r)
      if (s.roots[r] && s.roots[r]->started && s.roots[r]->pending) {
        rootOf[n] = r;
        handles[n++] = s.roots[r]->done;
      }
  const auto ms = static_cast<DWORD>(std::clamp<std::int64_t>(timeout.count(), 0, INFINITE - 1));
  const DWORD got = WaitForMultipleObjects(n, handles, FALSE, ms);
  if (got < WAIT_OBJECT_0 + 1 || got >= WAIT_OBJECT_0 + n) return;
  s.complete(rootOf[got - WAIT_OBJECT_0], out);
}

void WatchSystem::wake() { SetEvent(state_->wakeEvent); }

bool WatchSystem::noWriterHolds(const std::string& native) {
  // Sharing reading only: any handle open for writing makes this fail.
  HANDLE h = CreateFileW(openName(native).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() != ERROR_SHARING_VIOLATION;
  CloseHandle(h);
  return true;
}

bool WatchSystem::reportsSubtrees() { return true; }

}  // namespace brastow::scan
