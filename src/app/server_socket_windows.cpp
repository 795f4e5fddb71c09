#include <winsock2.h>
#include <windows.h>

#include "app/server_socket.hpp"

namespace brastow::app {

void configureListenSocket(socket_t sock) {
  // Windows lets any process take over a port bound with SO_REUSEADDR; the
  // exclusive option makes a busy port fail instead.
  BOOL yes = TRUE;
  ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

// Winsock ignores a second listen() on a listening socket; the Windows build
// compiles the library with the larger backlog instead (src/CMakeLists.txt).
void widenListenBacklog(socket_t) {}

void clearSocketError() { WSASetLastError(0); }

std::string lastSocketErrorText() {
  const int err = WSAGetLastError();
  if (err == 0) return "unknown error";
  char* msg = nullptr;
  const DWORD len = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(err), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                   reinterpret_cast<char*>(&msg), 0, nullptr);
  std::string text = len > 0 && msg != nullptr ? std::string(msg, len) : "socket error " + std::to_string(err);
  if (msg != nullptr) LocalFree(msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace brastow::app
