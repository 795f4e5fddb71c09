// The watcher's system side on Linux: one inotify instance, a watch per
// folder. A watch knows its folder by descriptor, not by name, so each one is
// kept as (parent watch, name): a folder renamed within the tree is one entry
// changed, and the path of an event is put together from the chain when the
// event comes.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <unordered_map>

#include "scan/watcher_platform.hpp"

namespace brastow::scan {

namespace {

// What a folder's watch reports: files written and closed or moved in,
// folders made or moved in, the folder itself deleted or moved. Links are
// never followed and a file deleted while still open reports nothing more.
constexpr std::uint32_t kFolderMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF |
                                      IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// One read takes what fits here; a wait reads at most kReadsPerWait of them
// before it returns, so that a flood of events never keeps the watcher from
// its other work.
constexpr std::size_t kEventBuffer = std::size_t{64} << 10;
constexpr int kReadsPerWait = 16;

std::string reasonOf(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return reason;
}

std::string limitText(const std::string& what, const char* setting) {
  return what + ": the system's limit is reached (" + setting + ", /proc/sys/fs/inotify/" + setting + ")";
}

}  // namespace

struct WatchSystem::State {
  struct Node {
    FolderToken parent = kNoFolder;
    std::size_t root = 0;
    ino_t ino = 0;
    std::string name;  // empty for a root
  };
  struct Root {
    bool started = false;
    bool ended = false;  // its watch was taken away (deleted, unmounted)
    int wd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string native;
  };

  int fd = -1;
  int initError = 0;
  int wakeFd = -1;
  std::unordered_map<int, Node> nodes;
  std::vector<Root> roots;
  std::unique_ptr<std::uint8_t[]> buffer{new std::uint8_t[kEventBuffer]};

  Root& rootAt(std::size_t r) {
    if (r >= roots.size()) roots.resize(r + 1);
    return roots[r];
  }

  void forget(int wd) {
    ::inotify_rm_watch(fd, wd);
    nodes.erase(wd);
  }

  // The path of watch `wd` below its root, or false when its chain no longer
  // leads to a watched root (a folder moved out of the tree and not yet
  // noticed). At most one step per watch: a chain never loops, but a stale
  // one is not trusted to end.
  bool relativePath(int wd, std::string& out) {
    std::vector<const std::string*> names;
    int at = wd;
    for (std::size_t steps = 0; steps <= nodes.size(); ++steps) {
      auto it = nodes.find(at);
      if (it == nodes.end()) return false;
      const Node& n = it->second;
      if (n.parent == kNoFolder) {
        if (n.root >= roots.size() || roots[n.root].wd != at) return false;
        out.clear();
        for (auto name = names.rbegin(); name != names.rend(); ++name) {
          if (!out.empty()) out.push_back('/');
          out += **name;
        }
        return true;
      }
      names.push_back(&n.name);
      at = static_cast<int>(n.parent);
    }
    return false;
  }

  void translate(const inotify_event& ev, const char* name, std::vector<WatchEvent>& out) {
    if (ev.mask & IN_Q_OVERFLOW) {
      for (std::size_t r = 0; r < roots.size(); ++r)
        if (roots[r].started) out.push_back(WatchEvent{WatchEvent::Kind::Lost, r, kNoFolder, {}, {}});
      return;
    }
    auto it = nodes.find(ev.wd);
    if (it == nodes.end()) return;
    const std::size_t root = it->second.root;
    const bool isRoot = it->second.parent == kNoFolder;
    if (ev.mask & IN_IGNORED) {
      nodes.erase(it);
      if (isRoot && root < roots.size() && roots[root].wd == ev.wd) {
        roots[root].wd = -1;
        roots[root].ended = true;
        out.push_back(WatchEvent{WatchEvent::Kind::RootGone, root, kNoFolder, {}, {}});
      }
      return;
    }
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      if (isRoot) {
        out.push_back(WatchEvent{WatchEvent::Kind::RootGone, root, kNoFolder, {}, {}});
      } else if (ev.mask & IN_MOVE_SELF) {
        // A move within the tree has been seen already (the new parent's
        // IN_MOVED_TO comes first and re-attaches the watch); a folder that
        // is not where its chain says any more left the tree.
        std::string rel;
        struct stat st;
        if (!relativePath(ev.wd, rel) || root >= roots.size() ||
            ::lstat((roots[root].native + "/" + rel).c_str(), &st) != 0 || st.st_ino != it->second.ino)
          forget(ev.wd);
      }
      return;
    }
    if (ev.len == 0) return;
    const bool folder = (ev.mask & IN_ISDIR) != 0;
    if (folder ? (ev.mask & (IN_CREATE | IN_MOVED_TO)) == 0 : (ev.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) == 0) return;
    std::string rel;
    if (!relativePath(ev.wd, rel)) {
      forget(ev.wd);
      return;
    }
    if (!rel.empty()) rel.push_back('/');
    rel.append(name, ::strnlen(name, ev.len));
    WatchEvent e{folder ? WatchEvent::Kind::Folder : WatchEvent::Kind::File, root, ev.wd, rel, rel};
    out.push_back(std::move(e));
  }

  // Everything read is taken apart here; a record that does not fit in what
  // was read ends the batch (the kernel never splits one).
  void readEvents(std::vector<WatchEvent>& out) {
    for (int reads = 0; reads < kReadsPerWait; ++reads) {
      const ssize_t n = ::read(fd, buffer.get(), kEventBuffer);
      if (n <= 0) return;
      std::size_t at = 0;
      const auto size = static_cast<std::size_t>(n);
      while (at + sizeof(inotify_event) <= size) {
        inotify_event ev;
        std::memcpy(&ev, buffer.get() + at, sizeof ev);
        if (ev.len > size - at - sizeof ev) break;
        // The name, NUL-padded to `len` bytes, follows the fixed part.
        translate(ev, reinterpret_cast<const char*>(buffer.get() + at + sizeof ev), out);
        at += sizeof ev + ev.len;
      }
    }
  }
};

WatchSystem::WatchSystem() : state_(std::make_unique<State>()) {
  state_->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state_->fd < 0) state_->initError = errno;
  state_->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

WatchSystem::~WatchSystem() {
  if (state_->fd >= 0) ::close(state_->fd);
  if (state_->wakeFd >= 0) ::close(state_->wakeFd);
}

std::string WatchSystem::startRoot(std::size_t root, const std::string& native) {
  struct stat st;
  if (::lstat(native.c_str(), &st) != 0) return reasonOf(errno);
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  State::Root& r = state_->rootAt(root);
  const int dir = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return "it cannot be read: " + reasonOf(errno);
  ::close(dir);
  r = State::Root{true, false, -1, st.st_dev, st.st_ino, native};
  return {};
}

void WatchSystem::stopRoot(std::size_t root) {
  State& s = *state_;
  for (auto it = s.nodes.begin(); it != s.nodes.end();) {
    if (it->second.root == root) {
      ::inotify_rm_watch(s.fd, it->first);
      it = s.nodes.erase(it);
    } else {
      ++it;
    }
  }
  s.rootAt(root) = State::Root{};
}

std::string WatchSystem::rootProblem(std::size_t root, const std::string& native) {
  State::Root& r = state_->rootAt(root);
  struct stat st;
  if (::lstat(native.c_str(), &st) != 0) return errno == ENOENT ? "it is gone" : reasonOf(errno);
  if (S_ISLNK(st.st_mode)) return "a symbolic link is in its place";
  if (!S_ISDIR(st.st_mode)) return "a file is in its place";
  if (st.st_dev != r.dev || st.st_ino != r.ino) return "another folder is in its place";
  const int dir = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return "it cannot be read: " + reasonOf(errno);
  ::close(dir);
  if (r.ended) return "its watch ended";
  return {};
}

FolderWatch WatchSystem::watchFolder(std::size_t root, FolderToken parent, const std::string& relNative,
                                     const std::string& native) {
  State& s = *state_;
  if (s.fd < 0)
    return FolderWatch{FolderWatch::Kind::Limit, kNoFolder,
                       s.initError == EMFILE ? limitText("cannot watch " + native, "max_user_instances")
                                             : "cannot watch " + native + ": " + reasonOf(s.initError)};
  const int wd = ::inotify_add_watch(s.fd, native.c_str(), kFolderMask);
  if (wd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) return FolderWatch{FolderWatch::Kind::Gone, kNoFolder, {}};
    if (err == ENOSPC) return FolderWatch{FolderWatch::Kind::Limit, kNoFolder, limitText("cannot watch " + native, "max_user_watches")};
    return FolderWatch{FolderWatch::Kind::Unreadable, kNoFolder, "cannot watch " + native + ": " + reasonOf(err)};
  }
  struct stat st;
  const ino_t ino = ::lstat(native.c_str(), &st) == 0 ? st.st_ino : 0;
  const std::size_t slash = relNative.rfind('/');
  State::Node node{parent, root, ino, slash == std::string::npos ? relNative : relNative.substr(slash + 1)};
  // A folder watched already (seen again by a rescan, or moved within the
  // tree) keeps its descriptor; its place is what changes.
  s.nodes[wd] = std::move(node);
  if (parent == kNoFolder) s.rootAt(root).wd = wd;
  return FolderWatch{FolderWatch::Kind::Watched, wd, {}};
}

void WatchSystem::unwatchFolder(FolderToken token) { state_->forget(static_cast<int>(token)); }

std::size_t WatchSystem::foldersWatched() const { return state_->nodes.size(); }

std::optional<std::uint64_t> WatchSystem::watchQuota() {
  std::FILE* f = std::fopen("/proc/sys/fs/inotify/max_user_watches", "re");
  if (f == nullptr) return std::nullopt;
  unsigned long long n = 0;
  const bool read = std::fscanf(f, "%llu", &n) == 1;
  std::fclose(f);
  if (!read || n == 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

void WatchSystem::wait(std::chrono::milliseconds timeout, bool readEvents, std::vector<WatchEvent>& out) {
  State& s = *state_;
  pollfd fds[2] = {{s.wakeFd, POLLIN, 0}, {s.fd, POLLIN, 0}};
  const nfds_t n = readEvents && s.fd >= 0 ? 2 : 1;
  const auto ms = std::clamp<std::int64_t>(timeout.count(), 0, INT_MAX);
  if (::poll(fds, n, static_cast<int>(ms)) <= 0) return;
  if (fds[0].revents & POLLIN) {
    std::uint64_t count;
    (void)!::read(s.wakeFd, &count, sizeof count);
  }
  if (n == 2 && (fds[1].revents & POLLIN)) s.readEvents(out);
}

void WatchSystem::wake() {
  const std::uint64_t one = 1;
  (void)!::write(state_->wakeFd, &one, sizeof one);
}

bool WatchSystem::noWriterHolds(const std::string&) { return true; }

bool WatchSystem::reportsSubtrees() { return false; }

}  // namespace brastow::scan
