#pragma once
// Helpers of the walk's tests: trees that cannot be looked at, for root as
// for anyone, and a thread with a small stack.

#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace brastow::testing {

// Root reads any folder whatever its mode; without these two capabilities it
// meets the mode like anyone else.
inline constexpr const char* kNoFileAccessOverride = "-dac_override,-dac_read_search";

// Takes the file-access override away from the calling thread only (the
// capability sets are per thread); nothing to take when not root.
inline void dropFileAccessOverride() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) std::abort();
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[0].effective &= ~(1u << cap);
  if (::syscall(SYS_capset, &header, data) != 0) std::abort();
}

// The words that start a program without the override (setpriv, from
// util-linux); none when not root.
inline std::vector<std::string> withoutFileAccessOverride() {
  if (::geteuid() != 0) return {};
  return {"/usr/bin/setpriv", std::string("--bounding-set=") + kNoFileAccessOverride,
          std::string("--inh-caps=") + kNoFileAccessOverride};
}

// Runs `fn` on a thread of its own with a stack of `stackBytes`, without the
// file-access override, and waits for it.
inline void runOnSmallThread(std::size_t stackBytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (pthread_attr_setstacksize(&attr, stackBytes) != 0) std::abort();
  pthread_t t;
  auto body = [](void* p) -> void* {
    dropFileAccessOverride();
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  if (pthread_create(&t, &attr, body, const_cast<std::function<void()>*>(&fn)) != 0) std::abort();
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// A chain of `depth` folders named "d" below `dir`, made level by level
// through descriptors, since its full path passes the length limit; the
// folder at level `fileAt` also holds a file "f.exe".
inline void makeChain(const std::string& dir, int depth, int fileAt) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 1; fd >= 0 && level <= depth; ++level) {
    if (::mkdirat(fd, "d", 0755) != 0) std::abort();
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    if (level == fileAt) {
      const int f = ::openat(fd, "f.exe", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (f < 0 || ::write(f, "MZ", 2) != 2) std::abort();
      ::close(f);
    }
  }
  if (fd < 0) std::abort();
  ::close(fd);
}

// Cuts the chain below `dir` every `every` levels, each lower part moved up
// into `dir` (as "d1", "d2", ...), so that every part can be removed by path.
inline void cutChain(const std::string& dir, int every) {
  const int top = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string from = "d";
  for (int part = 1;; ++part) {
    int fd = ::openat(top, from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 1; fd >= 0 && level < every; ++level) {
      const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    if (fd < 0) break;
    std::string to = "d";
    to += std::to_string(part);
    const bool moved = ::renameat(fd, "d", top, to.c_str()) == 0;
    ::close(fd);
    if (!moved) break;
    from = to;
  }
  ::close(top);
}

}  // namespace brastow::testing
