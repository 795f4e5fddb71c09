#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "app/file_system.hpp"

namespace brastow::app {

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

ReadOutcome failed(support::Error e) {
  ReadOutcome r;
  r.kind = ReadOutcome::Kind::Failed;
  r.error = std::move(e);
  return r;
}

ReadOutcome tooLarge() {
  ReadOutcome r;
  r.kind = ReadOutcome::Kind::TooLarge;
  return r;
}

std::unique_ptr<std::uint8_t[]> allocate(std::size_t n) {
  // Not value-initialised: the bytes are overwritten by the read.
  return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[n]);
}

}  // namespace

support::Result<FileInfo> statNoFollow(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return osError("lstat", path, errno);
  FileInfo info;
  info.kind = kindOf(st.st_mode);
  info.size = static_cast<std::int64_t>(st.st_size);
  return info;
}

support::Result<std::vector<std::string>> readDirNames(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return osError("open", path, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return osError("readdirent", path, err);
      return names;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

ReadOutcome readWholeFile(const std::string& path, std::uint64_t limit) {
  // Non-blocking, so that opening a FIFO with no writer returns at once; it has
  // no effect on reading a regular file.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return failed(osError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return failed(osError("stat", path, errno));
  // FIFOs, sockets and devices never end or block; only plain files are read.
  if (!S_ISREG(st.st_mode)) return failed(support::Error("not a regular file"));
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit) return tooLarge();

  // One byte more than the size found, to see whether the file has grown.
  std::size_t cap = static_cast<std::size_t>(st.st_size) + 1;
  auto buf = allocate(cap);
  if (!buf) return failed(osError("read", path, ENOMEM));
  std::size_t got = 0;
  for (;;) {
    while (got < cap) {
      const ssize_t n = ::read(fd.get(), buf.get() + got, cap - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return failed(osError("read", path, errno));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < cap) break;
    // The buffer is full, so the file grew after it was opened.
    if (got > limit) return tooLarge();
    std::uint64_t want = std::max<std::uint64_t>(static_cast<std::uint64_t>(cap) * 2, cap + 1);
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
      want = std::max<std::uint64_t>(want, static_cast<std::uint64_t>(st.st_size) + 1);
    const std::size_t newCap = static_cast<std::size_t>(std::min<std::uint64_t>(want, limit + 1));
    auto bigger = allocate(newCap);
    if (!bigger) return failed(osError("read", path, ENOMEM));
    std::memcpy(bigger.get(), buf.get(), got);
    buf = std::move(bigger);
    cap = newCap;
  }
  ReadOutcome r;
  r.kind = ReadOutcome::Kind::Ok;
  r.content = FileBytes(std::move(buf), got);
  return r;
}

namespace {

WriteOutcome writeFailed(support::Error e, WriteOutcome::Kind kind = WriteOutcome::Kind::Failed) {
  WriteOutcome w;
  w.kind = kind;
  w.error = std::move(e);
  return w;
}

WriteOutcome writeRefused(const std::string& path, std::string_view why) {
  return writeFailed(support::Error("refusing to replace " + path + ": " + std::string(why)),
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
    return writeFailed(osError("lstat", path, errno));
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
  if (raw < 0) return writeFailed(osError("create", temp, errno));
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
  if (::fchmod(tf.fd, 0600) != 0) return writeFailed(osError("chmod", temp, errno));
  if (!writeAll(tf.fd, data)) return writeFailed(osError("write", temp, errno));
  if (::fsync(tf.fd) != 0) return writeFailed(osError("sync", temp, errno));
  const int fd = tf.fd;
  tf.fd = -1;
  if (::close(fd) != 0) return writeFailed(osError("close", temp, errno));
  if (beforeRename && !beforeRename(temp)) {
    keepTemp = true;
    return writeFailed(support::Error("stopped before renaming " + temp + " to " + path));
  }
  // rename replaces the name itself: had a link been planted since the check
  // above, the link would be replaced and its target left as it is.
  if (::rename(temp.c_str(), path.c_str()) != 0) return writeFailed(osError("rename", temp, errno));
  keepTemp = true;  // it is the settings file now
  // The rename itself reaches the disk with the folder.
  const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
  if (const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    (void)::fsync(d);
    ::close(d);
  }
  return WriteOutcome{WriteOutcome::Kind::Ok, {}};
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

}  // namespace brastow::app
