#include "client/request_budget.hpp"

#include <cmath>
#include <cstdio>

#include "client/scan_client.hpp"

namespace brastow::client {
namespace {

class SteadyClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
};

}  // namespace

RequestBudget::RequestBudget(std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<SteadyClock>()), windowStart_(clock_->now()) {}

bool RequestBudget::take(Sleeper& sleeper, const std::function<void(std::string_view)>& notice) {
  bool waited = false;
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    const auto now = clock_->now();
    const std::chrono::nanoseconds elapsed = now - windowStart_;
    if (elapsed >= kWindow) {
      // A call that opens a fresh window is not counted in it; one that waited
      // for it is its first.
      count_ = waited ? 1 : 0;
      windowStart_ = now;
      return waited;
    }
    if (count_ < kRequestsPerWindow) {
      ++count_;
      return waited;
    }
    const std::chrono::nanoseconds waitTime = kSpentWindow - elapsed;
    const std::int64_t count = count_;
    lock.unlock();

    // The remaining time is shown to the whole second, halves to the even
    // neighbour; nearbyint does that in the default rounding mode on every
    // platform, where printf's own rounding of %.0f differs between C runtimes.
    const double secs = std::chrono::duration<double>(waitTime).count();
    char line[128];
    std::snprintf(line, sizeof line, "  Rate limit reached (%lld/%lld), waiting %.0fs...\n",
                  static_cast<long long>(count), static_cast<long long>(kRequestsPerWindow), std::nearbyint(secs));
    if (notice) notice(line);
    sleeper.sleep(waitTime);
    waited = true;
    if (sleeper.interrupted()) return true;
    lock.lock();
  }
}

}  // namespace brastow::client
