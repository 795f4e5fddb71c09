/*
 * Keeps the rows that watching finds and runs the watch itself. WatchRows holds a bounded deque
 * under one mutex, with a count of kept rows per path, so a file's new arrival removes its earlier
 * rows before its own are appended; since() reads a slice of them by index. Watching builds a
 * client whose sleeper is tied to the shared ScanControl, a watcher that catches up at start, and
 * a thread that hands each arrival's rows to the sink and records pauses under its own mutex. The
 * destructor calls stop() before joining, so that the thread's waits end.
 */
#include "app/watching.hpp"

#include <algorithm>
#include <utility>

#include "app/config.hpp"
#include "app/scan_control.hpp"
#include "scan/row_text.hpp"
#include "scan/watch_scan.hpp"

namespace brastow::app {

void WatchRows::add(scan::ScanEntry row) {
  std::vector<scan::ScanEntry> one;
  one.push_back(std::move(row));
  addArrival(std::move(one));
}

void WatchRows::addArrival(std::vector<scan::ScanEntry> rows) {
  if (rows.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  const std::string& path = rows.front().Path;
  // A path already held has its rows removed wherever they stand, so the new arrival replaces them
  // rather than sitting beside them.
  if (auto it = perPath_.find(path); it != perPath_.end()) {
    std::erase_if(rows_, [&](const Kept& k) { return k.row.Path == path; });
    perPath_.erase(it);
  }
  for (scan::ScanEntry& row : rows) {
    // At the bound, each new row evicts the oldest. That row's path count is lowered and erased at
    // zero, so a later arrival of that path does not search for rows that are gone.
    if (rows_.size() == kMaxRows) {
      if (auto it = perPath_.find(rows_.front().row.Path); it != perPath_.end() && --it->second == 0)
        perPath_.erase(it);
      rows_.pop_front();
      ++dropped_;
    }
    ++perPath_[row.Path];
    // Indexes come from total_, which only grows, and rows are only pushed at the back. The deque
    // therefore stays sorted by index, which the lower_bound in since() relies on.
    rows_.push_back(Kept{total_++, std::move(row)});
  }
}

WatchRows::Slice WatchRows::since(std::uint64_t since) const {
  std::lock_guard<std::mutex> lock(mu_);
  Slice s;
  s.total = total_;
  s.dropped = dropped_;
  s.kept = rows_.size();
  const std::uint64_t first = rows_.empty() ? total_ : rows_.front().index;
  // The start is clamped into the kept range. For example, with first kept index 12 and total 20,
  // since=5 gives from=12, and since=30 gives from=20 with no rows.
  s.from = std::max(std::min(since, total_), first);
  auto it = std::lower_bound(rows_.begin(), rows_.end(), s.from,
                             [](const Kept& k, std::uint64_t i) { return k.index < i; });
  for (; it != rows_.end(); ++it) s.rows.push_back(it->row);
  return s;
}

Watching::Watching(WatchSetup setup, const WatchClientFactory& newClient, Sink sink,
                   std::function<void(const std::string&)> say)
    : setup_(std::move(setup)), control_(std::make_shared<ScanControl>()) {
  client::ClientSeams seams;
  seams.sleeper = makeScanSleeper(control_);
  seams.budget = setup_.budget;
  // The notices go to standard output, the client's own default.
  client_ = newClient(std::move(seams));
  scan::WatchOptions options;
  options.roots = setup_.folders;
  options.exclude = scan::ExcludeRules(setup_.exclude);
  // What arrived while the agent was not running is examined at its start;
  // the verdict cache answers what was examined before.
  options.catchUp = true;
  watcher_ = std::make_unique<scan::Watcher>(std::move(options), say);
  task_ = std::thread([this, sink = std::move(sink), say = std::move(say)] {
    if (!serviceSet(Config{setup_.serverURL, setup_.apiKey})) {
      // Nothing is sent to a stand-in: the watch waits for settings that
      // name a service, which start a watching of their own.
      {
        std::lock_guard<std::mutex> lock(pausedMu_);
        paused_ = std::string(kSetServiceFirst);
      }
      say("paused: " + std::string(kSetServiceFirst));
      // This waits in 24-hour steps until waitUntil reports the stop, then ends the thread without
      // sending anything.
      while (!control_->waitUntil(std::chrono::steady_clock::now() + std::chrono::hours(24))) {
      }
      return;
    }
    scan::ScanCache cache{setup_.cache.get(), setup_.serverURL, false};
    const container::ContainerOptions containers;
    std::vector<scan::ScanEntry> arrival;
    scan::ArrivalHooks hooks;
    hooks.serviceURL = setup_.serverURL;
    hooks.pause = [&](const std::string& why, std::chrono::seconds wait) {
      const std::string text = why + "; trying again in " + std::to_string(wait.count()) + " s";
      {
        std::lock_guard<std::mutex> lock(pausedMu_);
        paused_ = text;
      }
      say("paused: " + text);
      // This yields the negation of waitUntil, so a wait that the stop cuts short reports false.
      return !control_->waitUntil(saturatedEnd(std::chrono::steady_clock::now(), wait));
    };
    hooks.resumed = [&] {
      {
        std::lock_guard<std::mutex> lock(pausedMu_);
        paused_.clear();
      }
      say("resumed: the service answers again");
    };
    hooks.arrived = [&](const scan::WatchedFile&) {
      // The rows gathered since the last call go to the sink together, and only when there are
      // some. clear() puts the moved-from vector back to empty.
      if (!arrival.empty()) sink(std::move(arrival));
      arrival.clear();
    };
    scan::scanArrivals(*watcher_, *client_, setup_.cache ? &cache : nullptr, containers,
                       [&](scan::ScanEntry row, bool) {
                         // A file whose wait the stop cut short was not looked at
                         // by the service; it is looked at again when watching
                         // starts anew, not shown as a failure now.
                         if (control_->stopped() && row.Status == "error" &&
                             row.Detail.ends_with(client::kWaitInterrupted))
                           return;
                         arrival.push_back(std::move(row));
                       },
                       hooks);
  });
}

std::string Watching::paused() const {
  std::lock_guard<std::mutex> lock(pausedMu_);
  return paused_;
}

Watching::~Watching() {
  stop();
  if (task_.joinable()) task_.join();
}

void Watching::stop() {
  control_->stop();
  watcher_->stop();
}

std::vector<scan::WatchRootState> Watching::roots() const { return watcher_->roots(); }

std::string watchConsoleLine(const scan::ScanEntry& row) {
  std::string line = "  Watched file " + scan::printable(row.Status) + ": " + scan::printable(row.Path);
  // Each member of a container is appended after a separator, innermost last.
  for (const std::string& m : row.Member) line += " \u203A " + scan::printable(m);
  if (!row.Detail.empty()) line += " (" + scan::printable(row.Detail) + ")";
  line += "\n";
  return line;
}

}  // namespace brastow::app
