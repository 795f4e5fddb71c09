#include "progress.hpp"

#include <algorithm>
#include <cstdio>

#include "scan/file_system.hpp"
#include "platform.hpp"

namespace brastow::scantool {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

// A run of small files redraws the line at most this often.
constexpr auto kRedrawEvery = std::chrono::milliseconds(50);

void writeErr(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string progressLine(std::string_view counts, std::string_view activity, std::size_t columns) {
  std::string shownCounts;
  shownCounts.reserve(counts.size() + 2);
  shownCounts.append(1, '[').append(counts).append(1, ']');
  const std::size_t countsLen = displayLength(shownCounts), activityLen = displayLength(activity);
  if (countsLen + 1 + activityLen <= columns) return shownCounts + " " + std::string(activity);
  // The file in hand, or the countdown, keeps at least half of the line; the
  // counts give way, and a cut is marked, so that the two never run together.
  const std::size_t activityRoom = std::max(columns / 2, columns > countsLen + 1 ? columns - countsLen - 1 : 0);
  const std::size_t activityShown = std::min(activityLen, activityRoom);
  const std::size_t countsRoom = columns > activityShown + 1 ? columns - activityShown - 1 : 0;
  if (countsLen > countsRoom) {
    shownCounts = countsRoom >= 3 ? clipToColumns(shownCounts, countsRoom - 2) + "\u2026]"
                                  : clipToColumns(shownCounts, countsRoom);
  }
  return shownCounts + " " + clipToColumns(activity, activityShown);
}

Progress::Progress(bool terminal, bool sharesTerminal, int columns)
    : terminal_(terminal),
      sharesTerminal_(terminal && sharesTerminal),
      // One column is left free: a line that fills the width wraps on some terminals.
      columns_(columns > 1 ? static_cast<std::size_t>(columns - 1) : 1) {}

void Progress::starting(std::string_view path) {
  if (!terminal_) return;
  current_ = printable(scan::lastElement(path));
  draw(false);
}

void Progress::showPending() {
  if (pending_) draw(true);
}

void Progress::finished(const Tally& tally) {
  if (!terminal_) return;
  counts_ = tally.summary();
  // With the rows on the same terminal the line is drawn after each row.
  if (!sharesTerminal_) draw(false);
}

void Progress::excluded(const Tally& tally) {
  if (!terminal_) return;
  counts_ = tally.summary();
  // No row follows to draw the line after: a folder of excluded entries
  // shows its count as it goes.
  draw(false);
}

void Progress::notice(std::string_view text) {
  if (!terminal_) {
    writeErr(text);
    return;
  }
  // "  Rate limit reached (55/55), waiting 61s...": the words before the
  // time, which the countdown replaces.
  std::string_view t = text;
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  const std::size_t comma = t.rfind(", ");
  waitLabel_ = printable(comma == std::string_view::npos ? t : t.substr(0, comma));
}

void Progress::waiting(nanoseconds left) {
  if (!terminal_) return;
  const auto secs = std::chrono::ceil<std::chrono::seconds>(left).count();
  waitText_ = waitLabel_ + ", waiting " + std::to_string(secs) + "s";
  draw(true);
}

void Progress::endWait() {
  if (!terminal_ || waitText_.empty()) return;
  waitText_.clear();
  draw(true);
}

void Progress::beforeRow() {
  if (sharesTerminal_) clearLine();
}

void Progress::afterRow() {
  if (sharesTerminal_) draw(true);
}

void Progress::done(const Tally& tally, bool interrupted) {
  if (!terminal_) return;
  clearLine();
  writeErr(tally.summary() + (interrupted ? " (interrupted)" : "") + "\n");
}

void Progress::draw(bool force) {
  const auto now = steady_clock::now();
  if (!force && now - lastDraw_ < kRedrawEvery) {
    pending_ = true;
    return;
  }
  pending_ = false;
  lastDraw_ = now;
  const std::string line = progressLine(counts_, waitText_.empty() ? current_ : waitText_, columns_);
  const std::size_t len = displayLength(line);
  std::string out = "\r" + line;
  // Whatever the longer line before left behind is blanked.
  if (len < shownLength_) out.append(shownLength_ - len, ' ').append("\r").append(line);
  shownLength_ = len;
  writeErr(out);
}

void Progress::clearLine() {
  if (shownLength_ == 0) return;
  std::string blank(shownLength_ + 2, ' ');
  blank.front() = '\r';
  blank.back() = '\r';
  writeErr(blank);
  shownLength_ = 0;
}

void StopAwareSleeper::sleep(nanoseconds d) {
  if (d <= nanoseconds::zero()) return;
  const auto start = steady_clock::now();
  // A wait as long as the clock can hold ends at its last moment.
  const auto end = d >= steady_clock::time_point::max() - start ? steady_clock::time_point::max() : start + d;
  while (true) {
    if (stopRequested()) break;
    const nanoseconds left = end - steady_clock::now();
    if (left <= nanoseconds::zero()) break;
    progress_.waiting(left);
    // Wake at each whole second left, so the countdown ticks evenly.
    nanoseconds step = left % std::chrono::seconds(1);
    if (step == nanoseconds::zero()) step = std::chrono::seconds(1);
    waitForStop(std::chrono::ceil<std::chrono::milliseconds>(step));
  }
  progress_.endWait();
}

bool StopAwareSleeper::interrupted() {
  if (!stopRequested()) return false;
  ++givenUp_;
  return true;
}

}  // namespace brastow::scantool
