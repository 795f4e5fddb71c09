#pragma once
// The one application state: the settings, the result rows of the most recent
// scan and whether a scan is running.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/result_rows.hpp"
#include "scan/scan.hpp"
#include "client/scan_client.hpp"
#include "support/json_writer.hpp"

namespace brastow::app {

using scan::ProgressQueue;
using scan::ScanEntry;

using ClientFactory = std::function<std::unique_ptr<client::Client>(std::string baseURL, std::string apiKey)>;

// The real client: NewClient with the platform's transport, clock and console.
inline ClientFactory defaultClientFactory() {
  return [](std::string baseURL, std::string apiKey) {
    return client::NewClient(std::move(baseURL), std::move(apiKey));
  };
}

// Which rows a results answer lists.
struct ResultsQuery {
  // Absent: every row, in the answer as it has always been. Present: the rows
  // from this index on, and the scan number in the answer.
  std::optional<std::uint64_t> since;
  // The scan the caller's rows are of, when it said so; `scan` is absent when
  // the caller's text was not a number, which matches no scan. When it is not
  // the current scan, the rows are listed from the first again.
  bool scanGiven = false;
  std::optional<std::uint64_t> scan;
};

// The rows and state one results answer shows, readable without any lock.
struct ResultsView {
  ResultRows::Slice rows;  // the rows listed
  bool scanning = false;
  std::uint64_t total = 0;  // every row of the list, listed or not
  std::optional<std::uint64_t> scan;  // the scan number, in answers to a since= query
};

// The results answer: compact JSON, without the final line feed.
std::string resultsJson(const ResultsView& view);

class App {
 public:
  explicit App(Config config, std::string settingsPath = std::string(kSettingsFile),
               ClientFactory newClient = defaultClientFactory());
  // Waits for the scan tasks still running, which refer to this App.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The settings as a whole: a reader never sees half of an update.
  Config config() const;
  // Applies a JSON body to the settings and saves them; the settings after it.
  Config updateConfig(std::string_view body);
  // Writes the current settings to the settings file; failures are silent.
  void saveConfig() const;

  // Runs one whole scan on the calling task, with the verdict cache when given.
  void scanDirectory(const std::string& dirPath, client::Client& apiClient, ProgressQueue& progress,
                     const scan::ScanCache* cache = nullptr);
  // The verdict cache that the scans started from now on use; none (the
  // default) sends every file.
  void useVerdictCache(std::shared_ptr<scan::VerdictCache> cache);
  // Starts a scan task with a client made from the settings as they are now.
  void startScan(std::string dirPath);
  // Returns when no scan task is running.
  void waitForScanTasks();

  // What a results answer shows, taken under `mu` in the time it takes to
  // copy a pointer per block of the rows it lists.
  ResultsView results(const ResultsQuery& query) const;

  // Guards entries, scanning and scanNumber.
  mutable std::mutex mu;
  ResultRows entries;
  bool scanning = false;
  // One more each time a scan starts and drops the rows, so that a reader
  // that holds the first rows of a list can tell that the list has since
  // been started again.
  std::uint64_t scanNumber = 0;

 private:
  void append(ScanEntry entry);

  mutable std::mutex configMu_;
  Config config_;
  const std::string settingsPath_;
  std::shared_ptr<scan::VerdictCache> verdictCache_;  // guarded by configMu_
  ClientFactory newClient_;

  std::mutex tasksMu_;
  std::condition_variable tasksDone_;
  int tasks_ = 0;
};

// The JSON object of one row, members in field order.
void writeScanEntry(support::JsonWriter& w, const ScanEntry& e);

}  // namespace brastow::app
