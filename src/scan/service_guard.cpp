#include "scan/service_guard.hpp"

namespace brastow::scan {

support::Result<client::ScanResponse> ServiceGuard::Scan(const client::ScanRequest& req) {
  if (!failure_.empty()) return support::Error(std::string(kNotSent));
  auto r = inner_.Scan(req);
  lastIncurable_ = false;
  if (r) {
    unreachedInARow_ = 0;
    return r;
  }
  const support::Error& e = r.error();
  const int code = e.code();
  if (code == client::kKeyRefused) {
    lastIncurable_ = true;
    // "server error 401: <body>": the status is what the user can act on.
    const std::string& text = e.text();
    const std::size_t at = text.find("server error ");
    const std::string status = at == std::string::npos ? std::string() : text.substr(at + 13, 3);
    failure_ = "the service refused the API key" + (status.empty() ? std::string() : " (" + status + ")");
  } else if (code == client::kNameNotResolved || code == client::kNotConnected || code == client::kTlsFailed) {
    lastIncurable_ = true;
    if (++unreachedInARow_ >= kUnreachedInARow)
      failure_ = "cannot reach the service at " + client::serviceHost(baseURL_) + ": " + e.root().text();
  } else {
    // The service answered, or failed in a way the next request may not.
    unreachedInARow_ = 0;
  }
  return r;
}

void ServiceGuard::reset() {
  failure_.clear();
  unreachedInARow_ = 0;
  lastIncurable_ = false;
}

}  // namespace brastow::scan
