#pragma once
// The stop of one task that sends to the service (a scan, the watching), and
// the sleeper its client waits through, which the stop cuts short.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "client/scan_client.hpp"

namespace brastow::app {

// The stop of one task: asked for once, seen by the task between files and by
// its client's waits, which it ends at once.
class ScanControl {
 public:
  void stop();
  bool stopped() const;
  // Waits until `end` or a stop; true when stopped.
  bool waitUntil(std::chrono::steady_clock::time_point end);

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool stopped_ = false;
};

// `from` + `d`, at the clock's last moment when the sum would not fit: a
// service may ask for a wait longer than the clock can count.
std::chrono::steady_clock::time_point saturatedEnd(std::chrono::steady_clock::time_point from,
                                                   std::chrono::nanoseconds d);

// The waits of a task's client: each is cut short by the task's stop; `note`
// is told of each wait's length as it begins and of zero when it ends (empty:
// not told).
std::shared_ptr<client::Sleeper> makeScanSleeper(std::shared_ptr<ScanControl> control,
                                                 std::function<void(std::chrono::nanoseconds)> note = {});

}  // namespace brastow::app
