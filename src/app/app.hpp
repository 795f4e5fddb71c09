#pragma once
// The one application state: the settings, the result rows of the most recent
// scan and whether a scan is running.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/scan.hpp"
#include "client/scan_client.hpp"
#include "support/json_writer.hpp"

namespace brastow::app {

using ClientFactory = std::function<std::unique_ptr<client::Client>(std::string baseURL, std::string apiKey)>;

// The real client: NewClient with the platform's transport, clock and console.
inline ClientFactory defaultClientFactory() {
  return [](std::string baseURL, std::string apiKey) {
    return client::NewClient(std::move(baseURL), std::move(apiKey));
  };
}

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

  // Runs one whole scan on the calling task.
  void scanDirectory(const std::string& dirPath, client::Client& apiClient, ProgressQueue& progress);
  // Starts a scan task with a client made from the settings as they are now.
  void startScan(std::string dirPath);
  // Returns when no scan task is running.
  void waitForScanTasks();

  // The results answer (compact JSON, no line feed), built under `mu`; the
  // caller holds `mu` until the answer is written.
  std::string resultsJsonLocked() const;

  // Guards entries and scanning.
  mutable std::mutex mu;
  std::optional<std::vector<ScanEntry>> entries;
  bool scanning = false;

 private:
  void append(ScanEntry entry);

  mutable std::mutex configMu_;
  Config config_;
  const std::string settingsPath_;
  ClientFactory newClient_;

  std::mutex tasksMu_;
  std::condition_variable tasksDone_;
  int tasks_ = 0;
};

// The JSON object of one row, members in field order.
void writeScanEntry(support::JsonWriter& w, const ScanEntry& e);

}  // namespace brastow::app
