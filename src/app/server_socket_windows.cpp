/*
 * Implements the server socket functions on Winsock. The peer check finds the connection's owning
 * process in the system TCP table and compares that process's token user with this process's own.
 * Listeners start Winsock once, bind exclusively and are made non-blocking. Accepted sockets are
 * set non-blocking again and get TCP_NODELAY. The wait, read and write calls map Winsock results
 * onto the -1 and -2 codes the header gives.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "app/server_socket.hpp"
#include "support/unique_handle_windows.hpp"

namespace brastow::app {

namespace {

struct Endpoint {
  int family = 0;
  std::uint8_t addr[16] = {};
  // The tables keep a port in the low 16 bits of a DWORD, which is why the lookups mask with
  // 0xFFFF.
  DWORD port = 0;  // network byte order, as the TCP tables hold it
};

bool parseEndpoint(const std::string& text, int port, Endpoint& ep) {
  // Ports outside 1 to 65535 are refused, so port 0 never reaches a table lookup.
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
    // The first call, with a null buffer and a size of 0, only learns the size: it fails with
    // ERROR_INSUFFICIENT_BUFFER and sets size.
    const DWORD rc = GetExtendedTcpTable(buf.get(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    if (rc == NO_ERROR && buf) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return nullptr;
    // Room for 16 more IPv6 rows, the larger row type, absorbs connections opened between calls;
    // after five tries the table is given up.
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
      // The peer's own end is the row's local end and the agent's end is the row's remote end. All
      // four values must match.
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
  // No row matched. A pid of 0 is also what the caller takes as failure.
  return 0;
}

using support::KernelHandle;

// The TokenUser of a process's token; empty when it cannot be read.
std::unique_ptr<std::uint8_t[]> tokenUser(HANDLE process) {
  KernelHandle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, token.put())) return nullptr;
  DWORD size = 0;
  // This sizing call fails on purpose and reports the needed size in size.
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
  // The agent's own user is read once per process. If that first read failed it stays empty, and
  // every later check answers false.
  static const auto own = tokenUser(GetCurrentProcess());
  if (!own) return false;
  // A connection made by this same process is accepted without opening the process.
  if (pid == GetCurrentProcessId()) return true;
  // A process that cannot be opened with limited query rights counts as another user.
  KernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.get()) return false;
  const auto theirs = tokenUser(process.get());
  // The check passes only when both token users hold an equal SID.
  return theirs && EqualSid(reinterpret_cast<TOKEN_USER*>(theirs.get())->User.Sid,
                            reinterpret_cast<const TOKEN_USER*>(own.get())->User.Sid);
}

// The check opens nothing that can run out: the tables and tokens it reads
// are memory, and Windows has no per-process limit of sockets or handles
// that the server's connections could use up.
bool preparePeerCheck() { return true; }

// Windows has no limit of open sockets per process; the connection limits
// are then their own fixed values.
std::size_t raiseDescriptorLimit() { return static_cast<std::size_t>(1) << 20; }

namespace {

bool startWinsock() {
  // WSAStartup runs at most once, through the local static. A failure is kept, so later listeners
  // fail at once.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

std::string numericAddr(const sockaddr_storage& a, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    port = ntohs(v4.sin_port);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
  } else if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    port = ntohs(v6.sin6_port);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  }
  return text;
}

bool setNonBlocking(SOCKET s) {
  u_long yes = 1;
  return ioctlsocket(s, FIONBIO, &yes) == 0;
}

}  // namespace

socket_t openListener(const std::string& host, int port) {
  if (!startWinsock()) return INVALID_SOCKET;
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (!numericSocketAddress(host, port, addr, len)) {
    // The error is set so that lastSocketErrorText reports an invalid argument.
    WSASetLastError(WSAEINVAL);
    return INVALID_SOCKET;
  }
  // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the listener.
  const SOCKET s = WSASocketW(addr.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return INVALID_SOCKET;
  // Windows lets any process take over a port bound with SO_REUSEADDR; the
  // exclusive option makes a busy port fail instead.
  BOOL yes = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
  if (addr.ss_family == AF_INET6) {
    DWORD only = 1;
    // An IPv6 listener takes IPv6 only and leaves IPv4 connections to a listener of its own.
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only), sizeof only);
  }
  // The error is saved before closesocket, which may overwrite it, and is restored after the
  // close.
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(s, SOMAXCONN) != 0 || !setNonBlocking(s)) {
    const int err = WSAGetLastError();
    closesocket(s);
    WSASetLastError(err);
    return INVALID_SOCKET;
  }
  return s;
}

AcceptResult acceptConnection(socket_t listener, socket_t& accepted, ConnectionEnds& ends) {
  sockaddr_storage remote{};
  int len = sizeof remote;
  const SOCKET s = accept(listener, reinterpret_cast<sockaddr*>(&remote), &len);
  if (s == INVALID_SOCKET) {
    switch (WSAGetLastError()) {
      case WSAEMFILE:
      case WSAENOBUFS:
        return AcceptResult::Exhausted;
      case WSAENOTSOCK:
      case WSAEINVAL:
      case WSAEOPNOTSUPP:
      case WSAEFAULT:
      case WSANOTINITIALISED:
        return AcceptResult::Failed;
      default:  // WSAEWOULDBLOCK, WSAECONNRESET, WSAEINTR and the network's own errors
        return AcceptResult::Nothing;
    }
  }
  sockaddr_storage local{};
  int localLen = sizeof local;
  // An accepted socket inherits the listener's non-blocking mode.
  if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 || !setNonBlocking(s)) {
    closesocket(s);
    return AcceptResult::Nothing;
  }
  ends.remoteAddr = numericAddr(remote, ends.remotePort);
  ends.localAddr = numericAddr(local, ends.localPort);
  // Small answers (each poll) leave at once instead of after a delayed ACK.
  BOOL yes = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
  accepted = s;
  return AcceptResult::Accepted;
}

int waitForSockets(const socket_t* socks, std::size_t count, bool forWrite, int timeoutMs) {
  WSAPOLLFD fds[4];
  if (count == 0 || count > 4) return -2;
  // None or more than four sockets is answered as a failure, -2.
  for (std::size_t i = 0; i < count; ++i) fds[i] = {socks[i], static_cast<SHORT>(forWrite ? POLLOUT : POLLIN), 0};
  const int n = WSAPoll(fds, static_cast<ULONG>(count), timeoutMs);
  // Unlike the POSIX version, any WSAPoll failure is answered with -2.
  if (n == SOCKET_ERROR) return -2;
  if (n == 0) return -1;
  for (std::size_t i = 0; i < count; ++i)
    if (fds[i].revents != 0) return static_cast<int>(i);
  return -1;
}

long receiveSome(socket_t sock, char* buf, std::size_t size) {
  // The length is clamped to 1 << 30 so that it fits an int; a larger buffer is simply read in
  // part.
  const int n = recv(sock, buf, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
  if (n >= 0) return n;
  const int err = WSAGetLastError();
  return err == WSAEWOULDBLOCK || err == WSAEINTR ? -1 : -2;
}

long sendSome(socket_t sock, const char* data, std::size_t size) {
  const int n = send(sock, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
  if (n > 0) return n;
  const int err = WSAGetLastError();
  // A send that returns 0 is treated as a failure, -2.
  return n < 0 && (err == WSAEWOULDBLOCK || err == WSAEINTR) ? -1 : -2;
}

void shutdownSending(socket_t sock) { shutdown(sock, SD_SEND); }

void closeSocket(socket_t sock) { closesocket(sock); }

bool lastSocketErrorMeansNoIPv6() {
  const int err = WSAGetLastError();
  // WSAEPFNOSUPPORT is taken as a sign of no IPv6 as well.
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
  // When the system has no text for the code, the text reads "socket error" followed by the
  // number.
  std::string text = len > 0 && msg != nullptr ? std::string(msg, len) : "socket error " + std::to_string(err);
  // The buffer FormatMessageA allocated is released with LocalFree.
  if (msg != nullptr) LocalFree(msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // Trailing line breaks and spaces have been trimmed from the system's text before it is
  // returned.
  return text;
}

}  // namespace brastow::app
