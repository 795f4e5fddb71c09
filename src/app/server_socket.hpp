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

// Clears this thread's last socket error, before a call that may set it.
void clearSocketError();

// The text of the last socket error of this thread, as the system words it.
std::string lastSocketErrorText();

}  // namespace brastow::app
