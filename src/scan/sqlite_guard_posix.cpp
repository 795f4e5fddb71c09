#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "scan/file_system.hpp"
#include "scan/sqlite_guard.hpp"

namespace brastow::scan {

namespace {

using OpenCall = int (*)(const char*, int, int);

OpenCall realOpen = nullptr;
thread_local SqliteRefusal lastRefusal;

// SQLite's "open": every open of a file goes through it, the journals' too.
int guardedOpen(const char* path, int flags, int mode) {
  // A link at the last element is never followed: it could lead to a file
  // the account that planted it chose.
  const int fd = realOpen(path, flags | O_NOFOLLOW, mode);
  if (fd < 0) {
    if (errno == ELOOP) lastRefusal = SqliteRefusal{path, "it is a symbolic link"};
    return fd;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  // SQLite also opens the folder (to flush a rename or a new file into it)
  // and /dev/null (to keep the low descriptor numbers taken); neither is
  // read as a database.
  if (S_ISDIR(st.st_mode) || (S_ISCHR(st.st_mode) && std::strcmp(path, "/dev/null") == 0)) return fd;
  const Ownership own = ownershipOf(fd, path);
  if (own.kind == Ownership::Kind::Own) return fd;
  lastRefusal = SqliteRefusal{path, own.why};
  ::close(fd);
  errno = EACCES;
  return -1;
}

}  // namespace

support::Result<void> guardSqliteOpens() {
  static std::once_flag once;
  static support::Result<void> installed;
  std::call_once(once, [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xGetSystemCall == nullptr || vfs->xSetSystemCall == nullptr) {
      installed = support::Error("SQLite's file layer cannot check who owns the files it opens");
      return;
    }
    realOpen = reinterpret_cast<OpenCall>(vfs->xGetSystemCall(vfs, "open"));
    if (realOpen == nullptr ||
        vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(guardedOpen)) != SQLITE_OK)
      installed = support::Error("SQLite's file layer cannot check who owns the files it opens");
  });
  return installed;
}

SqliteRefusal takeSqliteRefusal() { return std::exchange(lastRefusal, SqliteRefusal{}); }

}  // namespace brastow::scan
