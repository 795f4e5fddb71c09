// brastow-scan [options] PATH...: the agent's scan from the command line. Each
// PATH is walked and scanned exactly as a scan started from the page, through
// one client for the whole run; the rows go to standard output as a table,
// JSON lines or CSV, and the exit status says whether anything was found.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/config.hpp"
#include "brastow_version.hpp"
#include "scan/file_system.hpp"
#include "scan/scan.hpp"
#include "scan/service_guard.hpp"
#include "scan/verdict_cache.hpp"
#include "scan/row_text.hpp"
#include "scan/watch_scan.hpp"
#include "scan/watcher.hpp"
#include "client/scan_client.hpp"
#include "options.hpp"
#include "output.hpp"
#include "platform.hpp"
#include "progress.hpp"

namespace {

using namespace brastow;
using namespace brastow::scantool;

constexpr int kUsageStatus = 3;
constexpr int kOutputFailedStatus = 2;
constexpr const char* kKeyVariable = "BRASTOW_API_KEY";

int usageError(const std::string& why) {
  std::fprintf(stderr, "brastow-scan: %s\nTry 'brastow-scan --help'.\n", why.c_str());
  return kUsageStatus;
}

// Standard output, every write checked: a reader that has gone away (a
// closed pipe) ends the run, with one message.
class Output {
 public:
  bool write(const std::string& s) {
    if (!problem_.empty()) return false;
    if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size() || std::fflush(stdout) != 0) {
      const int err = errno;
      problem_ = std::string("cannot write the rows to standard output: ") +
                 (err == EPIPE ? "the reader has closed it" : std::strerror(err));
    }
    return problem_.empty();
  }
  bool failed() const { return !problem_.empty(); }
  int report() const {
    std::fprintf(stderr, "brastow-scan: %s\n", problem_.c_str());
    return kOutputFailedStatus;
  }

 private:
  std::string problem_;
};

// Watches `paths` from now on, ended by the first stop signal. The watcher's
// warnings (a folder that cannot be watched, one gone or back) come on its
// own thread: each is written whole to standard error, after clearing a
// progress line there, without touching the progress line's own state.
std::shared_ptr<scan::Watcher> startWatcher(const std::vector<std::string>& paths, const scan::ExcludeRules& exclude,
                                            bool errorsToTerminal) {
  scan::WatchOptions options;
  options.roots = paths;
  options.exclude = exclude;
  // The scan that follows looks at what is there already.
  options.startSlack = std::chrono::nanoseconds::zero();
  auto watcher = std::make_shared<scan::Watcher>(std::move(options), [errorsToTerminal](const std::string& text) {
    const std::string line =
        std::string(errorsToTerminal ? "\r\x1b[K" : "") + "brastow-scan: " + scan::printable(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  });
  // The thread only waits, and holds the watcher for as long as it does.
  std::thread([watcher] {
    while (!waitForStop(std::chrono::hours(24))) {
    }
    watcher->stop();
  }).detach();
  return watcher;
}

int run(const Options& opt) {
  // The settings as the agent reads them, then what this run was given.
  std::string settingsPath(app::kSettingsFile);
  if (opt.configFile) settingsPath = *opt.configFile;
  // A settings file that is there but is not the user's own, or cannot be
  // read, ends the run before anything is sent: its URL could be another
  // account's, and without it every row would fail on the default URL.
  app::LoadedConfig loaded = app::loadConfig(settingsPath);
  if (!loaded.warning.empty()) {
    std::fprintf(stderr, "brastow-scan: %s\n", loaded.warning.c_str());
    return kUsageStatus;
  }
  // Unlike the agent's own file, a file named on purpose must be there.
  if (opt.configFile && loaded.kind == app::LoadedConfig::Kind::Missing)
    return usageError("--config " + settingsPath + ": no such file");
  // A URL the settings file holds but no scan could use ends the run, unless
  // --server replaces it.
  if (!loaded.urlRefusal.empty() && !opt.serverURL) {
    std::fprintf(stderr, "brastow-scan: %s\n", loaded.urlRefusal.c_str());
    return kUsageStatus;
  }
  app::Config config = std::move(loaded.config);
  if (opt.serverURL) config.ServerURL = std::string(client::trimServiceURL(*opt.serverURL));
  if (auto key = environmentValue(kKeyVariable)) config.APIKey = std::move(*key);
  // The client refuses such a URL for every file; said once, before anything.
  if (auto ok = client::checkServiceURL(config.ServerURL); !ok) return usageError("server URL: " + ok.error().text());
  // Without a service of the user's own every file would fail the same way.
  if (!app::serviceSet(config)) {
    std::fprintf(stderr, "brastow-scan: %s (or --server URL and %s)\n", app::kSetServiceFirst.data(),
                 kKeyVariable);
    return kUsageStatus;
  }

  bool missing = false;
  for (const std::string& path : opt.paths) {
    if (auto info = scan::statNoFollow(path); !info) {
      std::fprintf(stderr, "brastow-scan: %s\n", info.error().text().c_str());
      missing = true;
    }
  }
  if (missing) return kUsageStatus;

  const bool outTerminal = isTerminal(Stream::Out);
  const Format format = opt.format.value_or(outTerminal ? Format::Table : Format::Jsonl);
  const bool errorsToTerminal = isTerminal(Stream::Err);
  Progress progress(errorsToTerminal, outTerminal, terminalColumns());
  auto sleeper = std::make_shared<StopAwareSleeper>(progress);
  client::ClientSeams seams;
  seams.sleeper = sleeper;
  seams.transport = std::make_shared<ShowingTransport>(progress);
  seams.notice = [&progress](std::string_view text) { progress.notice(text); };
  // The run's one budget, asked how many requests its window holds when a
  // stop cuts a wait short.
  seams.budget = std::make_shared<client::RequestBudget>();
  std::shared_ptr<client::RequestBudget> budget = seams.budget;
  std::unique_ptr<client::Client> apiClient =
      client::NewClientWithSeams(config.ServerURL, config.APIKey, std::move(seams));
  // Ends the scan once the service refuses the key or cannot be reached.
  scan::ServiceGuard guard(*apiClient, config.ServerURL);

  // The cache's one warning, if any, in place of the progress line.
  std::unique_ptr<scan::VerdictCache> verdictCache;
  scan::ScanCache cache;
  if (opt.cache) {
    verdictCache = std::make_unique<scan::VerdictCache>(
        opt.cacheFile.value_or(scan::verdictCachePathBeside(settingsPath)),
        opt.cacheHours.value_or(scan::kDefaultCacheLifetime), scan::VerdictCache::WallClock{},
        [&progress](const std::string& text) {
          progress.clearLine();
          std::fprintf(stderr, "brastow-scan: %s\n", text.c_str());
        });
    cache = scan::ScanCache{verdictCache.get(), config.ServerURL, opt.refresh};
  }
  const scan::ScanCache* cacheUsed = opt.cache ? &cache : nullptr;
  const std::optional<bool> noCachedColumn;

  installStopHandlers();
  Output out;
  Tally tally;
  std::int64_t givenUpBefore = 0;
  scan::ScanTreeHooks hooks;
  hooks.starting = [&](const std::string& path) {
    givenUpBefore = sleeper->givenUp();
    progress.starting(path);
  };
  hooks.finished = [&](scan::ScanEntry row, bool cached) {
    // A file whose wait a stop cut short was not scanned: it has no row. (The
    // rows of what the walk could not look at come without `starting`.)
    const std::int64_t givenUp = sleeper->givenUp();
    const bool cutShort = givenUp != givenUpBefore;
    givenUpBefore = givenUp;
    if (cutShort) return;
    tally.add(row.Status, cached, !row.Member.empty());
    progress.finished(tally);
    progress.beforeRow();
    out.write(formatRow(format, row, opt.cache ? std::optional<bool>(cached) : noCachedColumn, outTerminal));
    progress.afterRow();
  };
  hooks.stop = [&] { return stopRequested() || out.failed(); };
  const scan::ExcludeRules exclude(opt.exclude);
  hooks.exclude = &exclude;
  hooks.excluded = [&](const std::string&, bool) {
    ++tally.excluded;
    progress.excluded(tally);
  };
  hooks.ended = [&] { return !guard.failure().empty(); };
  hooks.notExamined = [&](const std::string&) { ++tally.notExamined; };
  // One content costs one request in the whole run, over every PATH.
  scan::RunAnswers answers;
  hooks.answers = &answers;

  // The watch starts before the scan, so that what arrives while the scan
  // runs is not missed.
  std::shared_ptr<scan::Watcher> watcher;
  if (opt.watch) watcher = startWatcher(opt.paths, exclude, errorsToTerminal);

  if (const std::string header = formatHeader(format, opt.cache); !header.empty()) out.write(header);
  for (const std::string& path : opt.paths) {
    if (hooks.stop()) break;
    scan::scanTree(path, guard, hooks, cacheUsed);
  }
  // The one line of a scan that could not succeed, in place of a row for
  // each file it did not examine.
  if (!guard.failure().empty()) {
    progress.clearLine();
    std::string line = "brastow-scan: scan failed: " + guard.failure();
    if (tally.notExamined > 0)
      line += "; " + counted(tally.notExamined, "file", "files") + " not examined";
    std::fprintf(stderr, "%s\n", printable(line).c_str());
    std::fflush(stderr);
  }
  if (watcher && !hooks.stop()) {
    // Each arrived file is examined as the scan examined the rest, its rows
    // counted and written the same way, until a stop signal or a reader
    // that has gone away.
    progress.clearLine();
    std::fprintf(stderr, "brastow-scan: watching for what arrives; Ctrl-C ends the watch\n");
    std::fflush(stderr);
    scan::ArrivalHooks watchHooks;
    watchHooks.starting = [&](const scan::WatchedFile& f) { hooks.starting(f.path); };
    watchHooks.serviceURL = config.ServerURL;
    watchHooks.pause = [&](const std::string& why, std::chrono::seconds wait) {
      progress.clearLine();
      std::fprintf(stderr, "brastow-scan: watch paused: %s; trying again in %lld s\n", printable(why).c_str(),
                   static_cast<long long>(wait.count()));
      std::fflush(stderr);
      return !waitForStop(wait);
    };
    watchHooks.resumed = [&] {
      progress.clearLine();
      std::fprintf(stderr, "brastow-scan: watch resumed: the service answers again\n");
      std::fflush(stderr);
    };
    scan::ScanCache watchCache = cacheUsed != nullptr ? *cacheUsed : scan::ScanCache{};
    watchCache.answers = &answers;
    scan::scanArrivals(
        *watcher, *apiClient, &watchCache, container::ContainerOptions{},
        [&](scan::ScanEntry row, bool cached) {
          hooks.finished(std::move(row), cached);
          if (out.failed()) watcher->stop();
        },
        watchHooks);
  }
  if (out.failed()) {
    progress.clearLine();
    return out.report();
  }
  // A watch ends only by a stop signal: that is its end, not an interruption.
  const bool interrupted = stopRequested() && !opt.watch;
  // A stop that cut a wait short says how many requests its window holds.
  if (sleeper->givenUp() > 0) tally.windowSent = budget->counted();
  progress.done(tally, interrupted);
  return exitStatus(tally, opt.failOnError, interrupted, !guard.failure().empty());
}

}  // namespace

int main(int argc, char** argv) {
  prepareStreams();
  auto opt = parseOptions(commandArguments(argc, argv));
  if (!opt) return usageError(opt.error().text());
  if (opt->help || opt->version) {
    Output out;
    out.write(opt->help ? std::string(kUsage) : std::string("brastow-scan ") + brastow::kVersion + "\n");
    return out.failed() ? out.report() : 0;
  }
  if (opt->paths.empty()) return usageError("no PATH to scan");
  return run(*opt);
}
