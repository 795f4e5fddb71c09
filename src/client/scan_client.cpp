#include "client/scan_client.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "client/excerpt.hpp"

namespace brastow::client {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using TimePoint = std::chrono::steady_clock::time_point;

constexpr std::int64_t kRateLimit = 55;
constexpr nanoseconds kWindow = seconds(60);
// A spent budget waits until one second past the window's minute.
constexpr nanoseconds kSpentWindow = seconds(61);
constexpr std::int64_t kDefaultRetryAfter = 60;

class SteadyClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
};

class ThreadSleeper final : public Sleeper {
 public:
  void sleep(nanoseconds d) override {
    if (d > nanoseconds::zero()) std::this_thread::sleep_for(d);
  }
};

void printToStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

class ServiceClient final : public Client {
 public:
  ServiceClient(std::string baseURL, std::string apiKey, ClientSeams seams)
      : baseURL_(std::move(baseURL)),
        apiKey_(std::move(apiKey)),
        httpClient_(seams.transport ? std::move(seams.transport) : NewHttpTransport()),
        clock_(seams.clock ? std::move(seams.clock) : std::make_shared<SteadyClock>()),
        sleeper_(seams.sleeper ? std::move(seams.sleeper) : std::make_shared<ThreadSleeper>()),
        notice_(seams.notice ? std::move(seams.notice) : printToStdout),
        windowStart_(clock_->now()) {}

  support::Result<ScanResponse> Scan(const ScanRequest& req) override;

 private:
  // True when it had to wait for the budget.
  bool waitForRateLimit();

  std::string baseURL_;
  std::string apiKey_;
  std::shared_ptr<HttpTransport> httpClient_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Sleeper> sleeper_;
  std::function<void(std::string_view)> notice_;

  std::mutex mu_;  // guards requestCount_ and windowStart_; never held while waiting
  std::int64_t requestCount_ = 0;
  TimePoint windowStart_;
  const std::int64_t rateLimit_ = kRateLimit;
};

bool ServiceClient::waitForRateLimit() {
  std::unique_lock<std::mutex> lock(mu_);
  nanoseconds elapsed = clock_->now() - windowStart_;
  if (elapsed >= kWindow) {
    // The call that opens a fresh window is not counted in it.
    requestCount_ = 0;
    windowStart_ = clock_->now();
    return false;
  }
  if (requestCount_ < rateLimit_) {
    ++requestCount_;
    return false;
  }
  nanoseconds waitTime = kSpentWindow - elapsed;
  std::int64_t count = requestCount_;
  lock.unlock();

  // The remaining time is shown to the whole second, halves to the even
  // neighbour; nearbyint does that in the default rounding mode on every
  // platform, where printf's own rounding of %.0f differs between C runtimes.
  double secs = std::chrono::duration<double>(waitTime).count();
  char line[128];
  std::snprintf(line, sizeof line, "  Rate limit reached (%lld/%lld), waiting %.0fs...\n",
                static_cast<long long>(count), static_cast<long long>(rateLimit_), std::nearbyint(secs));
  notice_(line);
  sleeper_->sleep(waitTime);
  lock.lock();
  requestCount_ = 1;  // the waiting call is the first of the new window
  windowStart_ = clock_->now();
  return true;
}

support::Result<ScanResponse> ServiceClient::Scan(const ScanRequest& req) {
  std::optional<HttpRequest> request;  // built once, sent again unchanged after each 429
  while (true) {
    if (waitForRateLimit() && sleeper_->interrupted()) return support::Error(std::string(kWaitInterrupted));
    if (!request) {
      auto body = marshalScanRequest(req);
      if (!body) return support::Error("marshal request", body.error());
      std::string url = baseURL_ + "/api/v1/scan";
      if (auto ok = checkServiceURL(url); !ok) return support::Error("create request", ok.error());
      request = HttpRequest{std::move(url),
                            {{"Content-Type", "application/json"}, {"X-API-Key", apiKey_}},
                            std::move(*body)};
    }

    auto answer = httpClient_->Post(*request);
    if (!answer) return answer.error();
    HttpResponse& resp = *answer;

    if (resp.status == 429) {
      // The window is left as it is: the repeat is counted in it like any
      // other request, and after a wait of a minute or more the budget opens
      // the next one itself. Restarting the window here would let answers of
      // "Retry-After: 0" bring requests without pause or count.
      const std::int64_t waitSec = serviceWaitSeconds(retryAfterSeconds(resp.header("Retry-After")));
      char line[128];
      std::snprintf(line, sizeof line, "  Server rate limit (429), retrying in %llds...\n",
                    static_cast<long long>(waitSec));
      notice_(line);
      sleeper_->sleep(seconds(waitSec));
      if (sleeper_->interrupted()) return support::Error(std::string(kWaitInterrupted));
      continue;
    }
    if (resp.status == 200) {
      auto parsed = unmarshalScanResponse(resp.body);
      if (!parsed) return support::Error("unmarshal response", parsed.error());
      return std::move(*parsed);
    }
    // Every other status fails, 3xx included: redirects are not followed, so
    // the API key and the body never reach a host other than the configured
    // one. The text keeps only an excerpt of the body: rows hold it, and the
    // service may send megabytes, or escapes meant for a terminal.
    return support::Error("server error " + std::to_string(resp.status) + ": " + excerpt(resp.body));
  }
}

}  // namespace

std::int64_t retryAfterSeconds(std::string_view v) {
  std::string_view digits = v;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return kDefaultRetryAfter;
  // Accumulate toward the sign so INT64_MIN is reachable without overflow.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultRetryAfter;
    int d = c - '0';
    if (negative) {
      if (n < (kMin + d) / 10) return kDefaultRetryAfter;
      n = n * 10 - d;
    } else {
      if (n > (kMax - d) / 10) return kDefaultRetryAfter;
      n = n * 10 + d;
    }
  }
  return n;
}

std::int64_t serviceWaitSeconds(std::int64_t retryAfter) {
  return std::clamp(retryAfter, kMinServiceWaitSeconds, kMaxServiceWaitSeconds);
}

std::unique_ptr<Client> NewClientWithSeams(std::string baseURL, std::string apiKey, ClientSeams seams) {
  return std::make_unique<ServiceClient>(std::move(baseURL), std::move(apiKey), std::move(seams));
}

std::unique_ptr<Client> NewClient(std::string baseURL, std::string apiKey) {
  return NewClientWithSeams(std::move(baseURL), std::move(apiKey), ClientSeams{});
}

}  // namespace brastow::client
