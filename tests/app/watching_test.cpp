// The agent's watching, driven through App with a scripted service and a
// clock that moves only when a wait is taken.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/test_util.hpp"
#include "app/web.hpp"

namespace brastow::app {
namespace {

using namespace std::chrono_literals;
using brastow::testing::readFile;
using brastow::testing::TempDir;
using std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// Time for every sender at once: it moves only to the end of a wait, as it
// would for a thread asleep, so two waits over the same span move it once.
struct SharedClock final : client::Clock {
  std::atomic<std::int64_t> ns{0};
  TimePoint now() override { return TimePoint(nanoseconds(ns.load())); }
};
struct AdvancingSleeper final : client::Sleeper {
  explicit AdvancingSleeper(std::shared_ptr<SharedClock> c) : clock(std::move(c)) {}
  void sleep(nanoseconds d) override {
    std::int64_t now = clock->ns.load();
    const std::int64_t end = now + d.count();
    while (now < end && !clock->ns.compare_exchange_weak(now, end)) {
    }
  }
  std::shared_ptr<SharedClock> clock;
};
// The service: answers every request benign, noting when it came.
struct StampingTransport final : client::HttpTransport {
  explicit StampingTransport(std::shared_ptr<SharedClock> c) : clock(std::move(c)) {}
  support::Result<client::HttpResponse> Post(const client::HttpRequest&) override {
    std::lock_guard<std::mutex> lock(mu);
    at.push_back(clock->now());
    return client::HttpResponse{200, {}, R"({"verdict":"benign","ransomware_score":0.01,"confidence":0.9})"};
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return at.size();
  }
  std::shared_ptr<SharedClock> clock;
  std::mutex mu;
  std::vector<TimePoint> at;
};

template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A scan and the watching send at once, through one budget: together they
// get the 55 counted requests of a window, and not one more, before the
// budget's wait; then the rest go in the next window.
TEST(WatchingTest, AScanAndTheWatchingShareOneBudget) {
  TempDir dir;
  const std::string bin = readFile("/bin/true");
  constexpr int kEach = 40;  // under the budget alone, over it together
  for (int i = 0; i < kEach; ++i) dir.write("scanned/f" + std::to_string(i), bin + "s" + std::to_string(i));
  std::filesystem::create_directories(dir / "watched");
  auto clock = std::make_shared<SharedClock>();
  auto transport = std::make_shared<StampingTransport>(clock);
  Config config{"https://svc.example", "key"};
  config.Watch = std::vector<std::string>{dir / "watched"};
  App app(config, dir / "brastow.json",
          [&](std::string url, std::string key, client::ClientSeams seams) {
            seams.transport = transport;
            seams.sleeper = std::make_shared<AdvancingSleeper>(clock);
            return client::NewClientWithSeams(std::move(url), std::move(key), std::move(seams));
          },
          clock);
  app.startWatching();
  ASSERT_TRUE(eventually([&] {
    const auto v = app.watchView(0);
    return v.states.size() == 1 && v.states[0].watching;
  }));
  for (int i = 0; i < kEach; ++i) dir.write("watched/f" + std::to_string(i), bin + "w" + std::to_string(i));
  app.startScan(dir / "scanned");
  ASSERT_TRUE(eventually([&] { return transport->count() == 2 * kEach && app.watchView(0).rows.total == kEach; }))
      << transport->count() << " requests, " << app.watchView(0).rows.total << " watched rows";
  app.waitForScanTasks();
  std::vector<TimePoint> at;
  {
    std::lock_guard<std::mutex> lock(transport->mu);
    at = transport->at;
  }
  std::sort(at.begin(), at.end());
  const auto inFirstWindow = std::count_if(at.begin(), at.end(), [&](TimePoint t) { return t < at.front() + 60s; });
  EXPECT_EQ(inFirstWindow, 55);
  EXPECT_GE(at.back() - at.front(), 61s);
  const auto rows = app.watchView(0).rows.rows;
  ASSERT_EQ(rows.size(), std::size_t{kEach});
  for (const auto& r : rows) EXPECT_EQ(r.Status, "benign") << r.Path << ": " << r.Detail;
}

// Rows found by watching are kept up to a bound, oldest let go first, each
// keeping its index; a reader asking from an index that is gone gets the
// oldest kept.
TEST(WatchingTest, WatchRowsAreBoundedAndIndexed) {
  WatchRows rows;
  const std::size_t made = WatchRows::kMaxRows + 25;
  for (std::size_t i = 0; i < made; ++i) rows.add(scan::ScanEntry{"/p" + std::to_string(i), "p", "benign", 0, ""});
  const struct {
    std::uint64_t since;
    std::uint64_t from;
    std::size_t listed;
  } cases[] = {
      {0, 25, WatchRows::kMaxRows},
      {made - 3, made - 3, 3},
      {made, made, 0},
      {made + 100, made, 0},
  };
  for (const auto& c : cases) {
    const WatchRows::Slice s = rows.since(c.since);
    EXPECT_EQ(s.total, made);
    EXPECT_EQ(s.dropped, 25u);
    EXPECT_EQ(s.from, c.from) << c.since;
    ASSERT_EQ(s.rows.size(), c.listed) << c.since;
    if (!s.rows.empty()) {
      EXPECT_EQ(s.rows.front().Path, "/p" + std::to_string(c.from));
    }
  }
}

// One file has one arrival's rows: a later arrival replaces them wherever
// they stood, and the indices of the rows stay their own.
TEST(WatchingTest, ALaterArrivalReplacesTheRowsOfTheFile) {
  WatchRows rows;
  rows.addArrival({scan::ScanEntry{"/p", "p", "benign", 0, "", {"m1"}}, scan::ScanEntry{"/p", "p", "error", 0, "x"}});
  rows.add(scan::ScanEntry{"/q", "q", "benign", 0, ""});
  rows.add(scan::ScanEntry{"/p", "p", "malware", 0, ""});
  const struct {
    std::uint64_t since, from;
    std::vector<std::string> statuses;
  } cases[] = {
      {0, 2, {"benign", "malware"}},
      {3, 3, {"malware"}},
      {4, 4, {}},
  };
  for (const auto& c : cases) {
    const WatchRows::Slice s = rows.since(c.since);
    EXPECT_EQ(s.total, 4u);
    EXPECT_EQ(s.kept, 2u);
    EXPECT_EQ(s.dropped, 0u);
    EXPECT_EQ(s.from, c.from) << c.since;
    std::vector<std::string> got;
    for (const auto& r : s.rows) got.push_back(r.Status);
    EXPECT_EQ(got, c.statuses) << c.since;
  }
}

// The counts of a scan with an archive, stopped in a wait for the budget:
// files on disk and members apart, the file whose wait was cut short examined
// but not processed, and the window's requests never over the budget.
TEST(WatchingTest, TheCountsOfAScanWithAnArchiveAndAStop) {
  TempDir dir;
  const std::string bin = readFile("/bin/true");
  dir.write("pack/setup/one", bin + "m1");
  dir.write("pack/setup/two", bin + "m2");
  dir.mkdir("tree");
  ASSERT_EQ(std::system(("cd '" + (dir / "pack") + "' && zip -qr ../tree/a.zip setup").c_str()), 0);
  for (int i = 0; i < 60; ++i) dir.write("tree/f" + std::to_string(100 + i), bin + std::to_string(i));
  auto transport = std::make_shared<StampingTransport>(std::make_shared<SharedClock>());
  App app(Config{"https://svc.example", "key"}, dir / "brastow.json",
          [&](std::string url, std::string key, client::ClientSeams seams) {
            seams.transport = transport;  // the scan's own sleeper: a real wait, cut short by the stop
            return client::NewClientWithSeams(std::move(url), std::move(key), std::move(seams));
          });
  ASSERT_TRUE(app.startScan(dir / "tree"));
  ResultsQuery all;
  all.since = 0;
  ASSERT_TRUE(eventually([&] { return !app.results(all).progress->waitReason.empty(); }));
  ASSERT_TRUE(app.stopScan());
  app.waitForScanTasks();
  const ResultsView v = app.results(all);
  ASSERT_TRUE(v.progress);
  EXPECT_EQ(v.progress->state, "stopped");
  EXPECT_EQ(v.progress->sent, 55u);
  EXPECT_EQ(v.progress->members, 2u);
  EXPECT_EQ(v.progress->processed, 54u);  // the archive and 53 files
  EXPECT_EQ(v.progress->examined, 55u);   // and the one whose wait was cut short
  EXPECT_EQ(v.progress->windowSent, 55);
  EXPECT_EQ(v.total, 56u);
  EXPECT_EQ(transport->count(), 55u);
  const std::string json = resultsJson(v);
  EXPECT_NE(json.find("\"processed\":54,\"members\":2,\"window_sent\":55"), std::string::npos) << json;
}

// The watching pauses where a scan would end, and the watch route says why;
// with the shipped stand-ins it sends nothing at all.
TEST(WatchingTest, TheWatchPausesWhileTheServiceRefusesTheKey) {
  struct Refusing final : client::HttpTransport {
    std::atomic<int> posts{0};
    support::Result<client::HttpResponse> Post(const client::HttpRequest&) override {
      ++posts;
      return client::HttpResponse{401, {}, "unknown API key"};
    }
  };
  for (const bool standIn : {false, true}) {
    SCOPED_TRACE(standIn);
    TempDir dir;
    std::filesystem::create_directories(dir / "watched");
    auto transport = std::make_shared<Refusing>();
    Config config{"https://svc.example", standIn ? "placeholder-api-token-unset" : "key"};
    config.Watch = std::vector<std::string>{dir / "watched"};
    App app(config, dir / "brastow.json", [&](std::string url, std::string key, client::ClientSeams seams) {
      seams.transport = transport;
      return client::NewClientWithSeams(std::move(url), std::move(key), std::move(seams));
    });
    app.startWatching();
    ASSERT_TRUE(eventually([&] {
      const auto v = app.watchView(0);
      return v.states.size() == 1 && v.states[0].watching;
    }));
    dir.write("watched/a", readFile("/bin/true"));
    const std::string want = standIn ? "Set the scanning service's URL and key in Settings first"
                                     : "the service refused the API key (401); trying again in 5 s";
    ASSERT_TRUE(eventually([&] { return app.watchView(0).paused == want; })) << app.watchView(0).paused;
    EXPECT_EQ(app.watchView(0).rows.total, 0u);
    EXPECT_EQ(transport->posts.load(), standIn ? 0 : 1);
    EXPECT_NE(watchJson(app.watchView(0)).find("\"paused\":\"" + want + "\""), std::string::npos);
  }
}

// The settings' exclusions apply to the agent's scans as to its watching:
// what they match has no row, and the progress counts it.
TEST(WatchingTest, TheSettingsExclusionsApplyToScans) {
  TempDir dir;
  const std::string bin = readFile("/bin/true");
  dir.write("tree/kept", bin);
  dir.write("tree/sub/build/skipped", bin + "x");
  dir.write("tree/disk.iso", "image");
  auto clock = std::make_shared<SharedClock>();
  auto transport = std::make_shared<StampingTransport>(clock);
  Config config{"https://svc.example", "key"};
  config.Exclude = std::vector<std::string>{"**/build", "*.iso"};
  App app(config, dir / "brastow.json");
  auto client = client::NewClientWithSeams("https://svc.example", "key", {transport, clock, nullptr, nullptr, nullptr});
  ProgressQueue progress;
  app.scanDirectory(dir / "tree", *client, progress);
  ResultsQuery all;
  all.since = 0;
  const ResultsView v = app.results(all);
  std::vector<std::string> paths;
  v.rows.forEach([&](const ScanEntry& e) { paths.push_back(e.Path); });
  EXPECT_EQ(paths, std::vector<std::string>{dir / "tree/kept"});
  ASSERT_TRUE(v.progress);
  EXPECT_EQ(v.progress->excluded, 2u);
  EXPECT_NE(resultsJson(v).find("\"excluded\":2"), std::string::npos);
}

}  // namespace
}  // namespace brastow::app
