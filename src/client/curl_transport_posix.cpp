// The transport on libcurl: system trusted roots (curl's defaults, peer and
// host verification on), one time-out for the whole exchange, no redirects.
#include <curl/curl.h>

#include <mutex>
#include <string>
#include <string_view>

#include "client/excerpt.hpp"
#include "client/http_transport.hpp"
#include "client/scan_client.hpp"

namespace brastow::client {
namespace {

constexpr long kExchangeTimeoutMs = 120'000;

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A header value may not carry line breaks or other control characters
// (a tab excepted): they would end the header and start a forged one.
bool validHeaderValue(std::string_view v) {
  for (char ch : v) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

struct Exchange {
  HttpResponse resp;
  bool headersDone = false;  // the final answer's header block has ended
  bool inFinalBlock = false;
  bool tooLarge = false;  // the body went past kMaxAnswerBytes
  std::size_t headerBytes = 0;
  bool headersTooLarge = false;  // the header lines went past kMaxHeaderBytes
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  // Counted over every block, so neither endless interim blocks nor one
  // huge block make the agent hold or wait for more.
  if (line.size() > kMaxHeaderBytes - ex->headerBytes) {
    ex->headersTooLarge = true;
    ex->resp.headers.clear();
    return 0;  // curl ends the transfer with a write error
  }
  ex->headerBytes += line.size();
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx block is forgotten.
    ex->resp.headers.clear();
    std::size_t sp = line.find(' ');
    int code = 0;
    if (sp != std::string_view::npos)
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9' && i < sp + 4; ++i)
        code = code * 10 + (line[i] - '0');
    ex->inFinalBlock = code >= 200;
    return line.size();
  }
  std::string_view t = trimBlanks(line);
  if (t.empty()) {
    if (ex->inFinalBlock) ex->headersDone = true;
    return line.size();
  }
  if ((line[0] == ' ' || line[0] == '\t') && !ex->resp.headers.empty()) {
    // An obsolete folded continuation of the previous header's value.
    ex->resp.headers.back().second.append(" ").append(t);
    return line.size();
  }
  std::size_t colon = t.find(':');
  if (colon == std::string_view::npos) return line.size();
  ex->resp.headers.emplace_back(std::string(trimBlanks(t.substr(0, colon))),
                                std::string(trimBlanks(t.substr(colon + 1))));
  return line.size();
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->headersDone = true;  // body bytes only follow a complete header block
  if (size * n > kMaxAnswerBytes - ex->resp.body.size()) {
    ex->tooLarge = true;
    std::string().swap(ex->resp.body);
    return 0;  // curl ends the transfer with a write error
  }
  try {
    ex->resp.body.append(data, size * n);
  } catch (const std::bad_alloc&) {
    return 0;  // curl reports a write error
  }
  return size * n;
}

// What says the service was never reached (http_transport.hpp), or 0.
int unreachedCode(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return kNameNotResolved;
    case CURLE_COULDNT_CONNECT: return kNotConnected;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return kTlsFailed;
    default: return 0;
  }
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
};

class CurlTransport final : public HttpTransport {
 public:
  CurlTransport() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    easy_ = curl_easy_init();
  }
  ~CurlTransport() override {
    if (easy_) curl_easy_cleanup(easy_);
  }
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  support::Result<HttpResponse> Post(const HttpRequest& req) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!easy_) return support::Error("create request", support::Error("curl_easy_init failed"));

    UrlHandle url;
    if (!url.u) return support::Error("create request", support::Error("out of memory"));
    if (CURLUcode rc = curl_url_set(url.u, CURLUPART_URL, req.url.c_str(), 0); rc != CURLUE_OK)
      return support::Error("create request",
                            support::Error("parse \"" + excerpt(req.url) + "\": " + curl_url_strerror(rc)));

    // A service on this machine is reached directly, never through a proxy
    // from the environment: plain http is only allowed there because the key
    // then never leaves the machine.
    bool direct = false;
    if (char* host = nullptr; curl_url_get(url.u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      direct = isLoopbackHost(host);
      curl_free(host);
    }

    SList headers;
    for (const auto& [name, value] : req.headers) {
      if (!validHeaderValue(value))
        return support::Error("send request", support::Error("invalid value for header \"" + name + "\""));
      // "Name;" is curl's spelling of a header sent with an empty value;
      // "Name:" would remove the header instead.
      if (!headers.add(value.empty() ? name + ";" : name + ": " + value))
        return support::Error("create request", support::Error("out of memory"));
    }
    // No "Expect: 100-continue" round trip before the body.
    if (!headers.add("Expect:")) return support::Error("create request", support::Error("out of memory"));

    Exchange ex;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_reset(easy_);  // keeps the connection cache, so one scan reuses its connection
    curl_easy_setopt(easy_, CURLOPT_CURLU, url.u);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    if (direct) curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, kExchangeTimeoutMs);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf);

    CURLcode rc = curl_easy_perform(easy_);
    // Nothing of this call may outlive it inside the handle.
    curl_easy_setopt(easy_, CURLOPT_CURLU, nullptr);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);

    if (ex.headersTooLarge) return support::Error("send request", support::Error(kHeadersTooLarge));
    if (ex.tooLarge) return support::Error("read response", support::Error(kAnswerTooLarge));
    if (rc != CURLE_OK) {
      support::Error cause(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)),
                           ex.headersDone ? 0 : unreachedCode(rc));
      return support::Error(ex.headersDone ? "read response" : "send request", std::move(cause));
    }
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    ex.resp.status = static_cast<int>(code);
    return std::move(ex.resp);
  }

 private:
  std::mutex mu_;
  CURL* easy_ = nullptr;
};

}  // namespace

std::unique_ptr<HttpTransport> NewHttpTransport() { return std::make_unique<CurlTransport>(); }

}  // namespace brastow::client
