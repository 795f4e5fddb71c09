// The transport on WinHTTP: the system's trusted roots (WinHTTP verifies TLS
// peers by default), redirects never followed, and one deadline for the whole
// exchange: WinHTTP's time-outs are per operation, so each operation is given
// only what is left of the 120 s.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <string>
#include <string_view>

#include "client/http_transport.hpp"
#include "support/unique_handle_windows.hpp"
#include "support/wide_windows.hpp"

namespace brastow::client {
namespace {

constexpr std::chrono::milliseconds kExchangeTimeout{120'000};

using support::widen;

// The system's text for a WinHTTP or Win32 error code.
std::string errorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE mod = GetModuleHandleW(L"winhttp.dll");
  DWORD n = 0;
  // WinHTTP's own codes have their texts in winhttp.dll's message table, so that module is tried
  // first. The system table serves as the fallback for any other code, and for a WinHTTP code the
  // module could not format.
  if (mod && code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST)
    n = FormatMessageW(flags | FORMAT_MESSAGE_FROM_HMODULE, mod, code, 0,
                       reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0)
    n = FormatMessageW(flags | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0,
                       reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n != 0 && buf) {
    // The text is converted with the flag set to true, and any trailing line breaks, spaces and
    // periods are then trimmed so that the result can sit inside a longer error message.
    text = support::toWtf8(std::wstring_view(buf, n), true);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.'))
      text.pop_back();
  }
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate `buf`, which has to be released with
  // LocalFree whether or not any text was found.
  if (buf) LocalFree(buf);
  // A time-out's system text is replaced so that it names the single budget for the whole exchange
  // rather than one operation's.
  if (code == ERROR_WINHTTP_TIMEOUT) text = "the operation timed out (120 s for the whole exchange)";
  if (code == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW) text = kHeadersTooLarge;
  if (text.empty()) text = "WinHTTP error " + std::to_string(code);
  return text;
}

// What says the service was never reached (http_transport.hpp), or 0.
int unreachedCode(DWORD code) {
  // Only a failed name lookup, a failed connection and the TLS failures listed here count as never
  // having reached the service. Every other code gives 0.
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return kNameNotResolved;
    case ERROR_WINHTTP_CANNOT_CONNECT: return kNotConnected;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: return kTlsFailed;
    default: return 0;
  }
}

// A session, connection or request of WinHTTP.
struct InternetHandleTraits {
  using Handle = HINTERNET;
  static HINTERNET none() { return nullptr; }
  static bool valid(HINTERNET h) { return h != nullptr; }
  static void close(HINTERNET h) { WinHttpCloseHandle(h); }
};
using Handle = support::UniqueHandle<InternetHandleTraits>;

class WinHttpTransport final : public HttpTransport {
 public:
  support::Result<HttpResponse> Post(const HttpRequest& req) override {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + kExchangeTimeout;
    // Never less than 1 ms: WinHTTP reads 0 as no time-out at all, so a spent deadline must still
    // give the smallest real limit.
    auto left = [&]() -> int {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      return ms < 1 ? 1 : static_cast<int>(ms);
    };
    // The step name wraps the system's text, and the inner error carries the unreached code so
    // that callers can tell the two kinds of failure apart.
    auto fail = [](std::string_view step, DWORD code) {
      return support::Error(step, support::Error(errorText(code), unreachedCode(code)));
    };

    std::wstring url = widen(req.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // Lengths of -1 make WinHttpCrackUrl point into `url` instead of copying. The parts are
    // therefore copied out at once, while `url` is still alive.
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
        static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
      return fail("create request", GetLastError());
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";
    // Any scheme other than https is sent without TLS.
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

    Handle session(WinHttpOpen(L"brastow-agent/1.0", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return fail("send request", GetLastError());
    // Redirects are refused on the session and again on the request itself.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    // Resolving, connecting, sending and receiving all start with what is left of the deadline.
    // The receive limits are set again later because time has passed by then.
    const int t = left();
    WinHttpSetTimeouts(session.get(), t, t, t, t);

    Handle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return fail("send request", GetLastError());
    Handle request(WinHttpOpenRequest(connection.get(), L"POST", path.c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return fail("send request", GetLastError());
    WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    // WinHTTP's own default is the same; it is stated so both transports
    // refuse the same answers.
    DWORD headerBytes = static_cast<DWORD>(kMaxHeaderBytes);
    WinHttpSetOption(request.get(), WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &headerBytes, sizeof headerBytes);

    std::wstring headers;
    for (const auto& [k, v] : req.headers) {
      // A line break in a value (the API key comes from the settings) would
      // end the header and start a forged one.
      for (char ch : v) {
        unsigned char c = static_cast<unsigned char>(ch);
        // Control bytes other than tab, and DEL, are refused. For example, a value "k\r\nX: y"
        // fails at '\r' (0x0D) before any request is sent.
        if ((c < 0x20 && c != '\t') || c == 0x7F)
          return support::Error("send request", support::Error("invalid value for header \"" + k + "\""));
      }
      headers += widen(k) + L": " + widen(v) + L"\r\n";
    }
    // The whole body goes as the optional data of this one call, with its total length equal to
    // its own size, so no WinHttpWriteData follows.
    if (!WinHttpSendRequest(request.get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                            const_cast<char*>(req.body.data()), static_cast<DWORD>(req.body.size()),
                            static_cast<DWORD>(req.body.size()), 0))
      return fail("send request", GetLastError());
    DWORD rt = static_cast<DWORD>(left());
    WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &rt, sizeof rt);
    WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &rt, sizeof rt);
    if (!WinHttpReceiveResponse(request.get(), nullptr)) return fail("send request", GetLastError());

    HttpResponse resp;
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return fail("send request", GetLastError());
    resp.status = static_cast<int>(status);

    // A query with no buffer only reports the size needed, in bytes. ERROR_INSUFFICIENT_BUFFER is
    // captured right away, before any other call can change the last error.
    size = 0;
    WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    const DWORD queryError = GetLastError();
    // Checked here as well: not every WinHTTP enforces its option.
    if (size / sizeof(wchar_t) > kMaxHeaderBytes)
      return support::Error("send request", support::Error(kHeadersTooLarge));
    if (queryError == ERROR_INSUFFICIENT_BUFFER && size > 0) {
      // `size` is in bytes, so the buffer holds size / 2 wide characters.
      std::wstring raw(size / sizeof(wchar_t), L'\0');
      if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF,
                              WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
        raw.resize(size / sizeof(wchar_t));
        std::string text = support::toWtf8(raw, true);
        std::size_t pos = text.find("\r\n");  // skip the status line
        // For "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", the loop reads "A: b", skips the empty line, and
        // stops when the last CRLF ends the text.
        while (pos != std::string::npos && pos + 2 < text.size()) {
          std::size_t start = pos + 2;
          pos = text.find("\r\n", start);
          std::string_view line(text.data() + start, (pos == std::string::npos ? text.size() : pos) - start);
          std::size_t colon = line.find(':');
          if (line.empty() || colon == std::string_view::npos) continue;
          std::string_view value = line.substr(colon + 1);
          while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
          while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
          // Names are kept as sent, and a repeated header gives one pair for each time it appears.
          resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
      }
    }

    for (;;) {
      // Each wait for more data gets only what is left of the deadline.
      rt = static_cast<DWORD>(left());
      WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &rt, sizeof rt);
      DWORD avail = 0;
      if (!WinHttpQueryDataAvailable(request.get(), &avail)) return fail("read response", GetLastError());
      if (avail == 0) break;
      std::size_t old = resp.body.size();
      // The check is written as a subtraction so that the sum cannot overflow. `old` never exceeds
      // kMaxAnswerBytes, because every growth is checked first.
      if (avail > kMaxAnswerBytes - old)
        return support::Error("read response", support::Error(kAnswerTooLarge));
      resp.body.resize(old + avail);
      DWORD got = 0;
      if (!WinHttpReadData(request.get(), resp.body.data() + old, avail, &got))
        return fail("read response", GetLastError());
      // The body is trimmed to the bytes actually read. A read of 0 bytes ends the body, just as
      // no available data does.
      resp.body.resize(old + got);
      if (got == 0) break;
    }
    return resp;
  }
};

}  // namespace

// Each call builds a separate transport. Post opens its own session for every exchange, so no
// handle is shared between calls.
std::unique_ptr<HttpTransport> NewHttpTransport() { return std::make_unique<WinHttpTransport>(); }

}  // namespace brastow::client
