#include "app/app.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <tuple>

#include "scan/service_guard.hpp"

namespace brastow::app {

namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

std::int64_t millisBetween(steady_clock::time_point from, steady_clock::time_point to) {
  if (to <= from) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The scan's client, counting the files whose request reached the service:
// one given up by a stop, or that never got an answer's headers (no
// connection, an unusable URL), did not.
class CountingClient final : public client::Client {
 public:
  explicit CountingClient(client::Client& inner) : inner_(inner) {}
  support::Result<client::ScanResponse> Scan(const client::ScanRequest& req) override {
    auto r = inner_.Scan(req);
    if (r || !notSent(r.error().text())) sent.fetch_add(1, std::memory_order_relaxed);
    return r;
  }
  static bool notSent(std::string_view error) {
    return error == client::kWaitInterrupted || error.starts_with("send request: ") ||
           error.starts_with("create request: ");
  }
  std::atomic<std::uint64_t> sent{0};

 private:
  client::Client& inner_;
};

void printNotice(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The words of a client notice before its time ("  Rate limit reached
// (55/55), waiting 61s...\n" gives "Rate limit reached (55/55)").
std::string waitReasonOf(std::string_view notice) {
  while (!notice.empty() && (notice.front() == ' ')) notice.remove_prefix(1);
  while (!notice.empty() && (notice.back() == '\n' || notice.back() == '\r')) notice.remove_suffix(1);
  const std::size_t comma = notice.rfind(", ");
  return std::string(comma == std::string_view::npos ? notice : notice.substr(0, comma));
}

}  // namespace

App::App(Config config, std::string settingsPath, ClientFactory newClient, std::shared_ptr<client::Clock> budgetClock)
    : config_(std::move(config)),
      settingsPath_(std::move(settingsPath)),
      newClient_(std::move(newClient)),
      budgetClock_(std::move(budgetClock)) {}

App::~App() {
  // A scan or a watching in a long wait would hold the process up: they are
  // stopped first.
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (control_) control_->stop();
  }
  std::unique_ptr<Watching> watching;
  {
    std::lock_guard<std::mutex> lock(watchMu_);
    watching = std::move(watching_);
  }
  watching.reset();
  waitForScanTasks();
}

std::shared_ptr<client::RequestBudget> App::budgetFor(const std::string& url) {
  std::lock_guard<std::mutex> lock(configMu_);
  std::shared_ptr<client::RequestBudget>& b = budgets_[url];
  if (!b) b = std::make_shared<client::RequestBudget>(budgetClock_);
  return b;
}

void App::startWatching() {
  std::lock_guard<std::mutex> lock(watchMu_);
  watchStarted_ = true;
  rewatch();
}

void App::rewatch() {
  const Config c = config();
  std::shared_ptr<scan::VerdictCache> cache;
  {
    std::lock_guard<std::mutex> lock(configMu_);
    cache = verdictCache_;
  }
  WatchSetup setup{c.watchList(), c.excludeList(), c.ServerURL, c.APIKey, nullptr, cache};
  if (watching_) {
    const WatchSetup& now = watching_->setup();
    if (now.folders == setup.folders && now.exclude == setup.exclude && now.serverURL == setup.serverURL &&
        now.apiKey == setup.apiKey && now.cache == setup.cache)
      return;
    // The one before ends after its file in hand, on a task of its own.
    std::shared_ptr<Watching> old(std::move(watching_));
    old->stop();
    {
      std::lock_guard<std::mutex> tasks(tasksMu_);
      ++tasks_;
    }
    try {
      std::thread([this, old]() mutable {
        old.reset();
        std::lock_guard<std::mutex> tasks(tasksMu_);
        --tasks_;
        tasksDone_.notify_all();
      }).detach();
    } catch (...) {
      std::lock_guard<std::mutex> tasks(tasksMu_);
      --tasks_;
      // No task to be had: it is let go here, which waits for it.
    }
  }
  if (setup.folders.empty()) return;
  setup.budget = budgetFor(setup.serverURL);
  const std::string url = setup.serverURL, key = setup.apiKey;
  try {
    watching_ = std::make_unique<Watching>(
        std::move(setup),
        [this, url, key](client::ClientSeams seams) { return newClient_(url, key, std::move(seams)); },
        [this](std::vector<ScanEntry> rows) { watchRows(std::move(rows)); },
        [](const std::string& text) { printNotice("  Watching: " + scan::printable(text) + "\n"); });
  } catch (const std::exception& e) {
    printNotice(std::string("  Watching could not start: ") + e.what() + "\n");
  }
}

void App::watchRows(std::vector<ScanEntry> rows) {
  // What is not benign is said on the console as well, where an agent left
  // running shows it to whoever looks.
  for (const ScanEntry& row : rows)
    if (row.Status != "benign") printNotice(watchConsoleLine(row));
  watchRows_.addArrival(std::move(rows));
}

App::WatchView App::watchView(std::uint64_t since) const {
  WatchView v;
  v.folders = config().watchList();
  {
    std::lock_guard<std::mutex> lock(watchMu_);
    if (watching_) {
      v.states = watching_->roots();
      v.paused = watching_->paused();
    }
  }
  v.rows = watchRows_.since(since);
  return v;
}

void App::waitForScanTasks() {
  std::unique_lock<std::mutex> lock(tasksMu_);
  tasksDone_.wait(lock, [&] { return tasks_ == 0; });
}

Config App::config() const {
  std::lock_guard<std::mutex> lock(configMu_);
  return config_;
}

Config App::updateConfig(std::string_view body, std::string* refusal) {
  Config after = changeConfig(body, refusal);
  // Watching follows the settings it was started from; outside the settings'
  // lock, which starting it takes.
  {
    std::lock_guard<std::mutex> lock(watchMu_);
    if (watchStarted_) rewatch();
  }
  return after;
}

Config App::changeConfig(std::string_view body, std::string* refusal) {
  // Read, change and save as one step, so that two updates at once cannot
  // lose one another's members or leave the file older than memory.
  std::lock_guard<std::mutex> lock(configMu_);
  Config next = config_;
  applyConfigJson(next, body);
  // The URL as it will be used: a blank copied along with it is no part of it.
  next.ServerURL = std::string(client::trimServiceURL(next.ServerURL));
  // A URL the client would refuse is refused here, where the user can see
  // why, instead of in every row of the next scan. A URL left as it was is
  // not judged again.
  if (next.ServerURL != config_.ServerURL) {
    if (auto ok = client::checkServiceURL(next.ServerURL); !ok) {
      if (refusal != nullptr) *refusal = ok.error().text();
      return config_;
    }
  }
  for (const auto& [member, list, most] : {std::tuple{"watch", &next.watchList(), kMaxWatchedFolders},
                                           std::tuple{"exclude", &next.excludeList(), kMaxExcludeGlobs}}) {
    if (std::string why = listProblem(member, *list, most); !why.empty()) {
      if (refusal != nullptr) *refusal = std::move(why);
      return config_;
    }
  }
  config_ = next;
  writeConfigFile(settingsPath_, config_);
  return config_;
}

void App::useVerdictCache(std::shared_ptr<scan::VerdictCache> cache) {
  std::lock_guard<std::mutex> lock(configMu_);
  verdictCache_ = std::move(cache);
}

void App::makeCurrent(const std::shared_ptr<ScanControl>& control, const std::string& dirPath,
                      std::shared_future<void>* task) {
  std::lock_guard<std::mutex> lock(mu_);
  if (task != nullptr) std::swap(*task, lastTask_);
  // Rows belong to one scan: the one before stops, and whatever it still
  // finishes is not taken.
  if (control_) control_->stop();
  control_ = control;
  scanning_ = true;
  rows_.clear();
  ++scanNumber_;
  progress_ = ScanProgress{};
  progress_.path = dirPath;
  progress_.started = steady_clock::now();
}

App::ScanFeed App::beginScan(const std::string& dirPath) {
  auto control = std::make_shared<ScanControl>();
  makeCurrent(control, dirPath);
  return ScanFeed(*this, std::move(control));
}

bool App::ScanFeed::current() const { return app_->control_ == control_; }

void App::ScanFeed::starting(std::string name) {
  std::lock_guard<std::mutex> lock(app_->mu_);
  if (!current()) return;
  ++app_->progress_.examined;
  app_->progress_.current = std::move(name);
}

void App::ScanFeed::excluded() {
  std::lock_guard<std::mutex> lock(app_->mu_);
  if (current()) ++app_->progress_.excluded;
}

void App::ScanFeed::notExamined() {
  std::lock_guard<std::mutex> lock(app_->mu_);
  if (current()) ++app_->progress_.notExamined;
}

bool App::ScanFeed::add(ScanEntry row, bool cached, std::uint64_t sent) {
  std::lock_guard<std::mutex> lock(app_->mu_);
  if (!current()) return false;
  ScanProgress& p = app_->progress_;
  ++(row.Member.empty() ? p.processed : p.members);
  app_->rows_.push_back(std::move(row));
  if (cached) ++p.cached;
  p.sent = sent;
  p.current.clear();
  return true;
}

void App::ScanFeed::end(std::uint64_t sent, std::string failure, std::optional<ScanEntry> lastRow,
                        std::int64_t windowSent) {
  std::lock_guard<std::mutex> lock(app_->mu_);
  if (!current()) return;
  ScanProgress& p = app_->progress_;
  if (lastRow) {
    ++(lastRow->Member.empty() ? p.processed : p.members);
    app_->rows_.push_back(std::move(*lastRow));
  }
  app_->scanning_ = false;
  if (p.stoppedInWait) p.windowSent = windowSent;
  p.outcome = !failure.empty() ? "failed" : control_->stopped() ? "stopped" : "complete";
  p.error = std::move(failure);
  p.sent = sent;
  p.current.clear();
  p.waitReason.clear();
  p.ended = steady_clock::now();
}

void App::noteWait(const ScanControl* control, std::string reason, nanoseconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  if (control_.get() != control) return;
  progress_.waitReason = reason.empty() ? "Waiting for the service" : std::move(reason);
  progress_.waitEnd = saturatedEnd(steady_clock::now(), d);
}

void App::endWait(const ScanControl* control) {
  std::lock_guard<std::mutex> lock(mu_);
  if (control_.get() != control) return;
  progress_.waitReason.clear();
}

void App::runScan(ScanFeed& feed, const std::string& dirPath, client::Client& apiClient, ProgressQueue& progress,
                  const scan::ScanCache* cache, bool rowForUnreadableRoot) {
  const ScanControl& control = *feed.control_;
  // Whether the root can be looked at is known before the walk, which on its
  // own gives a missing or unreadable root no row.
  const auto rootInfo = scan::statNoFollow(dirPath);
  CountingClient counting(apiClient);
  // Ends the scan once the service refuses the key or cannot be reached.
  scan::ServiceGuard guard(counting, config().ServerURL);
  const auto sent = [&] { return counting.sent.load(std::memory_order_relaxed); };
  std::uint64_t taken = 0;
  bool rootRowError = false;
  std::string rootRowDetail;
  scan::ScanTreeHooks hooks;
  hooks.starting = [&](const std::string& path) {
    std::string name = scan::lastElement(path);
    (void)progress.post("Scanning: " + name);
    feed.starting(std::move(name));
  };
  hooks.finished = [&](ScanEntry entry, bool cached) {
    // A file whose wait the stop cut short was not scanned: it has no row.
    if (control.stopped() && entry.Status == "error" && entry.Detail.ends_with(client::kWaitInterrupted)) return;
    const bool rootError = entry.Path == dirPath && entry.Status == "error";
    std::string detail = rootError ? entry.Detail : std::string();
    if (!feed.add(std::move(entry), cached, sent())) return;
    ++taken;
    if (rootError) {
      rootRowError = true;
      rootRowDetail = std::move(detail);
    }
  };
  hooks.stop = [&] { return control.stopped(); };
  // The exclusions of the settings as they are when the scan starts.
  const scan::ExcludeRules exclude(config().excludeList());
  hooks.exclude = &exclude;
  hooks.excluded = [&](const std::string&, bool) { feed.excluded(); };
  hooks.ended = [&] { return !guard.failure().empty(); };
  hooks.notExamined = [&](const std::string&) { feed.notExamined(); };
  scan::scanTree(dirPath, guard, hooks, cache);

  // A root that could not be looked at fails the scan, with a row that says
  // why, whether or not the walk gave it one.
  std::optional<ScanEntry> rootRow;
  std::string failure;
  if (!rootInfo) {
    failure = rootInfo.error().text();
    if (taken == 0) rootRow = ScanEntry{dirPath, scan::lastElement(dirPath), "error", 0, failure};
  } else if (rootInfo->isDir() && !control.stopped() && (taken == 0 || (taken == 1 && rootRowError))) {
    // Only a walk that found nothing can have met an unreadable root; the
    // listing is read again only then.
    if (auto names = scan::readDirEntries(rootInfo->native); !names) {
      failure = names.error().text();
      if (taken == 0) rootRow = ScanEntry{dirPath, scan::lastElement(dirPath), "error", 0, failure};
    }
  }
  // The walk's own row of the root, when it is the only row, says best why
  // the root could not be read.
  if (!failure.empty() && rootRowError && taken == 1) failure = rootRowDetail;
  if (!guard.failure().empty() && failure.empty()) failure = guard.failure();
  if (!rowForUnreadableRoot) rootRow.reset();
  // A stop during a wait says how full the window it waited on is.
  const std::int64_t windowSent = control.stopped() ? budgetFor(config().ServerURL)->counted() : -1;
  feed.end(sent(), std::move(failure), std::move(rootRow), windowSent);
  (void)progress.post("DONE");
}

void App::scanDirectory(const std::string& dirPath, client::Client& apiClient, ProgressQueue& progress,
                        const scan::ScanCache* cache) {
  ScanFeed feed = beginScan(dirPath);
  // The rows stay the walk's own here; the outcome says whether the root
  // could be looked at.
  runScan(feed, dirPath, apiClient, progress, cache, false);
}

bool App::stopScan() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!scanning_ || !control_) return false;
  control_->stop();
  progress_.stopAsked = true;
  if (!progress_.waitReason.empty()) progress_.stoppedInWait = true;
  return true;
}

bool App::startScan(std::string dirPath) {
  Config c;
  std::shared_ptr<scan::VerdictCache> verdictCache;
  {
    std::lock_guard<std::mutex> lock(configMu_);
    c = config_;
    verdictCache = verdictCache_;
  }
  if (!serviceSet(c)) return false;
  auto control = std::make_shared<ScanControl>();
  const ScanControl* id = control.get();
  client::ClientSeams seams;
  // The notice comes just before its wait: it names the wait the sleeper then shows.
  auto reason = std::make_shared<std::string>();
  seams.notice = [reason](std::string_view text) {
    printNotice(text);
    *reason = waitReasonOf(text);
  };
  seams.budget = budgetFor(c.ServerURL);
  seams.sleeper = makeScanSleeper(control, [this, id, reason](nanoseconds d) {
    if (d > nanoseconds::zero()) noteWait(id, *reason, d);
    else endWait(id);
  });
  std::shared_ptr<client::Client> apiClient = newClient_(c.ServerURL, c.APIKey, std::move(seams));
  // The cache is keyed by the URL this scan's client sends to.
  scan::ScanCache cache{verdictCache.get(), c.ServerURL, false};
  auto progress = std::make_shared<ProgressQueue>(100);
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> previous = done->get_future().share();
  makeCurrent(control, dirPath, &previous);
  ScanFeed feed(*this, control);
  {
    std::lock_guard<std::mutex> lock(tasksMu_);
    ++tasks_;
  }
  auto taskEnded = [this, done] {
    done->set_value();
    std::lock_guard<std::mutex> lock(tasksMu_);
    --tasks_;
    tasksDone_.notify_all();
  };
  try {
    std::thread([this, dirPath = std::move(dirPath), apiClient, progress, taskEnded, verdictCache, cache, feed,
                 previous]() mutable {
      // One scan at a time: the one before ends after its file in hand.
      if (previous.valid()) previous.wait();
      // Replaced before it began, it only says so, if it is still the current one.
      if (!feed.control_->stopped()) runScan(feed, dirPath, *apiClient, *progress, verdictCache ? &cache : nullptr, true);
      else feed.end(0);
      // The client and the queue end with the task.
      taskEnded();
    }).detach();
  } catch (...) {
    feed.end(0, "no task could be started for the scan");
    taskEnded();
    throw;
  }
  return true;
}

ProgressView App::progressView() const {
  ProgressView v;
  const auto now = steady_clock::now();
  const ScanProgress& p = progress_;
  if (scanning_) v.state = p.stopAsked || (control_ && control_->stopped()) ? "stopping" : "running";
  else if (!p.outcome.empty()) v.state = p.outcome;
  else v.state = scanNumber_ == 0 ? "idle" : "complete";
  v.path = p.path;
  v.error = p.error;
  v.current = p.current;
  v.examined = p.examined;
  v.sent = p.sent;
  v.cached = p.cached;
  v.excluded = p.excluded;
  v.notExamined = p.notExamined;
  v.processed = p.processed;
  v.members = p.members;
  v.windowSent = p.windowSent;
  if (p.started != steady_clock::time_point{}) v.elapsedMs = millisBetween(p.started, scanning_ ? now : p.ended);
  if (scanning_ && !p.waitReason.empty()) {
    v.waitReason = p.waitReason;
    v.waitLeftMs = millisBetween(now, p.waitEnd);
  }
  return v;
}

ResultsView App::results(const ResultsQuery& query) const {
  std::lock_guard<std::mutex> lock(mu_);
  ResultsView v;
  v.scanning = scanning_;
  v.total = rows_.size();
  std::uint64_t from = 0;
  if (query.since) {
    v.scan = scanNumber_;
    v.progress = progressView();
    // Rows of another scan than the caller's are of no use to it: it gets the
    // whole list of this one.
    if (!query.scanGiven || query.scan == scanNumber_) from = *query.since;
  }
  v.rows = rows_.from(static_cast<std::size_t>(std::min<std::uint64_t>(from, v.total)));
  return v;
}

}  // namespace brastow::app
