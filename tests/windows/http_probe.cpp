// brastow-http-probe.exe METHOD URL [BODY]: one HTTP/1.1 request to a
// loopback address, from a Windows process, so that the Windows agent can be
// driven under Wine by a client whose connection Wine itself owns. Prints the
// answer's body; the exit status is 0 for 200, 1 for another status, 2 when
// there is no answer.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s METHOD http://HOST:PORT/PATH [BODY]\n", argv[0]);
    return 2;
  }
  const std::string method = argv[1], url = argv[2], body = argc > 3 ? argv[3] : "";
  const std::string prefix = "http://";
  if (url.rfind(prefix, 0) != 0) return 2;
  const std::size_t slash = url.find('/', prefix.size());
  const std::string hostPort = url.substr(prefix.size(), slash - prefix.size());
  const std::string path = slash == std::string::npos ? "/" : url.substr(slash);
  const std::size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) return 2;
  std::string host = hostPort.substr(0, colon);
  const std::string port = hostPort.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);

  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 2;
  addrinfo hints{}, *found = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return 2;
  SOCKET s = socket(found->ai_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET || connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) return 2;
  freeaddrinfo(found);

  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + hostPort + "\r\nConnection: close\r\n";
  if (!body.empty())
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  for (std::size_t sent = 0; sent < req.size();) {
    const int n = send(s, req.data() + sent, static_cast<int>(req.size() - sent), 0);
    if (n <= 0) return 2;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[65536];
  for (int n; (n = recv(s, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  closesocket(s);
  const std::size_t head = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || head == std::string::npos) return 2;
  _setmode(_fileno(stdout), _O_BINARY);  // the body as it came, no CR added
  std::fwrite(answer.data() + head + 4, 1, answer.size() - head - 4, stdout);
  return answer.compare(9, 3, "200") == 0 ? 0 : 1;
}
