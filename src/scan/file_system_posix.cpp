#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "scan/file_system.hpp"

namespace brastow::scan {

namespace {

// "<op> <path>: <reason>", the reason as the system words it, begun in lower case.
support::Error osError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return support::Error(std::move(text));
}

FileInfo::Kind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileInfo::Kind::Regular;
  if (S_ISDIR(mode)) return FileInfo::Kind::Directory;
  if (S_ISLNK(mode)) return FileInfo::Kind::Symlink;
  return FileInfo::Kind::Other;
}

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Huge pages come in 2 MiB; the buffer's range is aligned to them.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// What a stat of an entry tells, under the native path it was found by.
FileInfo infoOf(const struct stat& st, std::string native) {
  FileInfo info;
  info.kind = kindOf(st.st_mode);
  info.size = static_cast<std::int64_t>(st.st_size);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.modifiedNs = nanoseconds(st.st_mtim);
  info.changedNs = nanoseconds(st.st_ctim);
  info.fileId = static_cast<std::uint64_t>(st.st_ino);
  info.own = st.st_uid == ::geteuid();
  info.native = std::move(native);
  return info;
}

}  // namespace

support::Result<FileInfo> statNoFollow(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return osError("lstat", path, errno);
  return infoOf(st, path);
}

// The bytes of a POSIX path are what opens it: the native path is the path.
std::string nativePath(const std::string& path) { return path; }

support::Result<std::vector<DirEntryName>> readDirEntries(const std::string& dir) {
  auto names = readDirNames(dir);
  if (!names) return names.error();
  std::vector<DirEntryName> entries;
  entries.reserve(names->size());
  for (std::string& name : *names) {
    std::string native = name;
    entries.push_back(DirEntryName{std::move(name), std::move(native)});
  }
  return entries;
}

std::string joinNative(std::string_view dir, std::string_view element) { return joinPath(dir, element); }

support::Result<std::vector<std::string>> readDirNames(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return osError("list", path, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return osError("list", path, err);
      return names;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

namespace {

#ifdef __linux__
// The statfs types of the kernel's own file systems. What they hold is made
// up by the kernel as it is read, and reading it can cost or do something:
// /proc has every process's mappings and executable as links (a scan of / would
// read every running program again), sysfs and the debug and tracing trees hold
// driver controls, efivarfs a firmware call per variable, autofs mounts
// whatever it stands for (a network share) when entered. Left out on purpose:
// tmpfs, which devtmpfs shares its type with and which holds /dev/shm and /run,
// where programs drop real files; hugetlbfs, whose files are programs' memory;
// nsfs, which has no directories; FUSE, whose files are someone's data.
struct KernelFileSystem {
  std::uint32_t type;
  const char* name;
};
constexpr KernelFileSystem kKernelFileSystems[] = {
    {0x9fa0, "proc"},           {0x62656572, "sysfs"},      {0x1cd1, "devpts"},
    {0x64626720, "debugfs"},    {0x74726163, "tracefs"},    {0x73636673, "securityfs"},
    {0x27e0eb, "cgroup"},       {0x63677270, "cgroup2"},    {0x6165676c, "pstore"},
    {0xcafe4a11, "bpf"},        {0x62656570, "configfs"},   {0x65735543, "fusectl"},
    {0xf97cff8c, "selinuxfs"},  {0x43415d53, "smackfs"},    {0xde5e81e4, "efivarfs"},
    {0x19800202, "mqueue"},     {0x42494e4d, "binfmt_misc"}, {0x0187, "autofs"},
    {0x7655821, "resctrl"},     {0x67596969, "rpc_pipefs"},
};
#endif

}  // namespace

std::optional<std::string> kernelFileSystem(const std::string& dir) {
#ifdef __linux__
  // O_PATH finds the directory without opening it: statfs, or an open to
  // read it, would mount an automount point before its type could be seen.
  const int fd = ::open(dir.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct statfs fs;
  const int rc = ::fstatfs(fd, &fs);
  ::close(fd);
  if (rc != 0) return std::nullopt;
  const auto type = static_cast<std::uint32_t>(fs.f_type);
  for (const KernelFileSystem& k : kKernelFileSystems)
    if (k.type == type) return std::string(k.name);
#else
  (void)dir;
#endif
  return std::nullopt;
}

bool ReadBuffer::reserve() {
  reserved_ = roundUp(capacity_, kHugePage);
  // Address space only: a page becomes resident when it is first written.
  const std::size_t span = reserved_ + kHugePage;
  void* m = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) {
    reserved_ = 0;
    return false;
  }
  auto* raw = static_cast<std::uint8_t*>(m);
  auto* aligned = reinterpret_cast<std::uint8_t*>(roundUp(reinterpret_cast<std::uintptr_t>(raw), kHugePage));
  if (aligned > raw) ::munmap(raw, static_cast<std::size_t>(aligned - raw));
  const std::size_t tail = static_cast<std::size_t>(raw + span - (aligned + reserved_));
  if (tail > 0) ::munmap(aligned + reserved_, tail);
  base_ = aligned;
#ifdef MADV_HUGEPAGE
  // The first 2 MiB stay in small pages, so a small file costs small pages;
  // past them a large file is read into huge pages, a fault per 2 MiB rather
  // than per 4 KiB. Kernels without them refuse the advice, which is harmless.
  if (reserved_ > kHugePage) (void)::madvise(base_ + kHugePage, reserved_ - kHugePage, MADV_HUGEPAGE);
#endif
  return true;
}

bool ReadBuffer::commit(std::size_t) { return true; }

void ReadBuffer::decommit(std::size_t from) {
  const std::size_t start = roundUp(from, kHugePage);
  const std::size_t end = std::min(roundUp(touched_, kHugePage), reserved_);
  // Private anonymous pages are freed at once and read back as zeros.
  if (end > start) (void)::madvise(base_ + start, end - start, MADV_DONTNEED);
}

void ReadBuffer::unreserve() { ::munmap(base_, reserved_); }

void OpenedFile::closeHandle(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

ReadOutcome::Kind OpenedFile::open(const std::string& path, std::uint64_t limit, OpenedFile& out,
                                   support::Error& error) {
  // A device is never opened at all: opening one can itself act (a watchdog
  // starts counting, a tape rewinds). So the kind is asked first, and asked
  // again of the opened file below, which is what counts. A path that cannot
  // be asked about is left to the open, for its error text.
  struct stat before;
  if (::stat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode)) {
    error = support::Error("not a regular file");
    return ReadOutcome::Kind::Failed;
  }
  // Non-blocking, so that opening a FIFO with no writer returns at once; it has
  // no effect on reading a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = osError("open", path, errno);
    return ReadOutcome::Kind::Failed;
  }
  OpenedFile f;
  f.handle_ = fd;
  f.path_ = path;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    error = osError("stat", path, errno);
    return ReadOutcome::Kind::Failed;
  }
  // FIFOs, sockets and devices never end or block; only plain files are read.
  if (!S_ISREG(st.st_mode)) {
    error = support::Error("not a regular file");
    return ReadOutcome::Kind::Failed;
  }
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit) return ReadOutcome::Kind::TooLarge;
  f.size_ = static_cast<std::uint64_t>(st.st_size);
  out = std::move(f);
  return ReadOutcome::Kind::Ok;
}

Ownership ownershipOf(std::intptr_t handle, const std::string& path) {
  struct stat st;
  if (::fstat(static_cast<int>(handle), &st) != 0) return Ownership{Ownership::Kind::Failed, osError("stat", path, errno).text()};
  if (!S_ISREG(st.st_mode)) return Ownership{Ownership::Kind::Foreign, "it is not a regular file"};
  if (st.st_uid != ::geteuid())
    return Ownership{Ownership::Kind::Foreign,
                     "it is owned by another account (uid " + std::to_string(st.st_uid) + ")"};
  // Either write bit lets someone else change the file under the owner's name.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Ownership{Ownership::Kind::Foreign, std::string("it is writable by group or others (mode ") + mode + ")"};
  }
  return Ownership{Ownership::Kind::Own, {}};
}

Ownership OpenedFile::openOwn(const std::string& path, OpenedFile& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return Ownership{Ownership::Kind::Missing, {}};
    if (err == ELOOP) return Ownership{Ownership::Kind::Foreign, "it is a symbolic link"};
    return Ownership{Ownership::Kind::Failed, osError("open", path, err).text()};
  }
  OpenedFile f;
  f.handle_ = fd;
  f.path_ = path;
  Ownership own = ownershipOf(fd, path);
  if (own.kind != Ownership::Kind::Own) return own;
  struct stat st;
  if (::fstat(fd, &st) != 0) return Ownership{Ownership::Kind::Failed, osError("stat", path, errno).text()};
  f.size_ = static_cast<std::uint64_t>(st.st_size);
  out = std::move(f);
  return own;
}

namespace {

// Folders are stepped through, never read, by these handles: O_PATH needs no
// read permission on the folder, as a path lookup needs none.
#ifdef O_PATH
constexpr int kStepFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kStepFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// What stepping through a link, or through a file where a folder was, fails
// with: something else stands where the path was found.
bool somethingElseThere(int err) { return err == ELOOP || err == ENOTDIR || err == EMLINK; }

// The folder that holds the last element of `rel` below `root`, reached one
// element at a time with O_NOFOLLOW, and that last element. The folder's
// handle is owned unless it is the root's own.
struct Beneath {
  int fd = -1;
  bool owned = false;
  std::string last;
  int err = 0;
  ~Beneath() {
    if (owned && fd >= 0) ::close(fd);
  }
};

void stepBeneath(int root, std::string_view rel, Beneath& out) {
  out.fd = root;
  out.owned = false;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  for (;;) {
    const std::size_t slash = rel.find('/');
    if (slash == std::string_view::npos) {
      out.last.assign(rel);
      return;
    }
    const std::string element(rel.substr(0, slash));
    rel.remove_prefix(slash + 1);
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    if (element.empty() || element == ".") continue;
    // Nothing above the held folder is reached from it.
    const int next = element == ".." ? -1 : ::openat(out.fd, element.c_str(), kStepFlags);
    if (next < 0) {
      out.err = element == ".." ? EXDEV : errno;
      if (out.owned) ::close(out.fd);
      out.fd = -1;
      out.owned = false;
      return;
    }
    if (out.owned) ::close(out.fd);
    out.fd = next;
    out.owned = true;
  }
}

support::Error replacedError(const std::string& path) {
  return support::Error("open " + path + ": it was replaced after it was found");
}

// "mallory, uid 1001", or the number alone when the account has no name here.
std::string accountText(uid_t uid) {
  std::string text = "uid " + std::to_string(uid);
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_name != nullptr &&
      found->pw_name[0] != '\0')
    text = std::string(found->pw_name) + ", " + text;
  return text;
}

}  // namespace

FolderHandle::~FolderHandle() { ::close(static_cast<int>(handle_)); }

support::Result<std::shared_ptr<const FolderHandle>> FolderHandle::open(const std::string& native) {
  const int fd = ::open(native.c_str(), kStepFlags);
  if (fd < 0) return osError("open", native, errno);
  return std::shared_ptr<const FolderHandle>(new FolderHandle(fd, native));
}

support::Result<FileInfo> statBeneath(const FolderHandle& folder, const std::string& rel, bool) {
  const std::string native = joinNative(folder.native(), rel);
  Beneath b;
  stepBeneath(static_cast<int>(folder.handle()), rel, b);
  if (b.fd < 0) return osError("lstat", native, b.err);
  struct stat st;
  if (::fstatat(b.fd, b.last.empty() ? "." : b.last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return osError("lstat", native, errno);
  return infoOf(st, native);
}

ReadOutcome::Kind OpenedFile::openEntry(const std::string& path, const FileInfo& entry, std::uint64_t limit,
                                        OpenedFile& out, support::Error& error, bool& replaced) {
  auto fail = [&](support::Error e, bool other) {
    error = std::move(e);
    replaced = other;
    return ReadOutcome::Kind::Failed;
  };
  // Only what was found as a regular file is opened: opening a device can
  // itself act, and a FIFO never ends.
  if (entry.kind != FileInfo::Kind::Regular) return fail(support::Error("not a regular file"), false);
  Beneath b;
  const char* name = path.c_str();
  if (entry.folder) {
    stepBeneath(static_cast<int>(entry.folder->handle()), entry.inFolder, b);
    if (b.fd < 0) return fail(osError("open", path, b.err), somethingElseThere(b.err) || b.err == EXDEV);
    name = b.last.c_str();
  } else {
    b.fd = AT_FDCWD;
  }
  // Asked before the open, so that a device in the file's place is not
  // opened either; asked again of the opened file, which is what counts.
  struct stat before;
  if (::fstatat(b.fd, name, &before, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(before.st_mode))
    return fail(replacedError(path), true);
  const int fd = ::openat(b.fd, name, kReadFlags);
  if (fd < 0) {
    const int err = errno;
    return fail(err == ELOOP ? replacedError(path) : osError("open", path, err), err == ELOOP);
  }
  OpenedFile f;
  f.handle_ = fd;
  f.path_ = path;
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(osError("stat", path, errno), false);
  if (!S_ISREG(st.st_mode)) return fail(replacedError(path), true);
  if (entry.fileId != 0 &&
      (static_cast<std::uint64_t>(st.st_ino) != entry.fileId || static_cast<std::uint64_t>(st.st_dev) != entry.device))
    return fail(replacedError(path), true);
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit) return ReadOutcome::Kind::TooLarge;
  f.size_ = static_cast<std::uint64_t>(st.st_size);
  out = std::move(f);
  return ReadOutcome::Kind::Ok;
}

namespace {

// How many links one path may pass through, as the kernel allows.
constexpr int kMaxLinkHops = 40;

// The lexical parent of a path made of real folders only (no link in it), so
// that ".." means what it means on disk.
void toParent(std::string& base) {
  if (base == "/") return;
  if (base.empty() || base == ".." || base.ends_with("/..")) {
    base += base.empty() ? ".." : "/..";
    return;
  }
  const std::size_t slash = base.rfind('/');
  if (slash == std::string::npos)
    base.clear();
  else
    base.resize(slash == 0 ? 1 : slash);
}

std::string joined(const std::string& base, std::string_view name) {
  if (base.empty()) return std::string(name);
  std::string out = base;
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Pushes the elements of `path` so that the first is taken first.
void pushElements(std::vector<std::string>& todo, std::string_view path) {
  std::vector<std::string> elements;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) elements.emplace_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) todo.push_back(std::move(*it));
}

}  // namespace

LinkTarget followLink(const std::string& native) {
  LinkTarget out;
  auto failed = [&](int err) {
    out.kind = LinkTarget::Kind::Failed;
    out.error = osError("open", native, err);
    return out;
  };
  // The path is resolved element by element, each link met held to the rule
  // before it is read, so no link is ever followed by the system here.
  std::string base = !native.empty() && native.front() == '/' ? "/" : "";
  std::vector<std::string> todo;
  pushElements(todo, native);
  int hops = 0;
  struct stat st {};
  bool described = false;
  while (!todo.empty()) {
    const std::string element = std::move(todo.back());
    todo.pop_back();
    if (element == ".") continue;
    if (element == "..") {
      toParent(base);
      described = false;
      continue;
    }
    const std::string at = joined(base, element);
    if (::lstat(at.c_str(), &st) != 0) return failed(errno);
    if (S_ISLNK(st.st_mode)) {
      if (++hops > kMaxLinkHops) return failed(ELOOP);
      struct stat folder;
      if (::lstat(base.empty() ? "." : base.c_str(), &folder) != 0) return failed(errno);
      const bool trusted = st.st_uid == ::geteuid() ||
                           (folder.st_uid == st.st_uid && (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0);
      if (!trusted) {
        out.kind = LinkTarget::Kind::Foreign;
        out.owner = accountText(st.st_uid);
        if (at != native) out.via = at;
        return out;
      }
      // A link's own size is the length of its text.
      std::string target(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1, '\0');
      for (;;) {
        const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
        if (n < 0) return failed(errno);
        if (static_cast<std::size_t>(n) < target.size()) {
          target.resize(static_cast<std::size_t>(n));
          break;
        }
        if (target.size() > 65536) return failed(ENAMETOOLONG);
        target.resize(target.size() * 2);
      }
      if (target.empty()) return failed(ENOENT);
      if (target.front() == '/') base = "/";
      pushElements(todo, target);
      described = false;
      continue;
    }
    if (!todo.empty() && !S_ISDIR(st.st_mode)) return failed(ENOTDIR);
    base = at;
    described = true;
  }
  if (!described) {
    if (base.empty()) base = ".";
    if (::lstat(base.c_str(), &st) != 0) return failed(errno);
  }
  out.kind = LinkTarget::Kind::Followed;
  out.info = infoOf(st, base);
  return out;
}

support::Result<std::size_t> OpenedFile::read(std::uint8_t* dst, std::size_t n) {
  // A single call reads at most about 2 GiB on Linux anyway.
  n = std::min<std::size_t>(n, std::size_t{1} << 30);
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(handle_), dst, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return osError("read", path_, errno);
  }
}

support::Result<std::size_t> OpenedFile::readAt(std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
  n = std::min<std::size_t>(n, std::size_t{1} << 30);
  for (;;) {
    const ssize_t got = ::pread(static_cast<int>(handle_), dst, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return osError("read", path_, errno);
  }
}

namespace {

WriteOutcome writeRefused(const std::string& path, std::string_view why) {
  return WriteOutcome::failed(support::Error("refusing to replace " + path + ": " + std::string(why)),
                              WriteOutcome::Kind::Refused);
}

bool writeAll(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

WriteOutcome replaceOwnerOnly(const std::string& path, std::string_view data, const BeforeRename& beforeRename) {
  // Examined, never opened: opening a FIFO would block until someone reads it.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return writeRefused(path, "it is a symbolic link");
    if (!S_ISREG(st.st_mode)) return writeRefused(path, "it is not a regular file");
  } else if (errno != ENOENT) {
    return WriteOutcome::failed(osError("lstat", path, errno));
  }

  // The temporary file lies beside the target, so the rename stays on one
  // file system and is atomic. mkostemp creates it exclusively (a name
  // planted in advance, link or not, is never opened) with mode 0600.
  const std::size_t slash = path.rfind('/');
  std::string temp = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  temp += '.';
  temp += slash == std::string::npos ? path : path.substr(slash + 1);
  temp += ".XXXXXX";
  const int raw = ::mkostemp(temp.data(), O_CLOEXEC);
  if (raw < 0) return WriteOutcome::failed(osError("create", temp, errno));
  bool keepTemp = false;
  struct TempFile {
    int fd;
    const std::string& name;
    const bool& keep;
    ~TempFile() {
      if (fd >= 0) ::close(fd);
      if (!keep) ::unlink(name.c_str());
    }
  } tf{raw, temp, keepTemp};

  // The umask may have narrowed the mode further than the owner's own access.
  if (::fchmod(tf.fd, 0600) != 0) return WriteOutcome::failed(osError("chmod", temp, errno));
  if (!writeAll(tf.fd, data)) return WriteOutcome::failed(osError("write", temp, errno));
  if (::fsync(tf.fd) != 0) return WriteOutcome::failed(osError("sync", temp, errno));
  const int fd = tf.fd;
  tf.fd = -1;
  if (::close(fd) != 0) return WriteOutcome::failed(osError("close", temp, errno));
  if (beforeRename && !beforeRename(temp)) {
    keepTemp = true;
    return WriteOutcome::failed(support::Error("stopped before renaming " + temp + " to " + path));
  }
  // rename replaces the name itself: had a link been planted since the check
  // above, the link would be replaced and its target left as it is.
  if (::rename(temp.c_str(), path.c_str()) != 0) return WriteOutcome::failed(osError("rename", temp, errno));
  keepTemp = true;  // it is the settings file now
  // The rename itself reaches the disk with the folder.
  const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
  if (const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    (void)::fsync(d);
    ::close(d);
  }
  return WriteOutcome{WriteOutcome::Kind::Ok, {}};
}

support::Result<void> createOwnerOnlyIfMissing(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return osError("create", path, errno);
  }
  // The umask may have narrowed the mode further than the owner's own access.
  const bool modeSet = ::fchmod(fd, 0600) == 0;
  const int err = errno;
  ::close(fd);
  if (!modeSet) return osError("chmod", path, err);
  return {};
}

support::Result<void> renameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return osError("rename", from, errno);
  return {};
}

support::Result<void> removeFileIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return osError("remove", path, errno);
  return {};
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return cleanPathWith(name, 0, '/');
  if (name.empty()) return cleanPathWith(dir, 0, '/');
  std::string joined(dir);
  joined.push_back('/');
  joined.append(name);
  return cleanPathWith(joined, 0, '/');
}

std::string lastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

}  // namespace brastow::scan
