#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "app/server_socket.hpp"

namespace brastow::app {

void configureListenSocket(socket_t sock) {
  // SO_REUSEADDR only lets the agent restart while old connections linger in
  // TIME_WAIT; without SO_REUSEPORT a port that is listened on stays busy.
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// A second listen() on a listening socket sets its backlog anew.
void widenListenBacklog(socket_t sock) { ::listen(sock, SOMAXCONN); }

void clearSocketError() { errno = 0; }

std::string lastSocketErrorText() {
  const int err = errno;
  if (err == 0) return "unknown error";
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return reason;
}

}  // namespace brastow::app
