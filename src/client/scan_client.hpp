#pragma once
// The client of the scanning service: the requests of one sender, each taking
// its place in a budget of requests per window (request_budget.hpp; one of its
// own unless the sender shares one), and the repetition of a request after the
// service's 429 answer. A request repeated after a 429 answer is counted like
// any other, in the window it goes out in, so no sequence of answers sends
// more than 55 requests in one window.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/http_transport.hpp"
#include "client/request_budget.hpp"
#include "client/wire.hpp"
#include "support/error.hpp"

namespace brastow::client {

class Client {
 public:
  virtual ~Client() = default;
  // Waits for the budget, posts req, repeats after each 429; a response or an error.
  virtual support::Result<ScanResponse> Scan(const ScanRequest& req) = 0;
};

// The base URL is not examined here; an unusable one fails each Scan.
std::unique_ptr<Client> NewClient(std::string baseURL, std::string apiKey);

// Time as the budget sees it: a monotonic clock and a way to wait.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
};
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(std::chrono::nanoseconds d) = 0;
  // Asked after each wait of a request: true (the user asked to stop, and
  // the wait was cut short) gives the request up instead of sending it.
  virtual bool interrupted() { return false; }
};

// The code (support::Error::code) of a Scan the service answered 401 or 403:
// it refuses the key, and will refuse it for every request. Beside it, the
// transport's UnreachedCode says the service was never reached. Neither
// kind of request counts against the budget.
inline constexpr int kKeyRefused = 10;

// The error of a Scan given up because its wait was cut short.
inline constexpr std::string_view kWaitInterrupted = "wait for the service: interrupted";

// What a client is built on. NewClient(baseURL, apiKey) uses the platform's
// transport, the steady clock, the thread's sleep, standard output and a
// budget of its own; any member left empty here takes that default.
struct ClientSeams {
  std::shared_ptr<HttpTransport> transport;
  std::shared_ptr<Clock> clock;  // the time of the budget made when none is given
  std::shared_ptr<Sleeper> sleeper;
  std::function<void(std::string_view)> notice;  // the console's two notices
  // The budget shared with the other senders to the same service.
  std::shared_ptr<RequestBudget> budget;
};

// A separate name, not an overload, so NewClient stays usable as a plain
// function value.
std::unique_ptr<Client> NewClientWithSeams(std::string baseURL, std::string apiKey, ClientSeams seams);

// "Retry-After" as a whole number of seconds: an optionally signed decimal
// within the signed 64-bit range; anything else (an HTTP date, a fraction,
// text, nothing) means 60.
std::int64_t retryAfterSeconds(std::string_view value);

// The wait taken after a 429 answer, in seconds: the service's value held
// between a floor and a ceiling. The floor keeps "Retry-After: 0" (or a
// negative value) from turning each answer into the next request at once;
// the ceiling keeps a scan from being parked for days by one answer.
inline constexpr std::int64_t kMinServiceWaitSeconds = 1;
inline constexpr std::int64_t kMaxServiceWaitSeconds = 600;
std::int64_t serviceWaitSeconds(std::int64_t retryAfter);

// Refuses a URL that cannot work, naming what is wrong: no scheme, a scheme
// other than http(s), no host, a character no host holds, a port outside
// 1-65535, a blank or a control character anywhere. Refuses to send the API
// key where it could be read on the way: the URL must be https, or http to
// localhost or a loopback address. A URL is checked as it is used: blanks
// around it are taken away first (trimServiceURL), by whoever takes it in.
support::Result<void> checkServiceURL(std::string_view url);
// The host of a service URL as a person would name it: the host, and its
// port when one is given ("scanner.example:8443"); no user, no path.
std::string serviceHost(std::string_view url);
// `url` without the blanks (spaces, tabs, line ends) around it.
std::string_view trimServiceURL(std::string_view url);

// localhost, 127.0.0.0/8 in plain dotted decimals, or ::1 in brackets.
bool isLoopbackHost(std::string_view host);

}  // namespace brastow::client
