#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The owner uid of the TCP socket whose own end is `peer` and whose other end
// is `local`, asked of the kernel's socket diagnostics by the exact four
// values; false when there is no such socket or the kernel does not answer.
bool socketOwner(const Endpoint& peer, const Endpoint& local, uid_t& uid) {
  NetlinkSocket nl;
  if (nl.get() < 0) return false;
  // The kernel answers at once; the bound only keeps a broken answer from
  // holding the connection's task.
  timeval tv{1, 0};
  ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;  // one socket, looked up, not a dump
  msg.nlh.nlmsg_seq = 1;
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
  if (::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof msg))
    return false;

  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(nl.get(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return false;
    const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // Only the socket asked about, never a listener the lookup fell back to.
    if (d->id.idiag_sport != peer.port || d->id.idiag_dport != local.port) return false;
    if (!sameAddr(d->id.idiag_src, d->idiag_family, peer) || !sameAddr(d->id.idiag_dst, d->idiag_family, local))
      return false;
    uid = d->idiag_uid;
    return true;
  }
  return false;
}

}  // namespace

bool peerIsOwnUser(const std::string& peerAddr, int peerPort, const std::string& localAddr, int localPort) {
  Endpoint peer, local;
  if (!parseEndpoint(peerAddr, peerPort, peer) || !parseEndpoint(localAddr, localPort, local)) return false;
  if (peer.family != local.family) return false;
  uid_t owner = 0;
  return socketOwner(peer, local, owner) && owner == ::geteuid();
}

void configureListenSocket(socket_t sock) {
  // SO_REUSEADDR only lets the agent restart while old connections linger in
  // TIME_WAIT; without SO_REUSEPORT a port that is listened on stays busy.
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// A second listen() on a listening socket sets its backlog anew.
void widenListenBacklog(socket_t sock) { ::listen(sock, SOMAXCONN); }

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
