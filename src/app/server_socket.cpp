// What the two platforms' socket code shares: the socket API's own types and
// calls, which httplib.h brings in from the platform's headers.
#include "app/server_socket.hpp"

#include <cstdint>

namespace brastow::app {

bool numericSocketAddress(const std::string& host, int port, sockaddr_storage& addr, socklen_t& len) {
  addr = {};
  auto& v4 = reinterpret_cast<sockaddr_in&>(addr);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(addr);
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof v4;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof v6;
    return true;
  }
  return false;
}

}  // namespace brastow::app
