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

constexpr std::int64_t kDefaultRetryAfter = 60;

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
        sleeper_(seams.sleeper ? std::move(seams.sleeper) : std::make_shared<ThreadSleeper>()),
        notice_(seams.notice ? std::move(seams.notice) : printToStdout),
        budget_(seams.budget ? std::move(seams.budget) : std::make_shared<RequestBudget>(std::move(seams.clock))) {}

  support::Result<ScanResponse> Scan(const ScanRequest& req) override;

 private:
  std::string baseURL_;
  std::string apiKey_;
  std::shared_ptr<HttpTransport> httpClient_;
  std::shared_ptr<Sleeper> sleeper_;
  std::function<void(std::string_view)> notice_;
  std::shared_ptr<RequestBudget> budget_;
};

support::Result<ScanResponse> ServiceClient::Scan(const ScanRequest& req) {
  std::optional<HttpRequest> request;  // built once, sent again unchanged after each 429
  while (true) {
    std::uint64_t place = 0;
    if (budget_->take(*sleeper_, notice_, &place) && sleeper_->interrupted())
      return support::Error(std::string(kWaitInterrupted));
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
    if (!answer) {
      if (answer.error().code() != 0) budget_->giveBack(place);
      return answer.error();
    }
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
    if (resp.status == 401 || resp.status == 403) {
      budget_->giveBack(place);
      return support::Error("server error " + std::to_string(resp.status) + ": " + excerpt(resp.body), kKeyRefused);
    }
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
