// The agent's watching, driven through App with a scripted service and a
// clock that moves only when a wait is taken.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/other_account.hpp"
#include "app/test_util.hpp"
#include "app/web.hpp"
#include "scan/watch_scan.hpp"
#include "scan/watcher.hpp"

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

// The service again, noting which file each request was for.
struct NamingTransport final : client::HttpTransport {
  explicit NamingTransport(std::shared_ptr<SharedClock> c) : clock(std::move(c)) {}
  support::Result<client::HttpResponse> Post(const client::HttpRequest& req) override {
    std::lock_guard<std::mutex> lock(mu);
    const bool isMine = req.body.find("\"mine.exe\"") != std::string::npos;
    sent.push_back({clock->now(), isMine});
    return client::HttpResponse{200, {}, R"({"verdict":"benign","ransomware_score":0.01,"confidence":0.9})"};
  }
  struct Sent {
    TimePoint at;
    bool mine;
  };
  std::vector<Sent> copy() {
    std::lock_guard<std::mutex> lock(mu);
    return sent;
  }
  std::shared_ptr<SharedClock> clock;
  std::mutex mu;
  std::vector<Sent> sent;
};

// A sleeper whose first wait lasts until the test lets it go, then moves the
// clock like AdvancingSleeper.
struct GatedSleeper final : client::Sleeper {
  explicit GatedSleeper(std::shared_ptr<SharedClock> c) : advancing(std::move(c)) {}
  void sleep(nanoseconds d) override {
    waiting = true;
    std::unique_lock<std::mutex> lock(mu);
    opened.wait(lock, [&] { return open; });
    lock.unlock();
    advancing.sleep(d);
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    opened.notify_all();
  }
  AdvancingSleeper advancing;
  std::atomic<bool> waiting{false};
  std::mutex mu;
  std::condition_variable opened;
  bool open = false;
};

// Another account drops 200 programs into a shared watched folder and spends
// the budget's window on them; the user's own download, arriving while they
// wait, goes ahead of all that are still waiting: it is sent in the first
// window that opens again, right after the one request already waiting in
// the budget, not behind the 145 others, three windows later.
TEST(WatchingTest, TheUsersOwnFileGoesAheadOfAnotherAccountsFlood) {
  brastow::testing::OtherAccount other;
  if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
  TempDir dir;
  const std::string shared = brastow::testing::makeSharedFolder(dir, "Downloads");
  constexpr int kForeign = 200;
  ASSERT_TRUE(other.run("for i in $(seq " + std::to_string(kForeign) + "); do cp /bin/true " + shared +
                        "/f$i.exe && echo $i >>" + shared + "/f$i.exe; done"));
  auto clock = std::make_shared<SharedClock>();
  auto transport = std::make_shared<NamingTransport>(clock);
  auto sleeper = std::make_shared<GatedSleeper>(clock);
  client::ClientSeams seams{transport, nullptr, sleeper, [](std::string_view) {},
                            std::make_shared<client::RequestBudget>(clock)};
  auto apiClient = client::NewClientWithSeams("https://svc.example", "key", std::move(seams));
  scan::WatchOptions options;
  options.roots = {shared};
  options.quiet = 100ms;
  scan::Watcher watcher(options, nullptr);
  std::atomic<int> rows{0};
  std::thread consumer([&] {
    scan::scanArrivals(watcher, *apiClient, nullptr, container::ContainerOptions{},
                       [&](scan::ScanEntry, bool) { ++rows; });
  });
  // The first window is spent on the other account's files, and the next of
  // them waits in the budget.
  ASSERT_TRUE(eventually([&] { return sleeper->waiting.load(); }));
  EXPECT_EQ(transport->copy().size(), 55u);
  dir.write("Downloads/mine.exe", readFile("/bin/true") + "mine");
  ASSERT_TRUE(eventually([&] { return watcher.stats().handedOut == kForeign + 1; }));
  sleeper->release();
  ASSERT_TRUE(eventually([&] { return rows.load() == kForeign + 1; }, 60s)) << rows.load();
  watcher.stop();
  consumer.join();

  const auto sent = transport->copy();
  ASSERT_EQ(sent.size(), std::size_t{kForeign + 1});
  const auto mine = std::find_if(sent.begin(), sent.end(), [](const NamingTransport::Sent& s) { return s.mine; });
  ASSERT_NE(mine, sent.end());
  EXPECT_EQ(mine - sent.begin(), 56) << "the one foreign request already waiting goes first";
  const TimePoint start = sent.front().at;
  EXPECT_GE(mine->at - start, client::RequestBudget::kSpentWindow);
  EXPECT_LT(mine->at - start, client::RequestBudget::kSpentWindow + client::RequestBudget::kWindow)
      << "sent in the first window that opened again";
  std::cout << "the user's file waited "
            << std::chrono::duration_cast<std::chrono::seconds>(mine->at - start).count()
            << " s of budget time behind " << kForeign << " foreign files\n";
}

// A file rewritten in place while the watch reads it has no row of that
// reading: it is examined again once the writes stop and it has been quiet,
// and its one row is that examination's.
TEST(WatchingTest, AFileThatChangedWhileItWasReadIsExaminedAgainOnceQuiet) {
  TempDir dir;
  std::filesystem::create_directories(dir / "watched");
  const std::string program = readFile("/bin/true");
  const std::string data(20 << 20, 'd');
  auto clock = std::make_shared<SharedClock>();
  auto transport = std::make_shared<NamingTransport>(clock);
  auto apiClient = client::NewClientWithSeams(
      "https://svc.example", "key", {transport, nullptr, std::make_shared<AdvancingSleeper>(clock), nullptr, nullptr});
  scan::WatchOptions options;
  options.roots = {dir / "watched"};
  options.quiet = 200ms;
  scan::Watcher watcher(options, nullptr);
  const std::string path = dir / "watched/big.exe";
  std::mutex mu;
  std::vector<scan::ScanEntry> rows;
  std::thread writer;
  scan::ArrivalHooks hooks;
  hooks.starting = [&](const scan::WatchedFile&) {
    // The first time, the data is written over, again and again, for longer
    // than that reading takes; the file is quiet afterwards.
    if (writer.joinable()) return;
    writer = std::thread([&] {
      const int fd = ::open(path.c_str(), O_WRONLY);
      const auto until = std::chrono::steady_clock::now() + 1500ms;
      for (std::size_t at = 0; fd >= 0 && std::chrono::steady_clock::now() < until; at = (at + 65536) % data.size())
        if (::pwrite(fd, data.data() + at, 65536, static_cast<off_t>(program.size() + at)) < 0) break;
      if (fd >= 0) ::close(fd);
    });
  };
  std::thread consumer([&] {
    scan::scanArrivals(
        watcher, *apiClient, nullptr, container::ContainerOptions{},
        [&](scan::ScanEntry r, bool) {
          std::lock_guard<std::mutex> lock(mu);
          rows.push_back(std::move(r));
        },
        hooks);
  });
  dir.write("watched/big.exe", program + data);
  const bool one = eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return rows.size() >= 1;
  });
  watcher.stop();
  consumer.join();
  if (writer.joinable()) writer.join();
  ASSERT_TRUE(one);
  ASSERT_EQ(rows.size(), 1u) << rows[0].Detail;
  EXPECT_EQ(rows[0].Status, "benign") << rows[0].Detail;
  EXPECT_EQ(transport->copy().size(), 1u) << "only the examination of the quiet file was sent";
}

// The agent stopped and started again: what arrived while it was down gets
// its row at the start, however long before that it arrived, and what it
// had examined before is looked at again, its verdict from the cache.
TEST(WatchingTest, AtItsStartTheWatchCatchesUpOnWhatArrivedWhileItWasDown) {
  TempDir dir;
  const std::string bin = readFile("/bin/true");
  std::filesystem::create_directories(dir / "watched/sub");
  auto clock = std::make_shared<SharedClock>();
  auto transport = std::make_shared<StampingTransport>(clock);
  Config config{"https://svc.example", "key"};
  config.Watch = std::vector<std::string>{dir / "watched"};
  auto cache = std::make_shared<scan::VerdictCache>(dir / "v.db", 24h);
  auto run = [&](const std::vector<std::string>& expected) {
    App app(config, dir / "brastow.json",
            [&](std::string url, std::string key, client::ClientSeams seams) {
              seams.transport = transport;
              seams.sleeper = std::make_shared<AdvancingSleeper>(clock);
              return client::NewClientWithSeams(std::move(url), std::move(key), std::move(seams));
            },
            clock);
    app.useVerdictCache(cache);
    app.startWatching();
    EXPECT_TRUE(eventually([&] { return app.watchView(0).rows.total >= expected.size(); }))
        << app.watchView(0).rows.total;
    std::this_thread::sleep_for(300ms);  // nothing more comes
    std::vector<std::string> paths;
    for (const ScanEntry& e : app.watchView(0).rows.rows) {
      EXPECT_EQ(e.Status, "benign") << e.Path << ": " << e.Detail;
      paths.push_back(e.Path);
    }
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, expected);
  };
  // Made well before the agent starts: more than the two seconds by which a
  // start looks back for files that are arriving just then.
  dir.write("watched/before.exe", bin + "before");
  std::this_thread::sleep_for(2500ms);
  run({dir / "watched/before.exe"});
  EXPECT_EQ(transport->count(), 1u);
  dir.write("watched/sub/while-down.exe", bin + "down");
  std::this_thread::sleep_for(2500ms);
  run({dir / "watched/before.exe", dir / "watched/sub/while-down.exe"});
  EXPECT_EQ(transport->count(), 2u) << "the file examined before is answered by the cache";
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
