#pragma once
// Scripted stand-ins for the client's seams: answers handed out in order,
// a clock that moves only when told to or when someone sleeps.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/scan_client.hpp"

namespace brastow::client::testing {

class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return t; }
  // Saturates: a test may ask for the longest wait there is.
  void advance(std::chrono::nanoseconds d) {
    auto room = std::chrono::steady_clock::time_point::max() - t;
    t = d >= room ? std::chrono::steady_clock::time_point::max() : t + d;
  }
  std::chrono::steady_clock::time_point t{std::chrono::hours(1000)};
};

class FakeSleeper final : public Sleeper {
 public:
  explicit FakeSleeper(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {}
  void sleep(std::chrono::nanoseconds d) override {
    sleeps.push_back(d);
    clock_->advance(d);
  }
  bool interrupted() override { return stopAsked || (stopAt && clock_->now() >= *stopAt); }
  std::vector<std::chrono::nanoseconds> sleeps;
  bool stopAsked = false;
  // A stop that comes by itself once the clock gets there.
  std::optional<std::chrono::steady_clock::time_point> stopAt;

 private:
  std::shared_ptr<FakeClock> clock_;
};

// Answers with the scripted results in order, then with `fallback`.
class ScriptedTransport final : public HttpTransport {
 public:
  support::Result<HttpResponse> Post(const HttpRequest& req) override {
    sent.push_back(req);
    if (clock) sentAt.push_back(clock->now());
    if (script.empty()) return fallback;
    auto r = script.front();
    script.pop_front();
    return r;
  }
  std::deque<support::Result<HttpResponse>> script;
  support::Result<HttpResponse> fallback = HttpResponse{200, {}, "{}"};
  std::vector<HttpRequest> sent;
  std::shared_ptr<FakeClock> clock;  // when set, sentAt holds the moment of each request
  std::vector<std::chrono::steady_clock::time_point> sentAt;
};

struct Harness {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>(clock);
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::vector<std::string> notices;
  std::unique_ptr<Client> client;

  explicit Harness(std::string baseURL = "https://scanner.test", std::string apiKey = "key") {
    transport->clock = clock;
    ClientSeams seams;
    seams.transport = transport;
    seams.clock = clock;
    seams.sleeper = sleeper;
    seams.notice = [this](std::string_view s) { notices.emplace_back(s); };
    client = NewClientWithSeams(std::move(baseURL), std::move(apiKey), std::move(seams));
  }
};

inline ScanRequest sampleRequest() {
  ScanRequest r;
  r.SHA256 = std::string(64, 'a');
  r.FileName = "x.exe";
  r.FileSize = 10;
  r.Features = std::vector<double>{1, 2};
  return r;
}

}  // namespace brastow::client::testing
