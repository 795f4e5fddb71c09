#include "app/app.hpp"

#include <algorithm>
#include <thread>

#include "support/json_writer.hpp"

namespace brastow::app {

App::App(Config config, std::string settingsPath, ClientFactory newClient)
    : config_(std::move(config)), settingsPath_(std::move(settingsPath)), newClient_(std::move(newClient)) {}

App::~App() { waitForScanTasks(); }

void App::waitForScanTasks() {
  std::unique_lock<std::mutex> lock(tasksMu_);
  tasksDone_.wait(lock, [&] { return tasks_ == 0; });
}

Config App::config() const {
  std::lock_guard<std::mutex> lock(configMu_);
  return config_;
}

Config App::updateConfig(std::string_view body) {
  // Read, change and save as one step, so that two updates at once cannot
  // lose one another's members or leave the file older than memory.
  std::lock_guard<std::mutex> lock(configMu_);
  Config next = config_;
  applyConfigJson(next, body);
  config_ = next;
  writeConfigFile(settingsPath_, config_);
  return config_;
}

void App::saveConfig() const { writeConfigFile(settingsPath_, config()); }

void App::append(ScanEntry entry) {
  std::lock_guard<std::mutex> lock(mu);
  entries.push_back(std::move(entry));
}

void App::useVerdictCache(std::shared_ptr<scan::VerdictCache> cache) {
  std::lock_guard<std::mutex> lock(configMu_);
  verdictCache_ = std::move(cache);
}

void App::scanDirectory(const std::string& dirPath, client::Client& apiClient, ProgressQueue& progress,
                        const scan::ScanCache* cache) {
  {
    std::lock_guard<std::mutex> lock(mu);
    scanning = true;
    entries.clear();
    ++scanNumber;
  }
  scan::ScanTreeHooks hooks;
  hooks.starting = [&](const std::string& path) { (void)progress.post("Scanning: " + scan::lastElement(path)); };
  hooks.finished = [&](ScanEntry entry, bool) { append(std::move(entry)); };
  scan::scanTree(dirPath, apiClient, hooks, cache);
  {
    std::lock_guard<std::mutex> lock(mu);
    scanning = false;
  }
  (void)progress.post("DONE");
}

void App::startScan(std::string dirPath) {
  Config c;
  std::shared_ptr<scan::VerdictCache> verdictCache;
  {
    std::lock_guard<std::mutex> lock(configMu_);
    c = config_;
    verdictCache = verdictCache_;
  }
  std::shared_ptr<client::Client> apiClient = newClient_(c.ServerURL, c.APIKey);
  // The cache is keyed by the URL this scan's client sends to.
  scan::ScanCache cache{verdictCache.get(), c.ServerURL, false};
  auto progress = std::make_shared<ProgressQueue>(100);
  {
    std::lock_guard<std::mutex> lock(tasksMu_);
    ++tasks_;
  }
  auto taskEnded = [this] {
    std::lock_guard<std::mutex> lock(tasksMu_);
    --tasks_;
    tasksDone_.notify_all();
  };
  try {
    std::thread([this, dirPath = std::move(dirPath), apiClient, progress, taskEnded, verdictCache, cache] {
      scanDirectory(dirPath, *apiClient, *progress, verdictCache ? &cache : nullptr);
      // The client and the queue end with the task.
      taskEnded();
    }).detach();
  } catch (...) {
    taskEnded();
    throw;
  }
}

void writeScanEntry(support::JsonWriter& w, const ScanEntry& e) {
  w.beginObject()
      .key("Path").string(e.Path)
      .key("FileName").string(e.FileName)
      .key("Status").string(e.Status)
      .key("Score").number(e.Score)
      .key("Detail").string(e.Detail)
      .endObject();
}

ResultsView App::results(const ResultsQuery& query) const {
  std::lock_guard<std::mutex> lock(mu);
  ResultsView v;
  v.scanning = scanning;
  v.total = entries.size();
  std::uint64_t from = 0;
  if (query.since) {
    v.scan = scanNumber;
    // Rows of another scan than the caller's are of no use to it: it gets the
    // whole list of this one.
    if (!query.scanGiven || query.scan == scanNumber) from = *query.since;
  }
  v.rows = entries.from(static_cast<std::size_t>(std::min<std::uint64_t>(from, v.total)));
  return v;
}

std::string resultsJson(const ResultsView& view) {
  support::JsonWriter w;
  w.beginObject().key("entries");
  // null when the list holds no row at all; a list of the rows asked for,
  // possibly none, otherwise.
  if (view.total == 0) {
    w.null();
  } else {
    w.beginArray();
    view.rows.forEach([&](const ScanEntry& e) { writeScanEntry(w, e); });
    w.endArray();
  }
  w.key("scanning").boolean(view.scanning).key("total").integer(static_cast<std::int64_t>(view.total));
  if (view.scan) w.key("scan").integer(static_cast<std::int64_t>(*view.scan));
  w.endObject();
  return w.text();
}

}  // namespace brastow::app
