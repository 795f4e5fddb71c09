#pragma once
// A program of this build started as a child process for a test, with its
// standard output and error connected as the test needs, and what it writes
// collected. The process is killed and reaped when its owner ends.

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brastow::testing {

// What a child's standard output or error is.
enum class Stream {
  Inherit,   // this process's own
  Pipe,      // a pipe read here
  Terminal,  // a pseudo-terminal read here, raw: bytes pass as written
  Null,      // /dev/null
};

struct ChildOptions {
  std::string cwd;                              // empty: this process's
  std::optional<std::vector<std::string>> env;  // none: this process's environment
  Stream out = Stream::Inherit;
  Stream err = Stream::Inherit;
};

// How the tests start brastow-agent: in `cwd`, which is also its home, with
// the browser opener (which may find xdg-open) pointed at a program that does
// nothing.
ChildOptions agentOptions(const std::string& cwd, Stream out, Stream err);

class ChildProcess {
 public:
  // waitExit's answer while the process runs.
  static constexpr int kRunning = -1000;

  // Starts argv[0] (a path) with `argv`; throws when it cannot be started.
  ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig);
  // The exit status (128 + the signal for a killed process), or kRunning when
  // it has not ended within `limit`.
  int waitExit(std::chrono::milliseconds limit);
  // Sends `sig` and waits for the end, however long it takes.
  void stop(int sig);

  // This side of a Pipe or Terminal stream, -1 for the others. The caller that
  // takes one closes it; the others are closed with this object.
  int outFd() const { return out_; }
  int errFd() const { return err_; }
  int takeOut();
  int takeErr();

 private:
  pid_t pid_ = -1;
  int status_ = kRunning;
  int out_ = -1, err_ = -1;
};

// Reads `fd` on a thread of its own until the end of the stream, then closes it.
class StreamCollector {
 public:
  explicit StreamCollector(int fd);
  ~StreamCollector();
  StreamCollector(const StreamCollector&) = delete;
  StreamCollector& operator=(const StreamCollector&) = delete;

  // What has arrived so far.
  std::string text();
  // Waits for the end of the stream.
  void finish();

 private:
  std::mutex mu_;
  std::string text_;
  std::thread reader_;
};

// Reads `fd` until `want` bytes have arrived, the stream ends or `limit` passes.
std::string readUpTo(int fd, std::size_t want, std::chrono::milliseconds limit);

}  // namespace brastow::testing
