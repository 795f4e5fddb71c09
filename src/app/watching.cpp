#include "app/watching.hpp"

#include <utility>

#include "app/scan_control.hpp"
#include "scan/row_text.hpp"
#include "scan/watch_scan.hpp"

namespace brastow::app {

void WatchRows::add(scan::ScanEntry row) {
  std::lock_guard<std::mutex> lock(mu_);
  if (rows_.size() == kMaxRows) rows_.pop_front();
  rows_.push_back(std::move(row));
  ++total_;
}

WatchRows::Slice WatchRows::since(std::uint64_t since) const {
  std::lock_guard<std::mutex> lock(mu_);
  Slice s;
  s.total = total_;
  s.dropped = total_ - rows_.size();
  s.from = std::max(std::min(since, total_), s.dropped);
  for (auto it = rows_.begin() + static_cast<std::ptrdiff_t>(s.from - s.dropped); it != rows_.end(); ++it)
    s.rows.push_back(*it);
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
  watcher_ = std::make_unique<scan::Watcher>(std::move(options), std::move(say));
  task_ = std::thread([this, sink = std::move(sink)] {
    scan::ScanCache cache{setup_.cache.get(), setup_.serverURL, false};
    const container::ContainerOptions containers;
    scan::scanArrivals(*watcher_, *client_, setup_.cache ? &cache : nullptr, containers,
                       [&](scan::ScanEntry row, bool cached) {
                         // A file whose wait the stop cut short was not looked at
                         // by the service; it is looked at again when watching
                         // starts anew, not shown as a failure now.
                         if (control_->stopped() && row.Status == "error" &&
                             row.Detail.ends_with(client::kWaitInterrupted))
                           return;
                         sink(std::move(row), cached);
                       });
  });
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
  for (const std::string& m : row.Member) line += " \u203A " + scan::printable(m);
  if (!row.Detail.empty()) line += " (" + scan::printable(row.Detail) + ")";
  line += "\n";
  return line;
}

}  // namespace brastow::app
