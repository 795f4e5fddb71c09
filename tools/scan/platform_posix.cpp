/*
 * The POSIX side of the platform layer: arguments and environment come as the C library gives
 * them, and stops arrive as SIGINT or SIGTERM. installStopHandlers opens a non-blocking pipe whose
 * write end the handler writes a byte to, so a waitForStop in poll() wakes at once. The handler
 * and the waits share the stopSignals counter. Without the pipe, waits fall back to 50 ms sleeps.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform.hpp"

namespace brastow::scantool {
namespace {

std::atomic<int> stopSignals{0};
// Written by the signal handler so that a wait in poll() wakes at once.
int wakeFds[2] = {-1, -1};

void onStopSignal(int) {
  // A count of 1 or more before this signal means a second stop; _exit is used because a handler
  // may only call async-signal-safe functions.
  if (stopSignals.fetch_add(1) >= 1) _exit(kInterruptedStatus);
  if (wakeFds[1] >= 0) {
    const char byte = 1;
    // write may change errno under code the signal interrupted, so it is put back.
    const int saved = errno;
    (void)!write(wakeFds[1], &byte, 1);
    errno = saved;
  }
}

}  // namespace

std::vector<std::string> commandArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

std::optional<std::string> environmentValue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool isTerminal(Stream s) { return isatty(s == Stream::Out ? STDOUT_FILENO : STDERR_FILENO) == 1; }

int terminalColumns() {
  winsize ws{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

void prepareStreams() { signal(SIGPIPE, SIG_IGN); }

void installStopHandlers() {
  if (pipe(wakeFds) == 0) {
    for (int fd : wakeFds) {
      fcntl(fd, F_SETFD, FD_CLOEXEC);
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
  }
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  // Reads and writes in progress go on: the run stops after the file in hand.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool stopRequested() { return stopSignals.load() > 0; }

bool waitForStop(std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (!stopRequested()) {
    // Rounded up so that, say, 0.3 ms left still waits 1 ms rather than ending the wait early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (wakeFds[0] < 0) {
      // No pipe to wake on: look again every 50 ms.
      struct timespec ts {0, static_cast<long>(std::min<long long>(left.count(), 50)) * 1000000L};
      nanosleep(&ts, nullptr);
      continue;
    }
    pollfd p{wakeFds[0], POLLIN, 0};
    (void)poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
  }
  return stopRequested();
}

}  // namespace brastow::scantool
