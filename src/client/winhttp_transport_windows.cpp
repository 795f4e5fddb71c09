// The transport on WinHTTP: the system's trusted roots and proxy settings,
// redirects never followed. WinHTTP's time-outs apply per operation, so
// every blocking step is given what is left of one 120 s deadline, which
// makes it a time-out for the whole exchange.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "client/http_transport.hpp"

namespace brastow::client {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kExchangeTimeout = std::chrono::milliseconds(120'000);

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

support::Error lastError(std::string_view what) {
  DWORD code = GetLastError();
  char buf[512] = {0};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleA("winhttp.dll"), code, 0, buf, sizeof buf, nullptr);
  std::string text(buf, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return support::Error(std::string(what) + ": " + text);
}

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET x) : h(x) {}
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

bool validHeaderValue(std::string_view v) {
  for (char ch : v) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

class WinHttpTransport final : public HttpTransport {
 public:
  WinHttpTransport()
      : session_(WinHttpOpen(L"Brastow-Agent/1.0", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0)) {}

  support::Result<HttpResponse> Post(const HttpRequest& req) override {
    std::lock_guard<std::mutex> lock(mu_);
    const auto deadline = Clock::now() + kExchangeTimeout;
    if (!session_.h) return support::Error("create request", lastError("WinHttpOpen"));

    std::wstring url = widen(req.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
      return support::Error("create request", lastError("parse \"" + req.url + "\""));
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
      return support::Error("create request", support::Error("parse \"" + req.url + "\": unsupported scheme"));
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);

    std::wstring headers;
    for (const auto& [name, value] : req.headers) {
      if (!validHeaderValue(value))
        return support::Error("send request", support::Error("invalid value for header \"" + name + "\""));
      headers += widen(name + ": " + value + "\r\n");
    }

    Handle connection(WinHttpConnect(session_.h, host.c_str(), parts.nPort, 0));
    if (!connection.h) return support::Error("create request", lastError("WinHttpConnect"));
    DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    Handle request(WinHttpOpenRequest(connection.h, L"POST", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!request.h) return support::Error("create request", lastError("WinHttpOpenRequest"));
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request.h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);

    if (!giveRemaining(request.h, deadline) ||
        !WinHttpSendRequest(request.h, headers.c_str(), static_cast<DWORD>(headers.size()),
                            const_cast<char*>(req.body.data()), static_cast<DWORD>(req.body.size()),
                            static_cast<DWORD>(req.body.size()), 0) ||
        !giveRemaining(request.h, deadline) || !WinHttpReceiveResponse(request.h, nullptr))
      return support::Error("send request", lastError("POST " + req.url));

    HttpResponse resp;
    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
    resp.status = static_cast<int>(status);
    readHeaders(request.h, resp);

    while (true) {
      DWORD available = 0;
      if (!giveRemaining(request.h, deadline) || !WinHttpQueryDataAvailable(request.h, &available))
        return support::Error("read response", lastError("read body"));
      if (available == 0) break;
      std::size_t at = resp.body.size();
      resp.body.resize(at + available);
      DWORD got = 0;
      if (!WinHttpReadData(request.h, resp.body.data() + at, available, &got))
        return support::Error("read response", lastError("read body"));
      resp.body.resize(at + got);
    }
    return resp;
  }

 private:
  // Hands the next blocking step what is left of the deadline; false (with
  // the time-out error set) when nothing is left.
  static bool giveRemaining(HINTERNET h, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      SetLastError(ERROR_WINHTTP_TIMEOUT);
      return false;
    }
    int ms = static_cast<int>(left);
    return WinHttpSetTimeouts(h, ms, ms, ms, ms) != FALSE;
  }

  static void readHeaders(HINTERNET h, HttpResponse& resp) {
    DWORD size = 0;
    WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (size == 0) return;
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
      return;
    raw.resize(size / sizeof(wchar_t));
    std::string text = narrow(raw);
    std::string_view rest = text;
    bool first = true;  // the status line
    while (!rest.empty()) {
      std::size_t eol = rest.find('\n');
      std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
      if (first) {
        first = false;
        continue;
      }
      std::string_view t = trimBlanks(line);
      std::size_t colon = t.find(':');
      if (t.empty() || colon == std::string_view::npos) continue;
      resp.headers.emplace_back(std::string(trimBlanks(t.substr(0, colon))),
                                std::string(trimBlanks(t.substr(colon + 1))));
    }
  }

  std::mutex mu_;
  Handle session_;
};

}  // namespace

std::unique_ptr<HttpTransport> NewHttpTransport() { return std::make_unique<WinHttpTransport>(); }

}  // namespace brastow::client
