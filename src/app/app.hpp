#pragma once
// The one application state: the settings, the result rows of the most recent
// scan and whether a scan is running.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/result_rows.hpp"
#include "app/results_view.hpp"
#include "app/scan_control.hpp"
#include "app/watching.hpp"
#include "scan/scan.hpp"
#include "client/scan_client.hpp"

namespace brastow::app {

using scan::ProgressQueue;
using scan::ScanEntry;

// Makes a scan's client. `seams` carries the scan's own sleeper (a stop cuts
// its waits short) and the notice that also shows the wait on the page; the
// transport and the clock are left to the factory.
using ClientFactory =
    std::function<std::unique_ptr<client::Client>(std::string baseURL, std::string apiKey, client::ClientSeams seams)>;

// The real client: the platform's transport and clock, the scan's waits.
inline ClientFactory defaultClientFactory() {
  return [](std::string baseURL, std::string apiKey, client::ClientSeams seams) {
    return client::NewClientWithSeams(std::move(baseURL), std::move(apiKey), std::move(seams));
  };
}

// How the most recent scan stands, beside its rows.
struct ScanProgress {
  std::string path;                  // the root as it was asked for
  std::string outcome;               // "" while it runs (or before any scan): "complete", "stopped", "failed"
  std::string error;                 // why a failed scan could not look at its root
  bool stopAsked = false;
  std::uint64_t examined = 0;        // files handed to the examination so far
  std::string current;               // the name of the file in hand, "" between files
  std::string waitReason;            // set during a budget or 429 wait: "Rate limit reached (55/55)"
  std::chrono::steady_clock::time_point waitEnd{};
  std::chrono::steady_clock::time_point started{}, ended{};
  std::uint64_t sent = 0;            // files whose request reached the service
  std::uint64_t cached = 0;          // rows answered by the verdict cache
  std::uint64_t excluded = 0;        // entries left alone by the exclusions
  std::uint64_t notExamined = 0;     // files on disk left once the service could not be used
  std::uint64_t processed = 0;       // rows of files on disk (and of entries the walk could not look at)
  std::uint64_t members = 0;         // rows of members inside archives
  bool stoppedInWait = false;        // the stop cut a wait for the service short
  std::int64_t windowSent = -1;      // then: the requests counted in the budget's window
};

class App {
 public:
  // `budgetClock`: the time of the request budgets (the steady clock when none).
  explicit App(Config config, std::string settingsPath = std::string(kSettingsFile),
               ClientFactory newClient = defaultClientFactory(), std::shared_ptr<client::Clock> budgetClock = nullptr);
  // Waits for the scan tasks still running, which refer to this App.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The settings as a whole: a reader never sees half of an update.
  Config config() const;
  // Applies a JSON body to the settings and saves them; the settings after it.
  // A body that changes the server URL to one the client would refuse
  // changes nothing and saves nothing: `refusal` (when given) gets the reason.
  Config updateConfig(std::string_view body, std::string* refusal = nullptr);

  // Runs one whole scan on the calling task, with the verdict cache when
  // given. A scan running beside it is asked to stop and its rows are no
  // longer taken.
  void scanDirectory(const std::string& dirPath, client::Client& apiClient, ProgressQueue& progress,
                     const scan::ScanCache* cache = nullptr);
  // The verdict cache that the scans started from now on use; none (the
  // default) sends every file.
  void useVerdictCache(std::shared_ptr<scan::VerdictCache> cache);
  // Starts a scan task with a client made from the settings as they are now.
  // One scan at a time: a running scan is stopped, its rows dropped at once,
  // and the new task begins once the old one has ended. False, and nothing
  // started or stopped, while the settings name no service (serviceSet):
  // every file would fail the same way.
  bool startScan(std::string dirPath);
  // Asks the running scan to end after the file in hand, giving up any wait
  // at once; false when no scan runs.
  bool stopScan();
  // Returns when no scan task is running.
  void waitForScanTasks();

  // Watches the folders of the settings from now on, and follows each change
  // of the settings that concerns watching (the list, the exclusions, the
  // service, the cache); no folder listed, nothing is watched.
  void startWatching();
  // What the watch route shows: the folders, how each is watched, and the
  // rows found by watching from index `since` on.
  struct WatchView {
    std::vector<std::string> folders;
    std::vector<scan::WatchRootState> states;
    std::string paused;  // why the watch does not send, and when it tries again; "" while it does
    WatchRows::Slice rows;
  };
  WatchView watchView(std::uint64_t since) const;

  // What a results answer shows, taken under the lock of the rows in the
  // time it takes to copy a pointer per block of the rows it lists.
  ResultsView results(const ResultsQuery& query) const;

  // How a scan publishes what the results route shows: begun by beginScan,
  // it takes the scan's rows one at a time, then its end; what it hands in
  // once a newer scan has begun is dropped. The scans of scanDirectory and
  // startScan publish through it. It is public so that rows made without a
  // walk (thousands of them, raced by a reader) reach the agent's readers by
  // the same steps as a scan's.
  class ScanFeed {
   public:
    // Takes `row` as the scan's next; `sent`: the files whose request has
    // reached the service so far. False, and nothing taken, once replaced.
    bool add(ScanEntry row, bool cached, std::uint64_t sent);
    // Ends the scan, taking `lastRow` first when there is one: "failed" when
    // `failure` says why, else "stopped" or "complete" as its stop says.
    // `windowSent`: see ScanProgress (-1: not told).
    void end(std::uint64_t sent, std::string failure = {}, std::optional<ScanEntry> lastRow = std::nullopt,
             std::int64_t windowSent = -1);

   private:
    friend class App;
    ScanFeed(App& app, std::shared_ptr<ScanControl> control) : app_(&app), control_(std::move(control)) {}
    bool current() const;  // under the app's mu_
    // The progress of the file in hand, and of an entry the exclusions left alone.
    void starting(std::string name);
    void excluded();
    void notExamined();

    App* app_;
    std::shared_ptr<ScanControl> control_;
  };
  // Makes a new scan of `dirPath` the current one: the one before is asked to
  // stop, the rows are dropped, the scan number goes up and the progress
  // starts again.
  ScanFeed beginScan(const std::string& dirPath);

 private:
  // Makes `control` the current scan's (see beginScan). The task handed in
  // becomes the newest; it gets the one it must wait for.
  void makeCurrent(const std::shared_ptr<ScanControl>& control, const std::string& dirPath,
                   std::shared_future<void>* task = nullptr);
  void runScan(ScanFeed& feed, const std::string& dirPath, client::Client& apiClient, ProgressQueue& progress,
               const scan::ScanCache* cache, bool rowForUnreadableRoot);
  // The client's notice before a wait of `d`, and the wait's end: shown only
  // while `control` is the current scan's.
  void noteWait(const ScanControl* control, std::string reason, std::chrono::nanoseconds d);
  void endWait(const ScanControl* control);
  ProgressView progressView() const;  // under mu_
  // The one budget of everything this agent sends to the service at `url`:
  // its scans, one after another or replacing one another, and its watching.
  std::shared_ptr<client::RequestBudget> budgetFor(const std::string& url);

  // Guards rows_, scanning_, scanNumber_, control_, progress_ and lastTask_.
  mutable std::mutex mu_;
  ResultRows rows_;
  bool scanning_ = false;
  // One more each time a scan starts and drops the rows, so that a reader
  // that holds the first rows of a list can tell that the list has since
  // been started again.
  std::uint64_t scanNumber_ = 0;
  std::shared_ptr<ScanControl> control_;  // the current scan's
  ScanProgress progress_;
  std::shared_future<void> lastTask_;     // ends when the newest scan task has

  mutable std::mutex configMu_;
  Config config_;
  const std::string settingsPath_;
  std::shared_ptr<scan::VerdictCache> verdictCache_;  // guarded by configMu_
  ClientFactory newClient_;

  // Replaces the watching when its settings have changed: the one before is
  // stopped and let go by a task of its own, as its file in hand may take a
  // while. Under watchMu_.
  void rewatch();
  Config changeConfig(std::string_view body, std::string* refusal);
  void watchRows(std::vector<ScanEntry> rows);

  std::shared_ptr<client::Clock> budgetClock_;
  std::map<std::string, std::shared_ptr<client::RequestBudget>> budgets_;  // guarded by configMu_

  mutable std::mutex watchMu_;
  bool watchStarted_ = false;
  std::unique_ptr<Watching> watching_;  // guarded by watchMu_
  WatchRows watchRows_;

  std::mutex tasksMu_;
  std::condition_variable tasksDone_;
  int tasks_ = 0;
};

}  // namespace brastow::app
