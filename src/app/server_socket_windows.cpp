#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "app/server_socket.hpp"

namespace brastow::app {

namespace {

struct Endpoint {
  int family = 0;
  std::uint8_t addr[16] = {};
  DWORD port = 0;  // network byte order, as the TCP tables hold it
};

bool parseEndpoint(const std::string& text, int port, Endpoint& ep) {
  if (port <= 0 || port > 65535) return false;
  ep.port = htons(static_cast<u_short>(port));
  if (inet_pton(AF_INET, text.c_str(), ep.addr) == 1) {
    ep.family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), ep.addr) == 1) {
    ep.family = AF_INET6;
    return true;
  }
  return false;
}

// The system's table of TCP connections with their owning processes, for one
// address family. It can grow between the size query and the copy.
std::unique_ptr<std::uint8_t[]> tcpTable(int family) {
  DWORD size = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::unique_ptr<std::uint8_t[]> buf(size ? new (std::nothrow) std::uint8_t[size] : nullptr);
    if (size && !buf) return nullptr;
    const DWORD rc = GetExtendedTcpTable(buf.get(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    if (rc == NO_ERROR && buf) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return nullptr;
    size += 16 * sizeof(MIB_TCP6ROW_OWNER_PID);
  }
  return nullptr;
}

// The process that owns the connection whose own end is `peer` and whose
// other end is `local`; 0 when there is none.
DWORD owningProcess(const Endpoint& peer, const Endpoint& local) {
  const auto table = tcpTable(peer.family);
  if (!table) return 0;
  if (peer.family == AF_INET) {
    const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.get());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& r = t->table[i];
      if (std::memcmp(&r.dwLocalAddr, peer.addr, 4) == 0 && (r.dwLocalPort & 0xFFFF) == peer.port &&
          std::memcmp(&r.dwRemoteAddr, local.addr, 4) == 0 && (r.dwRemotePort & 0xFFFF) == local.port)
        return r.dwOwningPid;
    }
  } else {
    const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.get());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& r = t->table[i];
      if (std::memcmp(r.ucLocalAddr, peer.addr, 16) == 0 && (r.dwLocalPort & 0xFFFF) == peer.port &&
          std::memcmp(r.ucRemoteAddr, local.addr, 16) == 0 && (r.dwRemotePort & 0xFFFF) == local.port)
        return r.dwOwningPid;
    }
  }
  return 0;
}

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* put() { return &h_; }

 private:
  HANDLE h_;
};

// The TokenUser of a process's token; empty when it cannot be read.
std::unique_ptr<std::uint8_t[]> tokenUser(HANDLE process) {
  Handle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, token.put())) return nullptr;
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return nullptr;
  std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[size]);
  if (!buf || !GetTokenInformation(token.get(), TokenUser, buf.get(), size, &size)) return nullptr;
  return buf;
}

}  // namespace

bool peerIsOwnUser(const std::string& peerAddr, int peerPort, const std::string& localAddr, int localPort) {
  Endpoint peer, local;
  if (!parseEndpoint(peerAddr, peerPort, peer) || !parseEndpoint(localAddr, localPort, local)) return false;
  if (peer.family != local.family) return false;
  const DWORD pid = owningProcess(peer, local);
  if (pid == 0) return false;
  static const auto own = tokenUser(GetCurrentProcess());
  if (!own) return false;
  if (pid == GetCurrentProcessId()) return true;
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.get()) return false;
  const auto theirs = tokenUser(process.get());
  return theirs && EqualSid(reinterpret_cast<TOKEN_USER*>(theirs.get())->User.Sid,
                            reinterpret_cast<const TOKEN_USER*>(own.get())->User.Sid);
}

void configureListenSocket(socket_t sock) {
  // Windows lets any process take over a port bound with SO_REUSEADDR; the
  // exclusive option makes a busy port fail instead.
  BOOL yes = TRUE;
  ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

// Winsock ignores a second listen() on a listening socket; the Windows build
// compiles the library with the larger backlog instead (src/CMakeLists.txt).
void widenListenBacklog(socket_t) {}

bool lastSocketErrorMeansNoIPv6() {
  const int err = WSAGetLastError();
  return err == WSAEAFNOSUPPORT || err == WSAEPROTONOSUPPORT || err == WSAEADDRNOTAVAIL || err == WSAEPFNOSUPPORT;
}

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
