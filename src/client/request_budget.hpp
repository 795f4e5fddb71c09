#pragma once
// The budget of requests to one service: 55 counted requests per window of a
// minute. Whoever sends to that service shares it (every scan of the agent and
// its watcher alike), since the service limits what it receives, not what each
// sender sends: a budget per sender would let two senders send twice as much.
//
// The rules: a window starts when the budget is made; it admits 55 counted
// requests, and a request that finds them spent waits until 61 s after the
// window's start and is the first counted of a new window. A request made 60 s
// or more after the window's start opens a new window and is the first
// counted in it: no window admits more than 55. With several senders waiting at once, the first to wake opens the new
// window and the others are counted in it, or wait again once it is spent.
// A wait is taken to have lasted as long as asked: the window a sender
// waited for is opened when its sleeper returns, so a sleeper that skips its
// waits (a benchmark's) never turns the wait into a loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace brastow::client {

class Clock;
class Sleeper;

class RequestBudget {
 public:
  static constexpr std::int64_t kRequestsPerWindow = 55;
  static constexpr std::chrono::seconds kWindow{60};
  // A spent budget waits until one second past the window's minute.
  static constexpr std::chrono::seconds kSpentWindow{61};

  // `clock`: the steady clock when none.
  explicit RequestBudget(std::shared_ptr<Clock> clock = nullptr);

  // Takes one request's place, waiting through `sleeper` while the window's
  // are spent; `notice` gets "  Rate limit reached (55/55), waiting 61s...\n"
  // before each wait. True when it waited. A wait cut short (the sleeper is
  // interrupted) returns at once and takes no place: the caller gives its
  // request up, and the window stays as it was for the other senders.
  // `place`, when given, gets what giveBack needs to return the place.
  bool take(Sleeper& sleeper, const std::function<void(std::string_view)>& notice, std::uint64_t* place = nullptr);
  // Returns the place of a request that the service never saw (it could not
  // be reached) or that it refused outright: it is no part of what the
  // service limits. Only while the window it was counted in is the current one.
  void giveBack(std::uint64_t place);
  // The requests counted in the current window (0 once it has passed).
  std::int64_t counted();

 private:
  void openWindow(std::chrono::steady_clock::time_point start, std::int64_t counted);  // under mu_

  std::shared_ptr<Clock> clock_;
  std::mutex mu_;  // guards the members below; never held while waiting
  std::int64_t count_ = 0;
  std::chrono::steady_clock::time_point windowStart_;
  std::uint64_t window_ = 0;  // one more each time a window opens
};

}  // namespace brastow::client
