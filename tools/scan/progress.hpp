#pragma once
// What a person watching brastow-scan sees on standard error: on a terminal
// one progress line rewritten in place (files done, rows by status, the file
// in hand, a countdown during a wait); otherwise only the client's two
// notices, worded as the agent prints them.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/scan_client.hpp"
#include "output.hpp"

namespace brastow::scantool {

// The progress line in at most `columns` characters: "[COUNTS] ACTIVITY".
// When it is too long the activity (the file in hand, or the countdown) keeps
// at least half of it and the counts are cut, ending "…]".
std::string progressLine(std::string_view counts, std::string_view activity, std::size_t columns);

class Progress {
 public:
  // `terminal`: standard error is a terminal; `sharesTerminal`: standard
  // output is one too, so the line is cleared before each row is printed.
  Progress(bool terminal, bool sharesTerminal, int columns);

  void starting(std::string_view path);
  // Shows what a redraw held back: the file in hand is about to take a while.
  void showPending();
  void finished(const Tally& tally);
  // An entry left alone: only the counts change.
  void excluded(const Tally& tally);
  // A notice of the client, just before it waits: printed as it is when
  // standard error is not a terminal, else the label of the countdown.
  void notice(std::string_view text);
  // The time left of the wait announced by the last notice.
  void waiting(std::chrono::nanoseconds left);
  void endWait();
  // Around a row written to standard output.
  void beforeRow();
  void afterRow();
  // Replaces the line with the run's summary.
  void done(const Tally& tally, bool interrupted);
  // Takes the line away, for a message in its place.
  void clearLine();

 private:
  void draw(bool force);

  bool terminal_;
  bool sharesTerminal_;
  std::size_t columns_;
  std::string counts_ = "0 files";
  std::string current_;
  std::string waitLabel_;
  std::string waitText_;
  std::size_t shownLength_ = 0;
  bool pending_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
};

// The platform's transport, with the progress line brought up to date
// before each exchange.
class ShowingTransport final : public client::HttpTransport {
 public:
  explicit ShowingTransport(Progress& progress) : progress_(progress), inner_(client::NewHttpTransport()) {}
  support::Result<client::HttpResponse> Post(const client::HttpRequest& req) override {
    progress_.showPending();
    return inner_->Post(req);
  }

 private:
  Progress& progress_;
  std::unique_ptr<client::HttpTransport> inner_;
};

// The client's waits, cut short by a stop signal and shown as a countdown.
class StopAwareSleeper final : public client::Sleeper {
 public:
  explicit StopAwareSleeper(Progress& progress) : progress_(progress) {}
  void sleep(std::chrono::nanoseconds d) override;
  bool interrupted() override;
  // How many requests the client has given up so far because of a stop.
  std::int64_t givenUp() const { return givenUp_; }

 private:
  Progress& progress_;
  std::int64_t givenUp_ = 0;
};

}  // namespace brastow::scantool
