#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "app/server_socket.hpp"

namespace brastow::app {

namespace {

// An address in the form the socket tables use: 4 bytes for IPv4, 16 for IPv6.
struct Endpoint {
  int family = 0;
  std::uint8_t addr[16] = {};
  std::uint16_t port = 0;  // network byte order
};

bool parseEndpoint(const std::string& text, int port, Endpoint& ep) {
  if (port <= 0 || port > 65535) return false;
  ep.port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, text.c_str(), ep.addr) == 1) {
    ep.family = AF_INET;
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), ep.addr) == 1) {
    ep.family = AF_INET6;
    return true;
  }
  return false;
}

// An IPv6 socket connected to an IPv4 address reports it in its mapped form,
// ::ffff:a.b.c.d.
bool sameAddr(const std::uint32_t* diag, int diagFamily, const Endpoint& ep) {
  if (diagFamily == ep.family) return std::memcmp(diag, ep.addr, ep.family == AF_INET ? 4 : 16) == 0;
  if (diagFamily != AF_INET6 || ep.family != AF_INET) return false;
  static const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const auto* b = reinterpret_cast<const std::uint8_t*>(diag);
  return std::memcmp(b, kMapped, 12) == 0 && std::memcmp(b + 12, ep.addr, 4) == 0;
}

// The one socket-diagnostics socket of the process, opened ahead of time and
// kept: a check that opened its own per connection could not be made once
// the descriptors ran short, and would then refuse the owner as well.
class DiagSocket {
 public:
  static DiagSocket& instance() {
    static DiagSocket s;
    return s;
  }

  bool prepare() {
    std::lock_guard<std::mutex> lock(mu_);
    return openLocked();
  }

  // The owner uid of the TCP socket whose own end is `peer` and whose other
  // end is `local`, asked of the kernel by the exact four values; false when
  // there is no such socket or the kernel does not answer.
  bool owner(const Endpoint& peer, const Endpoint& local, uid_t& uid) {
    std::lock_guard<std::mutex> lock(mu_);
    // One more try on a socket opened afresh when the kept one has broken.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!openLocked()) return false;
      switch (askLocked(peer, local, uid)) {
        case Answer::Owner:
          return true;
        case Answer::NoSuchSocket:
          return false;
        case Answer::Broken:
          ::close(fd_);
          fd_ = -1;
          break;
      }
    }
    return false;
  }

 private:
  enum class Answer { Owner, NoSuchSocket, Broken };

  bool openLocked() {
    if (fd_ >= 0) return true;
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) return false;
    // The kernel answers at once; the bound only keeps a broken answer from
    // holding the accept loop.
    timeval tv{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return true;
  }

  Answer askLocked(const Endpoint& peer, const Endpoint& local, uid_t& uid) {
    // A late answer to an earlier question that timed out may still wait;
    // it is dropped, and answers are matched by their sequence number too.
    alignas(nlmsghdr) char buf[8192];
    for (int i = 0; i < 64 && ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
    }
    const std::uint32_t seq = ++seq_;
    struct {
      nlmsghdr nlh;
      inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;  // one socket, looked up, not a dump
    msg.nlh.nlmsg_seq = seq;
    msg.req.sdiag_family = static_cast<std::uint8_t>(peer.family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_sport = peer.port;
    msg.req.id.idiag_dport = local.port;
    std::memcpy(msg.req.id.idiag_src, peer.addr, sizeof peer.addr);
    std::memcpy(msg.req.id.idiag_dst, local.addr, sizeof local.addr);
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
      sent = ::sendto(fd_, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof msg)) return Answer::Broken;

    // A few datagrams at most: stale ones are passed over, never waited on
    // without a bound.
    for (int reads = 0; reads < 8; ++reads) {
      ssize_t n;
      do {
        n = ::recv(fd_, buf, sizeof buf, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return Answer::Broken;
      // The messages of one datagram, each checked to lie inside it.
      const auto size = static_cast<std::size_t>(n);
      for (std::size_t off = 0; off + sizeof(nlmsghdr) <= size;) {
        const char* message = buf + off;
        const auto* h = reinterpret_cast<const nlmsghdr*>(message);
        if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size - off) break;
        off += NLMSG_ALIGN(h->nlmsg_len);
        if (h->nlmsg_seq != seq) continue;
        if (h->nlmsg_type == NLMSG_ERROR) return Answer::NoSuchSocket;
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
          return Answer::NoSuchSocket;
        const auto* d = reinterpret_cast<const inet_diag_msg*>(message + NLMSG_HDRLEN);
        // Only the socket asked about, never a listener the lookup fell back to.
        if (d->id.idiag_sport != peer.port || d->id.idiag_dport != local.port) return Answer::NoSuchSocket;
        if (!sameAddr(d->id.idiag_src, d->idiag_family, peer) || !sameAddr(d->id.idiag_dst, d->idiag_family, local))
          return Answer::NoSuchSocket;
        uid = d->idiag_uid;
        return Answer::Owner;
      }
    }
    return Answer::Broken;
  }

  std::mutex mu_;
  int fd_ = -1;
  std::uint32_t seq_ = 0;
};

}  // namespace

bool peerIsOwnUser(const std::string& peerAddr, int peerPort, const std::string& localAddr, int localPort) {
  Endpoint peer, local;
  if (!parseEndpoint(peerAddr, peerPort, peer) || !parseEndpoint(localAddr, localPort, local)) return false;
  if (peer.family != local.family) return false;
  uid_t owner = 0;
  return DiagSocket::instance().owner(peer, local, owner) && owner == ::geteuid();
}

bool preparePeerCheck() { return DiagSocket::instance().prepare(); }

std::size_t raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // An unlimited hard limit is still capped by the kernel's nr_open.
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && lim.rlim_max == RLIM_INFINITY) {
      raised.rlim_cur = 1 << 20;
      (void)::setrlimit(RLIMIT_NOFILE, &raised);
    }
    (void)::getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(1) << 20 : static_cast<std::size_t>(lim.rlim_cur);
}

namespace {

std::string numericAddr(const sockaddr_storage& a, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    port = ntohs(v4.sin_port);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
  } else if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    port = ntohs(v6.sin6_port);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace

socket_t openListener(const std::string& host, int port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (!numericSocketAddress(host, port, addr, len)) {
    errno = EINVAL;
    return INVALID_SOCKET;
  }
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return INVALID_SOCKET;
  // SO_REUSEADDR only lets the agent restart while old connections linger in
  // TIME_WAIT; without SO_REUSEPORT a port that is listened on stays busy.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (addr.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return INVALID_SOCKET;
  }
  return fd;
}

AcceptResult acceptConnection(socket_t listener, socket_t& accepted, ConnectionEnds& ends) {
  sockaddr_storage remote{};
  socklen_t len = sizeof remote;
  const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&remote), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    switch (errno) {
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        return AcceptResult::Exhausted;
      case EBADF:
      case EINVAL:
      case ENOTSOCK:
      case EOPNOTSUPP:
      case EFAULT:
        return AcceptResult::Failed;
      default:  // EAGAIN, EINTR, ECONNABORTED, EPROTO and the network's own errors
        return AcceptResult::Nothing;
    }
  }
  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
    ::close(fd);
    return AcceptResult::Nothing;
  }
  ends.remoteAddr = numericAddr(remote, ends.remotePort);
  ends.localAddr = numericAddr(local, ends.localPort);
  // Small answers (each poll) leave at once instead of after a delayed ACK.
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  accepted = fd;
  return AcceptResult::Accepted;
}

int waitForSockets(const socket_t* socks, std::size_t count, bool forWrite, int timeoutMs) {
  pollfd fds[4];
  if (count == 0 || count > 4) return -2;
  for (std::size_t i = 0; i < count; ++i) fds[i] = {socks[i], static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  const int n = ::poll(fds, count, timeoutMs);
  // Short of memory for the wait is a moment to wait again, not a failure.
  if (n < 0) return errno == EINTR || errno == ENOMEM || errno == EAGAIN ? -1 : -2;
  if (n == 0) return -1;
  for (std::size_t i = 0; i < count; ++i)
    if (fds[i].revents != 0) return static_cast<int>(i);
  return -1;
}

long receiveSome(socket_t sock, char* buf, std::size_t size) {
  const ssize_t n = ::recv(sock, buf, size, 0);
  if (n >= 0) return static_cast<long>(n);
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
}

long sendSome(socket_t sock, const char* data, std::size_t size) {
  const ssize_t n = ::send(sock, data, size, MSG_NOSIGNAL);
  if (n > 0) return static_cast<long>(n);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? -1 : -2;
}

void shutdownSending(socket_t sock) { ::shutdown(sock, SHUT_WR); }

void closeSocket(socket_t sock) { ::close(sock); }

bool lastSocketErrorMeansNoIPv6() {
  return errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT || errno == EADDRNOTAVAIL;
}

void clearSocketError() { errno = 0; }

std::string lastSocketErrorText() {
  const int err = errno;
  if (err == 0) return "unknown error";
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return reason;
}

}  // namespace brastow::app
