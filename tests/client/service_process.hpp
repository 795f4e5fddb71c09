/*
 * Starts the scan service as a child with the given arguments placed after "--port 0". It reads
 * the child's output one byte at a time up to the first newline to learn the port it was given,
 * then hands the rest of the output to a collector, which log() reads. The destructor sends
 * SIGTERM and then finishes the collector. unusedPort binds a loopback socket to port 0, reads
 * back the port the kernel chose, and closes the socket, so the port was free at that moment.
 */
#pragma once
// Runs brastow-scan-service as a child process on a free loopback port and
// keeps what it logs.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness/child_process.hpp"

namespace brastow::client::testing {

class ServiceProcess {
 public:
  explicit ServiceProcess(std::vector<std::string> args)
      : process_(withProgram(std::move(args)), pipedOut()) {
    std::string first;
    char c;
    while (read(process_.outFd(), &c, 1) == 1 && c != '\n') first += c;
    const std::string prefix = "listening on 127.0.0.1:";
    if (first.rfind(prefix, 0) != 0) throw std::runtime_error("unexpected first line: " + first);
    port_ = std::stoi(first.substr(prefix.size()));
    log_ = std::make_unique<brastow::testing::StreamCollector>(process_.takeOut());
  }
  ~ServiceProcess() {
    process_.stop(SIGTERM);
    log_->finish();
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  int port() const { return port_; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() { return log_->text(); }

 private:
  static std::vector<std::string> withProgram(std::vector<std::string> args) {
    // Port 0 lets the kernel choose a port, which the constructor then reads back from the first
    // line.
    args.insert(args.begin(), {std::string(BRASTOW_BIN_DIR) + "/brastow-scan-service", "--port", "0"});
    return args;
  }
  static brastow::testing::ChildOptions pipedOut() {
    brastow::testing::ChildOptions o;
    o.out = brastow::testing::Stream::Pipe;
    return o;
  }

  brastow::testing::ChildProcess process_;
  int port_ = 0;
  std::unique_ptr<brastow::testing::StreamCollector> log_;
};

// A loopback port that nothing listens on (bound once, then released).
inline int unusedPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

}  // namespace brastow::client::testing
