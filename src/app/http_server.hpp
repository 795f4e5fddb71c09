#pragma once
// The agent's HTTP/1.1 server. Its own accept loop asks who is at the other
// end of each connection before a byte of it is read, and closes one of
// another account at once; the owner's connections are then served, each on
// a task of its own up to fixed limits, with every request head and body read
// under a cap and a deadline. The routes see the library's request and
// response records.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "app/server_socket.hpp"
#include "support/error.hpp"

namespace brastow::app {

// Answers one request: the status, the headers and the whole body in
// `res.body` (the library's content providers are not used).
using RequestHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

struct ServerLimits {
  // Connections served at once, and of them from one peer address. Each has
  // a task and a descriptor of its own.
  std::size_t maxConnections = 512;
  std::size_t maxConnectionsPerPeer = 384;
  // From a connection's start, or from the first byte of a later request on
  // it, until the end of the request head.
  std::chrono::milliseconds headDeadline{10000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds keepAliveIdle{5000};
  // From the end of the head until the end of the body.
  std::chrono::milliseconds bodyDeadline{30000};
  // How long an answer may wait for the peer to make room for it.
  std::chrono::milliseconds writeStall{30000};
  // The largest request body read; a larger one is refused with 413.
  std::size_t maxBodyBytes = 1 << 20;
};

// Descriptors kept for everything but the server's connections: the scan's
// files, the service's connections, the verdict cache, the listeners.
inline constexpr std::size_t kReservedDescriptors = 256;

// The limits for a process that may hold `descriptorLimit` descriptors: the
// connection limits stay below it, so that an accept and the peer check
// never find the table full because of the server's own connections.
ServerLimits serverLimitsFor(std::size_t descriptorLimit);

class LocalServer {
 public:
  explicit LocalServer(ServerLimits limits);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Called for every request that was read whole, on the connection's task.
  void setHandler(RequestHandler handler);
  void setMaxBodyBytes(std::size_t bytes) { limits_.maxBodyBytes = bytes; }

  // Listens on `host` (a numeric address) and `port`; false with the socket
  // error set when it cannot.
  bool listen(const std::string& host, int port);

  // Accepts and serves until stop(); an error when a listening socket broke.
  support::Result<void> serve();

  // Ends serve(): it stops accepting, and returns once every connection's
  // task has ended.
  void stop();

  bool serving() const { return serving_; }
  const ServerLimits& limits() const { return limits_; }
  std::size_t openConnections() const;

 private:
  struct Listener {
    socket_t sock;
    std::string name;  // host:port as an error names it
  };

  void admit(socket_t sock, const ConnectionEnds& ends);
  void serveConnection(socket_t sock, const ConnectionEnds& ends);
  void release(const std::string& peer);

  ServerLimits limits_;
  RequestHandler handler_;
  std::vector<Listener> listeners_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> serving_{false};

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::size_t open_ = 0;
  std::map<std::string, std::size_t> perPeer_;
};

}  // namespace brastow::app
