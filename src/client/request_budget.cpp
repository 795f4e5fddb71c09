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

bool RequestBudget::take(Sleeper& sleeper, const std::function<void(std::string_view)>& notice, std::uint64_t* place) {
  std::unique_lock<std::mutex> lock(mu_);
  // A place is its window's number plus one; 0 is a call not counted.
  if (place != nullptr) *place = 0;
  const auto now = clock_->now();
  if (now - windowStart_ >= kWindow) {
    // A call that opens a fresh window is counted in it like any other, so
    // that no window ever sends more than the budget.
    openWindow(now, 1);
    if (place != nullptr) *place = window_ + 1;
    return false;
  }
  if (count_ < kRequestsPerWindow) {
    ++count_;
    if (place != nullptr) *place = window_ + 1;
    return false;
  }
  while (true) {
    const std::chrono::nanoseconds waitTime = kSpentWindow - (clock_->now() - windowStart_);
    const std::int64_t count = count_;
    const std::uint64_t window = window_;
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
    if (sleeper.interrupted()) return true;
    lock.lock();
    // The waiting call is the first counted of the new window, unless
    // another sender's wait has opened it meanwhile: then it takes a place
    // in that one, or waits for the next once that is spent too.
    if (window_ == window) {
      openWindow(clock_->now(), 1);
      if (place != nullptr) *place = window_ + 1;
      return true;
    }
    if (count_ < kRequestsPerWindow) {
      ++count_;
      if (place != nullptr) *place = window_ + 1;
      return true;
    }
  }
}

std::int64_t RequestBudget::counted() {
  std::lock_guard<std::mutex> lock(mu_);
  return clock_->now() - windowStart_ >= kSpentWindow ? 0 : count_;
}

void RequestBudget::giveBack(std::uint64_t place) {
  std::lock_guard<std::mutex> lock(mu_);
  if (place != 0 && place == window_ + 1 && count_ > 0) --count_;
}

void RequestBudget::openWindow(std::chrono::steady_clock::time_point start, std::int64_t counted) {
  windowStart_ = start;
  count_ = counted;
  ++window_;
}

}  // namespace brastow::client
