#include "app/http_server.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "app/http_request.hpp"
#include "support/ascii.hpp"

namespace brastow::app {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks whether the server is stopping.
constexpr int kSliceMs = 200;
constexpr std::size_t kReadChunk = 16 * 1024;
// After an answer that ends the connection, what the peer still sends is read
// and dropped for this long, so that closing with unread bytes does not reset
// the connection before the peer has read the answer (a refused large body).
constexpr auto kLingerTime = std::chrono::seconds(2);
// Connections taken from one listener per wake, so that neither starves.
constexpr int kAcceptsPerWake = 64;
// Answers up to this size leave in one write with their head.
constexpr std::size_t kOneWriteBytes = 64 * 1024;

int millisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count() + 1;
  return static_cast<int>(std::clamp<long long>(left, 0, kSliceMs));
}

// One accepted connection: its bytes read ahead and not yet used, and
// bounded reads and writes.
class Connection {
 public:
  Connection(socket_t sock, const ServerLimits& limits, const std::atomic<bool>& stopping)
      : sock_(sock), limits_(limits), stopping_(stopping) {}
  ~Connection() { closeSocket(sock_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  enum class Fill { Got, Closed, TimedOut, Failed };

  // The bytes read and not yet consumed.
  std::string_view view() const { return std::string_view(buffer_).substr(pos_); }
  void consume(std::size_t n) { pos_ += n; }

  // Reads what has arrived, waiting for it until `deadline`.
  Fill fill(Clock::time_point deadline) {
    // Consumed bytes are dropped once they are half of the buffer, so the
    // copying stays linear in what is read.
    if (pos_ > 0 && pos_ >= buffer_.size() / 2) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    char chunk[kReadChunk];
    for (;;) {
      const long n = receiveSome(sock_, chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return Fill::Got;
      }
      if (n == 0) return Fill::Closed;
      if (n == -2) return Fill::Failed;
      if (stopping_ || Clock::now() >= deadline) return Fill::TimedOut;
      if (waitForSockets(&sock_, 1, false, millisUntil(deadline)) == -2) return Fill::Failed;
    }
  }

  bool writeAll(std::string_view data) {
    auto lastProgress = Clock::now();
    while (!data.empty()) {
      const long n = sendSome(sock_, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        lastProgress = Clock::now();
        continue;
      }
      if (n == -2 || stopping_ || Clock::now() - lastProgress >= limits_.writeStall) return false;
      if (waitForSockets(&sock_, 1, true, kSliceMs) == -2) return false;
    }
    return true;
  }

  // One line (without its end) of at most kMaxLineBytes; 0, or the status to
  // refuse the request with, or -1 when the connection is gone.
  int readLine(Clock::time_point deadline, std::string& line) {
    std::size_t searched = 0;
    for (;;) {
      const std::string_view v = view();
      const std::size_t lf = v.find('\n', searched);
      if (lf != std::string_view::npos) {
        if (lf + 1 > kMaxLineBytes) return 400;
        line.assign(v.substr(0, lf > 0 && v[lf - 1] == '\r' ? lf - 1 : lf));
        consume(lf + 1);
        return 0;
      }
      if (v.size() > kMaxLineBytes) return 400;
      searched = v.size();
      if (fill(deadline) != Fill::Got) return -1;
    }
  }

  // Ends this side, then drops what the peer still sends for a short while.
  void lingeringClose() {
    shutdownSending(sock_);
    const auto until = Clock::now() + kLingerTime;
    char chunk[kReadChunk];
    for (;;) {
      const long n = receiveSome(sock_, chunk, sizeof chunk);
      if (n == 0 || n == -2) return;
      if (n > 0) continue;
      if (stopping_ || Clock::now() >= until) return;
      if (waitForSockets(&sock_, 1, false, millisUntil(until)) == -2) return;
    }
  }

 private:
  socket_t sock_;
  const ServerLimits& limits_;
  const std::atomic<bool>& stopping_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

// The body as framed; 0, or the status to refuse the request with, or -1
// when the connection is gone.
int readBody(Connection& c, const BodyFraming& framing, std::size_t maxBytes, Clock::time_point deadline,
             std::string& body) {
  if (!framing.chunked) {
    const auto length = static_cast<std::size_t>(framing.length);
    while (c.view().size() < length)
      if (c.fill(deadline) != Connection::Fill::Got) return -1;
    body.assign(c.view().substr(0, length));
    c.consume(length);
    return 0;
  }
  std::string line;
  for (;;) {
    if (const int r = c.readLine(deadline, line); r != 0) return r;
    const auto size = chunkSize(line);
    if (!size) return 400;
    if (*size == 0) break;
    if (*size > maxBytes - body.size()) return 413;
    const auto n = static_cast<std::size_t>(*size);
    while (c.view().size() < n + 2)
      if (c.fill(deadline) != Connection::Fill::Got) return -1;
    const std::string_view v = c.view();
    if (v.substr(n, 2) != "\r\n") return 400;
    body.append(v.substr(0, n));
    c.consume(n + 2);
  }
  // Trailer lines are read under the head's bounds and dropped.
  std::size_t trailerBytes = 0;
  for (std::size_t lines = 0;; ++lines) {
    if (const int r = c.readLine(deadline, line); r != 0) return r;
    if (line.empty()) return 0;
    trailerBytes += line.size() + 2;
    if (lines >= kMaxHeaderLines || trailerBytes > kMaxHeadBytes) return 431;
  }
}

// A refusal of the reading layer: no body, and the connection ends.
void refuse(Connection& c, int status) {
  httplib::Response res;
  res.status = status;
  if (c.writeAll(responseHead(res, 0, true))) c.lingeringClose();
}

}  // namespace

ServerLimits serverLimitsFor(std::size_t descriptorLimit) {
  ServerLimits limits;
  const std::size_t room =
      descriptorLimit > 2 * kReservedDescriptors ? descriptorLimit - kReservedDescriptors : descriptorLimit / 2;
  limits.maxConnections = std::clamp<std::size_t>(room, 1, limits.maxConnections);
  limits.maxConnectionsPerPeer = std::min(limits.maxConnectionsPerPeer, limits.maxConnections);
  return limits;
}

LocalServer::LocalServer(ServerLimits limits) : limits_(limits) {
  // Held from now on, so that the check needs nothing new when descriptors
  // run short; should it fail now, each check tries again.
  (void)preparePeerCheck();
}

LocalServer::~LocalServer() {
  stop();
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [&] { return open_ == 0; });
  lock.unlock();
  for (const Listener& l : listeners_) closeSocket(l.sock);
}

void LocalServer::setHandler(RequestHandler handler) { handler_ = std::move(handler); }

bool LocalServer::listen(const std::string& host, int port) {
  const socket_t sock = openListener(host, port);
  if (sock == INVALID_SOCKET) return false;
  const bool v6 = host.find(':') != std::string::npos;
  listeners_.push_back({sock, (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port)});
  return true;
}

std::size_t LocalServer::openConnections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

void LocalServer::stop() { stopping_ = true; }

support::Result<void> LocalServer::serve() {
  if (listeners_.empty() || listeners_.size() > 4) return support::Error("serve: no listening socket");
  std::vector<socket_t> socks;
  for (const Listener& l : listeners_) socks.push_back(l.sock);
  serving_ = true;
  std::optional<support::Error> failure;
  while (!stopping_ && !failure) {
    clearSocketError();
    if (waitForSockets(socks.data(), socks.size(), false, kSliceMs) == -2) {
      failure = support::Error("accept tcp " + listeners_[0].name + ": " + lastSocketErrorText());
      break;
    }
    for (const Listener& l : listeners_) {
      for (int i = 0; i < kAcceptsPerWake && !stopping_; ++i) {
        socket_t sock = INVALID_SOCKET;
        ConnectionEnds ends;
        clearSocketError();
        const AcceptResult r = acceptConnection(l.sock, sock, ends);
        if (r == AcceptResult::Accepted) {
          admit(sock, ends);
          continue;
        }
        if (r == AcceptResult::Failed) failure = support::Error("accept tcp " + l.name + ": " + lastSocketErrorText());
        // With the table full the waiting connection stays queued; a short
        // pause keeps the loop from spinning until a descriptor is free.
        if (r == AcceptResult::Exhausted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        break;
      }
      if (failure) break;
    }
  }
  stopping_ = true;
  {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [&] { return open_ == 0; });
  }
  serving_ = false;
  if (failure) return *failure;
  return {};
}

void LocalServer::admit(socket_t sock, const ConnectionEnds& ends) {
  // Asked before a byte is read: another account's connection costs one
  // look-up and is gone, holding neither memory, nor a task, nor a place
  // among the limits.
  if (!peerIsOwnUser(ends.remoteAddr, ends.remotePort, ends.localAddr, ends.localPort)) {
    closeSocket(sock);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = perPeer_.find(ends.remoteAddr);
    if (open_ >= limits_.maxConnections || (it != perPeer_.end() && it->second >= limits_.maxConnectionsPerPeer)) {
      closeSocket(sock);
      return;
    }
    ++open_;
    ++perPeer_[ends.remoteAddr];
  }
  try {
    std::thread([this, sock, ends] {
      serveConnection(sock, ends);
      release(ends.remoteAddr);
    }).detach();
  } catch (const std::exception&) {
    closeSocket(sock);
    release(ends.remoteAddr);
  }
}

void LocalServer::release(const std::string& peer) {
  std::lock_guard<std::mutex> lock(mu_);
  if (const auto it = perPeer_.find(peer); it != perPeer_.end() && --it->second == 0) perPeer_.erase(it);
  --open_;
  // Under the lock: the server may be gone as soon as it is released.
  idle_.notify_all();
}

void LocalServer::serveConnection(socket_t sock, const ConnectionEnds& ends) {
  try {
    Connection c(sock, limits_, stopping_);
    auto headDeadline = Clock::now() + limits_.headDeadline;
    for (bool first = true; !stopping_; first = false) {
      if (!first) {
        // A kept-alive connection waits for its next request's first byte,
        // unless that request was sent along with the last one.
        if (c.view().empty() && c.fill(Clock::now() + limits_.keepAliveIdle) != Connection::Fill::Got) return;
        headDeadline = Clock::now() + limits_.headDeadline;
      }
      HeadScan scan;
      std::size_t headEnd = 0;
      HeadState state;
      while ((state = scanHead(c.view(), scan, headEnd)) == HeadState::Incomplete)
        if (c.fill(headDeadline) != Connection::Fill::Got) return;
      if (state == HeadState::RequestLineTooLong) return refuse(c, 414);
      if (state == HeadState::HeaderTooLarge) return refuse(c, 431);

      httplib::Request req;
      BodyFraming framing;
      const int headStatus = parseRequestHead(c.view().substr(0, headEnd), req, framing);
      c.consume(headEnd);
      if (headStatus != 0) return refuse(c, headStatus);
      if (!framing.chunked && framing.length > limits_.maxBodyBytes) return refuse(c, 413);
      req.remote_addr = ends.remoteAddr;
      req.remote_port = ends.remotePort;
      req.local_addr = ends.localAddr;
      req.local_port = ends.localPort;

      if (framing.expectContinue && !c.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) return;
      const int bodyStatus =
          readBody(c, framing, limits_.maxBodyBytes, Clock::now() + limits_.bodyDeadline, req.body);
      if (bodyStatus < 0) return;
      if (bodyStatus > 0) return refuse(c, bodyStatus);

      httplib::Response res;
      bool close = !framing.keepAlive;
      try {
        if (handler_) handler_(req, res);
      } catch (const std::exception&) {
        res = httplib::Response();
        res.status = 500;
        close = true;
      }
      if (res.status < 0) res.status = 200;
      close = close || stopping_ || support::equalsIgnoringAsciiCase(res.get_header_value("Connection"), "close");
      // A HEAD answer tells the length of the body it leaves out.
      const bool withBody = req.method != "HEAD";
      std::string head = responseHead(res, res.body.size(), close);
      bool written;
      if (withBody && res.body.size() <= kOneWriteBytes) {
        head += res.body;
        written = c.writeAll(head);
      } else {
        written = c.writeAll(head) && (!withBody || c.writeAll(res.body));
      }
      if (!written) return;
      if (close) return c.lingeringClose();
    }
  } catch (const std::exception&) {
    // Out of memory amid a request: the connection ends, the server goes on.
  }
}

}  // namespace brastow::app
