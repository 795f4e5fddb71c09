#pragma once
// The server's sockets as the platform has them (server_socket_posix.cpp,
// server_socket_windows.cpp): listening, accepting, waiting, reading and
// writing without blocking, and the owner of a connection's other end.

#include <cstddef>
#include <string>

#include <httplib.h>

namespace brastow::app {

// The two ends of an accepted connection, as numeric addresses.
struct ConnectionEnds {
  std::string remoteAddr;
  int remotePort = -1;
  std::string localAddr;
  int localPort = -1;
};

// Raises the soft limit of open descriptors to the hard limit where the
// system has one; answers the soft limit then in force (a large number where
// there is no such limit).
std::size_t raiseDescriptorLimit();

// Opens what the peer check needs before any connection arrives, so that a
// check never has to find a descriptor of its own when many are in use.
// False when it could not be opened now; the check then tries again itself.
bool preparePeerCheck();

// True when the program at the other end of a loopback connection runs as
// this process's own user: the owner of the peer's socket (Linux) or the user
// of the process owning the peer's connection (Windows). `peerAddr` and
// `peerPort` are the peer's end as the accepting side sees it, `localAddr`
// and `localPort` the agent's. Whenever the owner cannot be established the
// answer is false.
bool peerIsOwnUser(const std::string& peerAddr, int peerPort, const std::string& localAddr, int localPort);

// `host` (a numeric IPv4 or IPv6 address) and `port` as a socket address in
// `addr`, `len` bytes of it; false when `host` is neither.
bool numericSocketAddress(const std::string& host, int port, sockaddr_storage& addr, socklen_t& len);

// A listening TCP socket on `host`:`port` (a numeric IPv4 or IPv6 address),
// non-blocking, with the system's largest backlog. Unlike the usual server
// defaults its options never let two processes share the port: a second agent
// must fail to start instead of silently splitting the connections with the
// first. INVALID_SOCKET on failure, with the socket error set.
socket_t openListener(const std::string& host, int port);

enum class AcceptResult {
  Accepted,
  Nothing,     // no connection was waiting, or it went away before accept
  Exhausted,   // no descriptor or buffer to be had just now: wait, then retry
  Failed,      // the listening socket itself is broken
};

// Accepts one waiting connection of `listener` as a non-blocking socket with
// small writes sent at once, and tells its two ends.
AcceptResult acceptConnection(socket_t listener, socket_t& accepted, ConnectionEnds& ends);

// Waits up to `timeoutMs` until one of `socks` has a connection or data
// waiting (or, with `forWrite`, room to write). The index of a ready socket,
// -1 on time-out, -2 on failure.
int waitForSockets(const socket_t* socks, std::size_t count, bool forWrite, int timeoutMs);

// Bytes read (>0), 0 at the end of the peer's stream, -1 when nothing is
// waiting now, -2 on failure.
long receiveSome(socket_t sock, char* buf, std::size_t size);

// Bytes written (>0), -1 when there is no room now, -2 on failure.
long sendSome(socket_t sock, const char* data, std::size_t size);

// Ends this side's stream; the peer may still send.
void shutdownSending(socket_t sock);

void closeSocket(socket_t sock);

// True when the last socket error says that this machine has no IPv6 loopback
// (no IPv6 stack, or no ::1 address), as opposed to a busy or refused port.
bool lastSocketErrorMeansNoIPv6();

// Clears this thread's last socket error, before a call that may set it.
void clearSocketError();

// The text of the last socket error of this thread, as the system words it.
std::string lastSocketErrorText();

}  // namespace brastow::app
