#pragma once
// The listening socket's platform details (server_socket_posix.cpp,
// server_socket_windows.cpp).

#include <string>

#include <httplib.h>

namespace brastow::app {

// Options of the listening socket. Unlike the library's defaults they never
// let two processes share the port: a second agent must fail to start instead
// of silently splitting the connections with the first.
void configureListenSocket(socket_t sock);

// Lets the listening socket queue as many connections as the system allows.
void widenListenBacklog(socket_t sock);

// True when the program at the other end of a loopback connection runs as
// this process's own user: the owner of the peer's socket (Linux) or the user
// of the process owning the peer's connection (Windows). `peerAddr` and
// `peerPort` are the peer's end as the accepting side sees it, `localAddr`
// and `localPort` the agent's. Whenever the owner cannot be established the
// answer is false.
bool peerIsOwnUser(const std::string& peerAddr, int peerPort, const std::string& localAddr, int localPort);

// True when the last socket error says that this machine has no IPv6 loopback
// (no IPv6 stack, or no ::1 address), as opposed to a busy or refused port.
bool lastSocketErrorMeansNoIPv6();

// Clears this thread's last socket error, before a call that may set it.
void clearSocketError();

// The text of the last socket error of this thread, as the system words it.
std::string lastSocketErrorText();

}  // namespace brastow::app
