/*
 * Starts a child with posix_spawn and connects its standard output and error through file actions
 * built from pipes or pseudo-terminals opened beforehand. The child's ends are then closed here,
 * so a reader sees end of stream once the child exits. ChildProcess keeps the pid, a cached exit
 * status and the read ends: waitExit polls without blocking, stop signals and then blocks, and the
 * destructor kills and reaps a child still running. StreamCollector drains a taken descriptor on
 * its own thread, and readUpTo reads one against a deadline.
 */
#include "harness/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

// Used as the child's environment when ChildOptions gives none.
extern char** environ;

namespace brastow::testing {

namespace {

using namespace std::chrono_literals;

// Both ends are closed on exec: the child gets only the end dup2 gives it.
// [0] is read here, [1] is the child's.
void openStream(Stream kind, int fds[2]) {
  if (kind == Stream::Pipe) {
    // O_CLOEXEC keeps both ends out of the child except where a dup2 file action copies the write
    // end onto 1 or 2, because dup2 clears the flag on the copy.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  } else if (kind == Stream::Terminal) {
    // The master end stays here for reading; O_NOCTTY keeps it from becoming this process's
    // controlling terminal.
    fds[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fds[0] < 0 || ::grantpt(fds[0]) != 0 || ::unlockpt(fds[0]) != 0) throw std::runtime_error("pseudo-terminal");
    fds[1] = ::open(::ptsname(fds[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fds[1] < 0) throw std::runtime_error("pseudo-terminal");
    // The terminal passes the bytes as written (no LF -> CR LF).
    termios t{};
    ::tcgetattr(fds[1], &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fds[1], TCSANOW, &t);
  }
}

// Inherit adds no action, so the child keeps this process's descriptor; Null opens /dev/null
// write-only onto the target inside the child.
void connectStream(posix_spawn_file_actions_t& fa, Stream kind, const int fds[2], int target) {
  if (kind == Stream::Pipe || kind == Stream::Terminal) posix_spawn_file_actions_adddup2(&fa, fds[1], target);
  if (kind == Stream::Null) posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_WRONLY, 0);
}

// The pointers point into `strings`, so the strings must stay alive and unresized until
// posix_spawn has used them.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildOptions agentOptions(const std::string& cwd, Stream out, Stream err) {
  ChildOptions o;
  o.cwd = cwd;
  // Only these three variables reach the agent, with BROWSER naming the program true.
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "BROWSER=true", "HOME=" + cwd};
  o.out = out;
  o.err = err;
  return o;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
  std::vector<std::string> argStore = argv;
  std::vector<char*> args = pointers(argStore);
  std::vector<std::string> envStore = options.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp = pointers(envStore);

  // -1 marks an end that was not opened, so Inherit and Null streams are skipped at close and
  // report -1 from outFd and errFd.
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  openStream(options.out, out);
  openStream(options.err, err);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  connectStream(fa, options.out, out, STDOUT_FILENO);
  connectStream(fa, options.err, err, STDERR_FILENO);
  // The chdir runs in the child before exec; this process's own directory is untouched.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
  // posix_spawn returns an error number instead of setting errno, and argv[0] is taken as a path,
  // not searched in PATH.
  const int rc = posix_spawn(&pid_, argStore.front().c_str(), &fa, nullptr, args.data(),
                             options.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  // If this process kept the child's ends open, a reader would never see end of stream.
  for (int fd : {out[1], err[1]})
    if (fd >= 0) ::close(fd);
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argStore.front());
  }
}

ChildProcess::~ChildProcess() {
  // Only a child not yet reaped is killed, so the pid of one already reaped, which the system may
  // reuse, is never signalled.
  if (pid_ > 0 && status_ == kRunning) stop(SIGKILL);
  for (int fd : {out_, err_})
    if (fd >= 0) ::close(fd);
}

void ChildProcess::signal(int sig) { ::kill(pid_, sig); }

int ChildProcess::waitExit(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Polls every 5 ms with WNOHANG so the wait can end at the limit; a zero limit checks once. Once
  // reaped, the status is cached and returned at once.
  while (status_ == kRunning) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // A killed child reports 128 plus the signal: SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    } else if (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    } else {
      break;
    }
  }
  return status_;
}

void ChildProcess::stop(int sig) {
  // Does nothing for a reaped child; otherwise waitpid blocks with no limit.
  if (status_ != kRunning) return;
  ::kill(pid_, sig);
  int st = 0;
  if (::waitpid(pid_, &st, 0) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Leaves -1 behind so the destructor does not close the descriptor the caller now owns.
int ChildProcess::takeOut() { return std::exchange(out_, -1); }
int ChildProcess::takeErr() { return std::exchange(err_, -1); }

// mu_ and text_ are declared before reader_, so they are constructed before this thread, which
// captures this, starts using them.
StreamCollector::StreamCollector(int fd)
    : reader_([this, fd] {
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
          std::lock_guard<std::mutex> lock(mu_);
          text_.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
      }) {}

// The destructor blocks until the writing side closes the stream.
StreamCollector::~StreamCollector() { finish(); }

std::string StreamCollector::text() {
  std::lock_guard<std::mutex> lock(mu_);
  // A copy taken under the lock; more may arrive afterwards.
  return text_;
}

void StreamCollector::finish() {
  // joinable() turns a second finish, or the destructor after finish, into a no-op.
  if (reader_.joinable()) reader_.join();
}

std::string readUpTo(int fd, std::size_t want, std::chrono::milliseconds limit) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  // Each pass polls for the time left and appends one read of up to 4096 bytes, so the result may
  // hold more than want bytes.
  while (got.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout or poll error ends the loop with what has arrived.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace brastow::testing
