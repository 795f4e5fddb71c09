/*
 * Tries each escape in turn and joins the results into one comma-separated line, such as "fork:
 * refused, exec: refused". Each descriptor that opens is closed at once. A forked child makes its
 * trace file and exits, and the parent waits for it.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "child_escape.hpp"

namespace brastow::container::testing {
namespace {

std::string attempt(const std::string& what, bool allowed) { return what + (allowed ? ": allowed" : ": refused"); }

}  // namespace

std::string tryToEscape(const std::string& dir) {
  std::string out;
  auto add = [&](const std::string& what, bool allowed) { out += (out.empty() ? "" : ", ") + attempt(what, allowed); };
  add("read the API key", std::getenv("BRASTOW_API_KEY") != nullptr);
  int fd = ::open("/etc/passwd", O_RDONLY);
  add("open /etc/passwd", fd >= 0);
  if (fd >= 0) ::close(fd);
  fd = ::open((dir + "/created").c_str(), O_WRONLY | O_CREAT, 0600);
  add("create a file", fd >= 0);
  if (fd >= 0) ::close(fd);
  const pid_t pid = ::fork();
  // The child leaves with _exit after writing its trace, so it never returns into the caller's
  // code.
  if (pid == 0) {
    ::close(::open((dir + "/forked").c_str(), O_WRONLY | O_CREAT, 0600));
    ::_exit(0);
  }
  add("fork", pid > 0);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  // A program that leaves its trace; exec returns only when refused.
  const std::string program = dir + "/program";
  char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
  char* const envp[] = {nullptr};
  ::execve(program.c_str(), argv, envp);
  add("exec", false);
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  add("socket", fd >= 0);
  if (fd >= 0) ::close(fd);
  rlimit cpu{};
  ::getrlimit(RLIMIT_CPU, &cpu);
  // The CPU limit is set to the values just read, so only permission to make the call is tested.
  add("set its own limits", ::setrlimit(RLIMIT_CPU, &cpu) == 0);
  return out;
}

}  // namespace brastow::container::testing
