#pragma once
// The agent's watching of the folders in its settings: a watcher, and a task
// that gives each file arriving in them the scan's examination, sending
// through the budget the agent shares among everything it sends.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "client/scan_client.hpp"
#include "scan/scan.hpp"
#include "scan/verdict_cache.hpp"
#include "scan/watcher.hpp"

namespace brastow::app {

class ScanControl;

// The rows found by watching, oldest first, one arrival's rows for each path:
// a later arrival of a file (written again) replaces the rows of the one
// before, wherever they stood, and takes its place as the newest. Bounded:
// past kMaxRows the oldest are let go, and the count of those is kept, so
// that a reader knows what it missed. Each row has an index that stays its
// own: the number of rows made before it, replaced ones included.
class WatchRows {
 public:
  static constexpr std::size_t kMaxRows = 10000;
  struct Slice {
    std::vector<scan::ScanEntry> rows;  // from index `from` on, oldest first
    std::uint64_t from = 0;
    std::uint64_t total = 0;    // every row made, kept or not
    std::uint64_t dropped = 0;  // the oldest of them, let go for the bound
    std::uint64_t kept = 0;     // the rows held now
  };
  // One row, as an arrival of its own.
  void add(scan::ScanEntry row);
  // The rows of one arrival of one file (all of the same Path).
  void addArrival(std::vector<scan::ScanEntry> rows);
  // The rows from index `since` on (from the oldest kept when it is gone).
  Slice since(std::uint64_t since) const;

 private:
  struct Kept {
    std::uint64_t index;
    scan::ScanEntry row;
  };
  mutable std::mutex mu_;
  std::deque<Kept> rows_;
  std::unordered_map<std::string, std::size_t> perPath_;  // rows kept of each Path
  std::uint64_t total_ = 0;
  std::uint64_t dropped_ = 0;
};

// What one watching is set up with: the settings it was started from.
struct WatchSetup {
  std::vector<std::string> folders;
  std::vector<std::string> exclude;
  std::string serverURL;
  std::string apiKey;
  std::shared_ptr<client::RequestBudget> budget;
  std::shared_ptr<scan::VerdictCache> cache;  // none: every file is sent
};

// Makes a client for the watching task: the settings' URL and key, and seams
// holding the task's stoppable sleeper, its notices and the shared budget.
using WatchClientFactory = std::function<std::unique_ptr<client::Client>(client::ClientSeams seams)>;

// One watching, from its start to its stop: the watcher and the task that
// examines what it hands out. Rows go to `sink` an arrival at a time; a file
// whose wait the stop cut short gets none. `say` gets the watcher's warnings
// and the watch's pauses and resumptions.
class Watching {
 public:
  // Gets the rows of one arrival of a file at once (never none).
  using Sink = std::function<void(std::vector<scan::ScanEntry> rows)>;
  Watching(WatchSetup setup, const WatchClientFactory& newClient, Sink sink,
           std::function<void(const std::string&)> say);
  // Stops and waits for the task, which ends after the file in hand.
  ~Watching();
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;

  // Asks the watcher and the task to end, without waiting for them.
  void stop();
  std::vector<scan::WatchRootState> roots() const;
  // Why the watch is paused, and when it tries again ("" while it is not):
  // the service refuses the key or cannot be reached, or the settings name
  // no service yet.
  std::string paused() const;
  const WatchSetup& setup() const { return setup_; }

 private:
  WatchSetup setup_;
  std::shared_ptr<ScanControl> control_;
  std::unique_ptr<client::Client> client_;
  std::unique_ptr<scan::Watcher> watcher_;
  mutable std::mutex pausedMu_;
  std::string paused_;
  std::thread task_;
};

// The console's line for a watched file whose row is not benign: two spaces,
// the status, the path (with the member's path inside it), the detail, every
// character a terminal could act on replaced.
std::string watchConsoleLine(const scan::ScanEntry& row);

}  // namespace brastow::app
