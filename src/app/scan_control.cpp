/*
 * Implements a task's stop flag, guarded by a mutex and signalled through a condition variable,
 * and a client sleeper whose waits end early once the flag is set. stop sets the flag and wakes
 * every waiter, and waitUntil rechecks the flag after each wake.
 */
#include "app/scan_control.hpp"

#include <algorithm>

namespace brastow::app {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

steady_clock::time_point saturatedEnd(steady_clock::time_point from, nanoseconds d) {
  // A zero or negative length ends at from itself, so a wait on it returns at once.
  if (d <= nanoseconds::zero()) return from;
  // The comparison against max() - from is made so that from + d is never computed when it would
  // overflow.
  return d >= steady_clock::time_point::max() - from ? steady_clock::time_point::max() : from + d;
}

namespace {

class ScanSleeper final : public client::Sleeper {
 public:
  using Note = std::function<void(nanoseconds)>;  // a wait of this length begins; zero: it ended
  ScanSleeper(std::shared_ptr<ScanControl> control, Note note) : control_(std::move(control)), note_(std::move(note)) {}

  void sleep(nanoseconds d) override {
    // A zero or negative wait is skipped entirely, and note hears nothing of it.
    if (d <= nanoseconds::zero()) return;
    if (note_) note_(d);
    control_->waitUntil(saturatedEnd(steady_clock::now(), d));
    // The zero note follows whether the wait ran out or was cut short by a stop.
    if (note_) note_(nanoseconds::zero());
  }
  bool interrupted() override { return control_->stopped(); }

 private:
  std::shared_ptr<ScanControl> control_;
  Note note_;
};

}  // namespace

std::shared_ptr<client::Sleeper> makeScanSleeper(std::shared_ptr<ScanControl> control,
                                                 std::function<void(nanoseconds)> note) {
  return std::make_shared<ScanSleeper>(std::move(control), std::move(note));
}

void ScanControl::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  // The flag is already set under the lock, so a waiter woken here sees it on its recheck.
  changed_.notify_all();
}

bool ScanControl::stopped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopped_;
}

bool ScanControl::waitUntil(steady_clock::time_point end) {
  std::unique_lock<std::mutex> lock(mu_);
  // In steps of a day at most: a wait until the clock's last moment would
  // overflow inside the library's conversions.
  while (!stopped_) {
    const auto now = steady_clock::now();
    if (now >= end) break;
    const auto step = std::min<nanoseconds>(end - now, std::chrono::hours(24));
    // Every wake, spurious or timed out, loops back to recheck stopped_ and the clock.
    changed_.wait_for(lock, step);
  }
  return stopped_;
}

}  // namespace brastow::app
