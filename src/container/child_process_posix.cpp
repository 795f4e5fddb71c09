#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "container/child_process.hpp"

namespace brastow::container {
namespace {

support::Error sysError(const std::string& what, int err) { return support::Error(what + ": " + std::strerror(err)); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Opened without blocking, so a FIFO put in the file's place cannot hold
// the scan; only a regular file is handed on.
support::Result<int> openInput(const ChildInput& input, bool* replaced) {
  const std::string& path = input.path;
  auto otherFile = [&] {
    if (replaced != nullptr) *replaced = true;
    return support::Error("open " + path + ": it was replaced after it was found");
  };
  // A link there now is not what was examined: the path given leads to the
  // file itself, a link already followed where it may be.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ELOOP) return otherFile();
    return sysError("open " + path, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return support::Error("open " + path + ": not a regular file");
  }
  if (input.fileId != 0 && (static_cast<std::uint64_t>(st.st_ino) != input.fileId ||
                            static_cast<std::uint64_t>(st.st_dev) != input.device)) {
    ::close(fd);
    return otherFile();
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// After the end of its output the child has at most `grace` left to exit;
// one that closed its output and lives on is killed.
ChildEnd reap(pid_t pid, ChildEnd::Kind ifKilled, std::chrono::milliseconds grace = std::chrono::milliseconds(0)) {
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + grace;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, ifKilled == ChildEnd::Kind::Exited ? WNOHANG : 0);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) break;
    if (r == 0) {
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(pid, SIGKILL);
        ifKilled = ChildEnd::Kind::TimedOut;
        continue;
      }
      ::usleep(1000);
    }
  }
  ChildEnd end;
  if (ifKilled != ChildEnd::Kind::Exited) {
    end.kind = ifKilled;
  } else if (WIFEXITED(status)) {
    end.kind = ChildEnd::Kind::Exited;
    end.code = WEXITSTATUS(status);
  } else {
    end.code = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    // SIGXCPU is the soft processor-time limit; nothing else sends it.
    end.kind = end.code == SIGXCPU ? ChildEnd::Kind::OverTime : ChildEnd::Kind::Killed;
  }
  return end;
}

}  // namespace

support::Result<ChildEnd> runChild(const std::string& program, const std::vector<std::string>& args,
                                   const ChildInput& input, const ChildLimits& limits,
                                   const std::function<bool(support::Bytes)>& onOutput, bool* replaced) {
  (void)limits.memoryBytes;  // set by the child on itself, before it reads
  auto in = openInput(input, replaced);
  if (!in) return in.error();
  Fd inFd(*in);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return sysError("pipe", errno);
  Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  // A larger pipe passes a member in fewer turns between the two processes;
  // refused (a system limit), the default serves.
  (void)::fcntl(readEnd.get(), F_SETPIPE_SZ, 1 << 20);

  // The limits grow with what the child takes in (the file) and puts out.
  struct stat st {};
  const std::uint64_t inBytes = ::fstat(inFd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  std::uint64_t outBytes = 0;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inFd.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else of the scanning process (its sockets, its cache) reaches
  // the child, whether or not it was opened close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // An empty environment: nothing of the scan's (its API key first) is the
  // child's to read.
  char* noEnvironment[] = {nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), noEnvironment);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return sysError("start " + program, spawned);
  writeEnd.reset();
  inFd.reset();

  using Clock = std::chrono::steady_clock;
  Clock::duration waited{};
  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  // The child set the soft limit for what it takes in; it is raised (never
  // past the hard limit the child set) as the output grows.
  auto cpuSeconds = [](std::chrono::milliseconds ms) { return static_cast<rlim_t>((ms.count() + 999) / 1000); };
  rlim_t cpuSet = cpuSeconds(limits.cpu(inBytes, 0));
  auto ended = [&](ChildEnd end) {
    end.cpuLimit = std::chrono::seconds(cpuSet);
    end.wallClockLimit = limits.wallClock(inBytes, outBytes);
    return end;
  };
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limits.wallClock(inBytes, outBytes) - waited);
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      return ended(reap(pid, ChildEnd::Kind::TimedOut));
    }
    pollfd p{readEnd.get(), POLLIN, 0};
    const auto before = Clock::now();
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    waited += Clock::now() - before;
    if (ready < 0) {
      if (errno == EINTR) continue;
      ::kill(pid, SIGKILL);
      return ended(reap(pid, ChildEnd::Kind::Stopped));
    }
    if (ready == 0) continue;
    const ssize_t n = ::read(readEnd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return ended(reap(pid, ChildEnd::Kind::Exited,
                        std::chrono::duration_cast<std::chrono::milliseconds>(limits.wallClock(inBytes, outBytes) - waited)));
    outBytes += static_cast<std::uint64_t>(n);
    const rlim_t cpu = cpuSeconds(limits.cpu(inBytes, outBytes));
    rlimit now{};
    if (cpu > cpuSet && ::prlimit(pid, RLIMIT_CPU, nullptr, &now) == 0) {
      const rlimit raised{std::min(cpu, now.rlim_max), now.rlim_max};
      if (::prlimit(pid, RLIMIT_CPU, &raised, nullptr) == 0) cpuSet = raised.rlim_cur;
    }
    if (!onOutput(support::Bytes(buffer.data(), static_cast<std::size_t>(n)))) {
      ::kill(pid, SIGKILL);
      return ended(reap(pid, ChildEnd::Kind::Stopped));
    }
  }
}

std::string besideThisProgram(const std::string& name) {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return name;
  std::string self(buf, static_cast<std::size_t>(n));
  const std::size_t slash = self.rfind('/');
  return slash == std::string::npos ? name : self.substr(0, slash + 1) + name;
}

}  // namespace brastow::container
