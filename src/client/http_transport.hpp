#pragma once
// The seam between the scan client and the network: one POST, its answer's
// status, headers and whole body. The client decides what to send and what
// the answer means; a transport only carries bytes.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace brastow::client {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string url;
  HeaderList headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  HeaderList headers;  // in the order received; values without surrounding blanks
  std::string body;

  // The first value of header `name`, matched without regard to letter case;
  // empty when the answer has no such header.
  std::string header(std::string_view name) const;
};

// The most of an answer's body that a transport holds. A larger body is
// refused as it arrives, so no answer makes the agent hold more than this;
// of a rejected answer's body only an excerpt reaches the row (excerpt.hpp).
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{4} << 20;
inline constexpr const char* kAnswerTooLarge = "answer larger than 4 MiB";

// The most header bytes (all header lines of the exchange, interim 1xx
// blocks included) a transport accepts before it gives the answer up.
inline constexpr std::size_t kMaxHeaderBytes = std::size_t{64} << 10;
inline constexpr const char* kHeadersTooLarge = "answer headers larger than 64 KiB";

// A failed exchange comes back already worded by the step that failed:
//   "create request: <cause>"  the URL could not be used;
//   "send request: <cause>"    no answer's headers (connection, TLS, time-out,
//                              or more than kMaxHeaderBytes of them);
//   "read response: <cause>"   headers came, the body did not arrive whole,
//                              or it was larger than kMaxAnswerBytes.
//
// A failure that shows the service was never reached carries one of these
// codes (support::Error::code): its name did not resolve, no connection
// could be made, or the TLS handshake failed. The request never got there,
// and the next one will most likely fare the same.
enum UnreachedCode : int { kNameNotResolved = 1, kNotConnected = 2, kTlsFailed = 3 };

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual support::Result<HttpResponse> Post(const HttpRequest& req) = 0;
};

// The platform's transport: one whole-exchange time-out of 120 s, TLS peers
// verified against the system's trusted roots, redirects never followed.
std::unique_ptr<HttpTransport> NewHttpTransport();

}  // namespace brastow::client
