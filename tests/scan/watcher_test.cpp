// The folder watcher against real folders: what arrives is handed out once it
// has settled, and only then; lost events, bad roots and stop().

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "scan/watch_scan.hpp"
#include "scan/watcher.hpp"
#include "app/other_account.hpp"
#include "app/test_util.hpp"
#include "pe/pe_builder.hpp"
#include "scan/walk_test_util.hpp"
#include "support/sha256.hpp"

namespace brastow::scan {
namespace {

using brastow::testing::TempDir;
using namespace std::chrono_literals;

constexpr auto kQuiet = 100ms;
// Every wait for something that should happen is capped by this, far above
// what it takes, so a slow machine never fails a test.
constexpr auto kDeadline = 10s;
// How long nothing more must come for a test to say nothing more comes.
constexpr auto kNothingMore = 800ms;

WatchOptions optionsFor(std::vector<std::string> roots, std::vector<std::string> exclude = {}) {
  WatchOptions o;
  o.roots = std::move(roots);
  o.exclude = ExcludeRules(exclude);
  o.quiet = kQuiet;
  o.rootRetry = 1s;
  return o;
}

// The messages a watcher gave, safe to read while it runs.
struct Messages {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& m) {
      std::lock_guard lock(mu);
      lines.push_back(m);
    };
  }
  int count(const std::string& part) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
};

// The paths handed out (below `root`) and how often, until `want` files came
// and then nothing more for kNothingMore, or the deadline passed.
std::map<std::string, int> collect(Watcher& w, const std::string& root, std::size_t want,
                                   std::chrono::seconds deadline = kDeadline) {
  std::map<std::string, int> got;
  std::size_t n = 0;
  const auto end = std::chrono::steady_clock::now() + deadline;
  WatchedFile f;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) break;
    const auto wait = n >= want ? std::chrono::duration_cast<std::chrono::milliseconds>(kNothingMore)
                                : std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    if (w.next(f, wait) != Watcher::Next::File) break;
    EXPECT_EQ(f.info.kind, FileInfo::Kind::Regular) << f.path;
    ++got[relativeBelow(root, f.path)];
    ++n;
  }
  return got;
}

// Until `ready` holds or the deadline passes.
bool waitFor(const std::function<bool()>& ready, std::chrono::seconds deadline = kDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The watcher has walked its roots and watches them.
void waitUntilStarted(Watcher& w) {
  ASSERT_TRUE(waitFor([&] {
    const auto s = w.stats();
    return s.walks == 0 && s.folders > 0;
  }));
}

void appendTo(const std::string& path, const std::string& piece) {
  std::ofstream(path, std::ios::binary | std::ios::app) << piece;
}

TEST(Watcher, HandsOutWhatArrivesOnceItHasSettled) {
  struct Case {
    const char* name;
    // Acts on the watched root; `outside` is a folder on the same file system.
    std::function<void(const TempDir& root, const TempDir& outside)> act;
    std::map<std::string, int> want;
  };
  const Case cases[] = {
      {"copy in",
       [](const TempDir& root, const TempDir& outside) {
         std::filesystem::copy_file(outside.write("src.exe", "MZ copied"), root / "copy.exe");
       },
       {{"copy.exe", 1}}},
      {"slow write, in pieces with pauses shorter than the quiet period",
       [](const TempDir& root, const TempDir&) {
         for (int i = 0; i < 6; ++i) {
           appendTo(root / "slow.exe", std::string(1000, static_cast<char>('a' + i)));
           std::this_thread::sleep_for(kQuiet / 2);
         }
       },
       {{"slow.exe", 1}}},
      {"move in from outside the root",
       [](const TempDir& root, const TempDir& outside) {
         std::filesystem::rename(outside.write("m.exe", "MZ moved"), root / "moved.exe");
       },
       {{"moved.exe", 1}}},
      {"nested folders made and filled at once",
       [](const TempDir& root, const TempDir&) {
         root.write("n1/a.exe", "a");
         root.write("n1/n2/b.exe", "b");
         root.write("n1/n2/n3/c.exe", "c");
       },
       {{"n1/a.exe", 1}, {"n1/n2/b.exe", 1}, {"n1/n2/n3/c.exe", 1}}},
      {"a folder with files moved in",
       [](const TempDir& root, const TempDir& outside) {
         outside.write("tree/d/e.exe", "e");
         std::filesystem::rename(outside / "tree", root / "tree");
       },
       {{"tree/d/e.exe", 1}}},
      {"rewritten after it was handed out",
       [](const TempDir& root, const TempDir&) {
         root.write("again.exe", "first");
         std::this_thread::sleep_for(kQuiet * 5);
         root.write("again.exe", "second, longer");
       },
       {{"again.exe", 2}}},
      {"deleted before it settled",
       [](const TempDir& root, const TempDir&) {
         root.write("gone.exe", "x");
         std::filesystem::remove(root / "gone.exe");
       },
       {}},
      {"links planted, to a file and to a folder",
       [](const TempDir& root, const TempDir& outside) {
         std::filesystem::create_symlink(outside.write("target.exe", "t"), root / "link.exe");
         outside.mkdir("dir");
         std::filesystem::create_directory_symlink(outside / "dir", root / "linkdir");
         outside.write("dir/behind.exe", "b");
       },
       {}},
      {"an excluded file and an excluded folder",
       [](const TempDir& root, const TempDir&) {
         root.write("part.tmp", "x");
         root.write("cache/inside.exe", "x");
         root.write("sub/deeper/x.tmp", "x");
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root, outside;
    Messages messages;
    Watcher w(optionsFor({root.path()}, {"**/*.tmp", "cache/"}), messages.sink());
    waitUntilStarted(w);
    c.act(root, outside);
    std::size_t want = 0;
    for (const auto& [path, n] : c.want) want += static_cast<std::size_t>(n);
    EXPECT_EQ(collect(w, root.path(), want), c.want);
    EXPECT_EQ(messages.count(""), 0);
  }
}

TEST(Watcher, HandsOutTheDisplayPathAndTheFileAsLastSeen) {
  TempDir root;
  Watcher w(optionsFor({root.path() + "/"}), nullptr);
  waitUntilStarted(w);
  root.write("sub/f.exe", "12345");
  WatchedFile f;
  ASSERT_EQ(w.next(f, kDeadline), Watcher::Next::File);
  EXPECT_EQ(f.root, root.path() + "/");
  EXPECT_EQ(f.path, root.path() + "/sub/f.exe");
  EXPECT_EQ(f.info.size, 5);
  EXPECT_GT(f.info.modifiedNs, 0);
  EXPECT_GE(f.info.changedNs, f.info.modifiedNs);
}

// A root named as a link to a folder (/bin on a merged /usr) is watched
// where it leads, its files shown below the root as named.
TEST(Watcher, ARootNamedAsALinkToAFolderIsWatchedWhereItLeads) {
  TempDir dir;
  const std::string real = dir.mkdir("real");
  ASSERT_EQ(::symlink("real", (dir / "linked").c_str()), 0);
  Watcher w(optionsFor({dir / "linked"}), nullptr);
  waitUntilStarted(w);
  EXPECT_TRUE(w.roots()[0].watching) << w.roots()[0].problem;
  dir.write("real/f.exe", "12345");
  WatchedFile f;
  ASSERT_EQ(w.next(f, kDeadline), Watcher::Next::File);
  EXPECT_EQ(f.path, dir / "linked/f.exe");
}

TEST(Watcher, CountsWhatTheExclusionsLeaveAlone) {
  TempDir root;
  Watcher w(optionsFor({root.path()}, {"skip"}), nullptr);
  waitUntilStarted(w);
  root.write("skip/a.exe", "x");
  root.write("kept.exe", "x");
  EXPECT_EQ(collect(w, root.path(), 1), (std::map<std::string, int>{{"kept.exe", 1}}));
  EXPECT_GE(w.stats().excluded, 1u);
}

int maxQueuedEvents() {
  std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
  int n = 0;
  in >> n;
  return n > 0 ? n : 16384;
}

TEST(Watcher, LostEventsAreMadeUpForByAWalkWithNothingTwice) {
  TempDir root;
  Watcher w(optionsFor({root.path()}), nullptr);
  waitUntilStarted(w);
  root.write("before.exe", "x");
  ASSERT_EQ(collect(w, root.path(), 1), (std::map<std::string, int>{{"before.exe", 1}}));

  w.holdEventsForTest(true);
  // Every file in the root is two events (made, written and closed), so the
  // system's queue overflows long before they are all written; the files in
  // the new folders have no watch to report them at all.
  const int inRoot = maxQueuedEvents() / 2 + 1000;
  std::map<std::string, int> want;
  for (int i = 0; i < inRoot; ++i) {
    const std::string name = "f" + std::to_string(i) + ".exe";
    root.write(name, name);
    want[name] = 1;
  }
  for (int d = 0; d < 4; ++d)
    for (int i = 0; i < 250; ++i) {
      const std::string name = "new" + std::to_string(d) + "/deep/g" + std::to_string(i) + ".exe";
      root.write(name, name);
      want[name] = 1;
    }
  w.holdEventsForTest(false);

  EXPECT_EQ(collect(w, root.path(), want.size(), 60s), want);
  EXPECT_GE(w.stats().rescans, 1u);
}

TEST(Watcher, BadRootsAreReportedOnceAndWatchedAgainWhenBack) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> breakIt;
    std::function<void(const std::string& root)> restore;
  };
  const auto removeAndMake = [](const std::string& root) {
    std::filesystem::remove(root);
    std::filesystem::create_directory(root);
  };
  const Case cases[] = {
      {"deleted and recreated", [](const std::string& root) { std::filesystem::remove_all(root); },
       [](const std::string& root) { std::filesystem::create_directory(root); }},
      {"renamed away and back", [](const std::string& root) { std::filesystem::rename(root, root + ".away"); },
       [](const std::string& root) { std::filesystem::rename(root + ".away", root); }},
      {"replaced by a file",
       [](const std::string& root) {
         std::filesystem::remove_all(root);
         std::ofstream(root) << "not a folder";
       },
       removeAndMake},
      {"replaced by a link",
       [](const std::string& root) {
         std::filesystem::remove_all(root);
         std::filesystem::create_directory_symlink("/tmp", root);
       },
       removeAndMake},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, other;
    const std::string root = dir.mkdir("root");
    Messages messages;
    Watcher w(optionsFor({root, other.path()}), messages.sink());
    waitUntilStarted(w);

    c.breakIt(root);
    ASSERT_TRUE(waitFor([&] { return !w.roots()[0].watching; }));
    EXPECT_NE(w.roots()[0].problem, "");
    EXPECT_TRUE(w.roots()[1].watching);
    // The other root goes on meanwhile.
    other.write("meanwhile.exe", "x");
    EXPECT_EQ(collect(w, other.path(), 1), (std::map<std::string, int>{{"meanwhile.exe", 1}}));

    c.restore(root);
    ASSERT_TRUE(waitFor([&] { return w.roots()[0].watching; }));
    EXPECT_EQ(w.roots()[0].problem, "");
    waitUntilStarted(w);
    std::ofstream(root + "/back.exe") << "x";
    EXPECT_EQ(collect(w, root, 1), (std::map<std::string, int>{{"back.exe", 1}}));

    EXPECT_EQ(messages.count("watched folder " + root + " is not watched any more"), 1);
    EXPECT_EQ(messages.count("watched folder " + root + " is watched again"), 1);
    EXPECT_EQ(messages.count(""), 2);
  }
}

TEST(Watcher, AFolderThatCannotBeReadIsWarnedOfOnceAndWalkedOnTheSlowTimer) {
  TempDir root;
  const std::string locked = root.mkdir("locked");
  ::chmod(locked.c_str(), 0);
  // Without the override the watcher's thread, made by this one, meets the
  // folder's mode as anyone would.
  testing::runOnSmallThread(std::size_t{1} << 20, [&] {
    Messages messages;
    WatchOptions options = optionsFor({root.path()});
    options.slowRescan = 1s;
    Watcher w(options, messages.sink());
    waitUntilStarted(w);
    ASSERT_TRUE(waitFor([&] { return messages.count("locked") == 1; }));
    EXPECT_EQ(messages.count("cannot watch " + locked + ": permission denied; the folders there are looked at every 1 s"), 1);
    EXPECT_EQ(w.stats().slowFolders, 1u);
    std::this_thread::sleep_for(2500ms);  // slow walks that fail again say nothing more
    ::chmod(locked.c_str(), 0755);
    root.write("locked/found.exe", "x");
    EXPECT_EQ(collect(w, root.path(), 1), (std::map<std::string, int>{{"locked/found.exe", 1}}));
    EXPECT_EQ(messages.count(""), 1);
  });
}

// Another account makes 68,000 folders in a shared watched folder. The
// watch takes no more than its quarter of the account's quota of watches,
// which the owner's other programs need too; the rest is walked on the slow
// timer, said once with how many folders that is, and a file in any of them
// is still handed out within the timer's period.
TEST(Watcher, TheWatchTakesAtMostAQuarterOfTheQuotaAndWalksTheRest) {
  testing::OtherAccount other;
  if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
  TempDir dir;
  const std::string shared = testing::makeSharedFolder(dir, "shared");
  constexpr int kTop = 68, kEach = 1000;
  ASSERT_TRUE(other.run("cd " + shared + " && for i in $(seq " + std::to_string(kTop) +
                        "); do mkdir t$i && (cd t$i && seq " + std::to_string(kEach) + " | xargs mkdir); done"));
  constexpr std::uint64_t kQuota = 40000;  // as if max_user_watches were that
  Messages messages;
  WatchOptions options = optionsFor({shared});
  options.slowRescan = 3s;
  options.watchQuota = kQuota;
  Watcher w(options, messages.sink());
  ASSERT_TRUE(waitFor([&] { return messages.count("rather than watched") == 1; }, 120s));
  const std::uint64_t folders = 1 + kTop + kTop * kEach;
  EXPECT_EQ(w.stats().folders, kQuota / 4);
  ASSERT_EQ(w.roots().size(), 1u);
  EXPECT_EQ(w.roots()[0].walked, folders - kQuota / 4) << "every folder is watched or walked";
  EXPECT_EQ(messages.count(std::to_string(folders - kQuota / 4) + " folders below " + shared +
                           " are walked every 3 s rather than watched"), 1);
  EXPECT_EQ(messages.count("the watch takes at most a quarter of the system's limit of watches (10000 of "
                           "max_user_watches)"), 1);

  // A file in the last folder of each top folder, watched or walked.
  ASSERT_TRUE(other.run("cd " + shared + " && for i in $(seq " + std::to_string(kTop) +
                        "); do echo x >t$i/" + std::to_string(kEach) + "/f.exe; done"));
  const auto start = std::chrono::steady_clock::now();
  const auto got = collect(w, shared, kTop, 30s);
  EXPECT_EQ(got.size(), std::size_t{kTop});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * options.slowRescan + kNothingMore + 2s)
      << "within the timer's period, however long its walk takes";
  EXPECT_EQ(w.stats().folders, kQuota / 4);
}

TEST(Watcher, AMissingRootIsWatchedOnceItAppears) {
  TempDir dir;
  const std::string root = dir / "later";
  Messages messages;
  Watcher w(optionsFor({root}), messages.sink());
  ASSERT_TRUE(waitFor([&] { return messages.count("cannot be watched") == 1; }));
  EXPECT_FALSE(w.roots()[0].watching);
  // Written before the watcher finds the root: it arrived all the same.
  dir.write("later/early.exe", "x");
  EXPECT_EQ(collect(w, root, 1), (std::map<std::string, int>{{"early.exe", 1}}));
  EXPECT_TRUE(w.roots()[0].watching);
  EXPECT_EQ(messages.count("watched folder " + root + " is watched now"), 1);
}

TEST(Watcher, StopEndsAWaitingNext) {
  TempDir root;
  Watcher w(optionsFor({root.path()}), nullptr);
  auto waiting = std::async(std::launch::async, [&] {
    WatchedFile f;
    return w.next(f);
  });
  std::this_thread::sleep_for(200ms);
  w.stop();
  ASSERT_EQ(waiting.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  WatchedFile f;
  EXPECT_EQ(w.next(f, 1s), Watcher::Next::Stopped);
}

// A small PE image whose code is `fill`: two fills, two contents.
std::string peImage(std::uint8_t fill) {
  test::PEBuilder pe;
  pe.addSection(".text", 0x1000, std::vector<std::uint8_t>(64, fill));
  const std::vector<std::uint8_t> image = pe.build();
  return std::string(image.begin(), image.end());
}

// Another account that can write a watched folder swaps a file that has
// settled for a link to a decoy, or its folder for a link to a decoy folder,
// after the event and before the read. The decoy is never examined in the
// file's name (what is opened is reached from the watcher's handle on the
// root, no link followed, and must be the file handed out), and the file
// itself is examined once it is back, though its state is the one it had.
TEST(Watcher, AFileOrFolderSwappedBeforeItsReadIsNeverJudgedByTheDecoy) {
  const std::string real = peImage(0xc3), decoy = peImage(0x90);
  const std::string realSha = support::Sha256Hex(support::Bytes(reinterpret_cast<const std::uint8_t*>(real.data()), real.size()));
  using Act = std::function<void(const std::string& root, const std::string& aside, const std::string& decoys)>;
  auto moved = [](const std::string& from, const std::string& to) { ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0); };
  auto linked = [](const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
  };
  const struct {
    const char* name;
    const char* rel;
    Act swap, back;
  } cases[] = {
      {"a file swapped for a link", "a.exe",
       [&](const std::string& root, const std::string& aside, const std::string& decoys) {
         moved(root + "/a.exe", aside + "/a.exe");
         linked(decoys + "/a.exe", root + "/a.exe");
       },
       [&](const std::string& root, const std::string& aside, const std::string&) {
         ::unlink((root + "/a.exe").c_str());
         moved(aside + "/a.exe", root + "/a.exe");
       }},
      {"its folder swapped for a link to a decoy folder", "sub/a.exe",
       [&](const std::string& root, const std::string& aside, const std::string& decoys) {
         moved(root + "/sub", aside + "/sub");
         linked(decoys, root + "/sub");
       },
       [&](const std::string& root, const std::string& aside, const std::string&) {
         ::unlink((root + "/sub").c_str());
         moved(aside + "/sub", root + "/sub");
       }},
  };
  client::ScanResponse benign;
  benign.Verdict = "benign";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root, elsewhere;
    const std::string aside = elsewhere.mkdir("aside");
    const std::string decoys = elsewhere.mkdir("decoys");
    elsewhere.write("decoys/a.exe", decoy);
    Watcher w(optionsFor({root.path()}), nullptr);
    waitUntilStarted(w);
    testing::ScriptedClient client({benign});
    std::mutex mu;
    std::vector<ScanEntry> rows;
    std::atomic<int> starts{0};
    const container::ContainerOptions containers;
    ArrivalHooks hooks;
    hooks.starting = [&](const WatchedFile&) {
      if (starts++ == 0) c.swap(root.path(), aside, decoys);
    };
    std::thread consumer([&] {
      scanArrivals(
          w, client, nullptr, containers,
          [&](ScanEntry r, bool) {
            std::lock_guard lock(mu);
            rows.push_back(std::move(r));
          },
          hooks);
    });
    root.write(c.rel, real);
    EXPECT_TRUE(waitFor([&] { return starts >= 1; }));
    std::this_thread::sleep_for(kNothingMore);
    {
      std::lock_guard lock(mu);
      EXPECT_TRUE(rows.empty()) << rows.front().Path << ": " << rows.front().Detail;
    }
    c.back(root.path(), aside, decoys);
    EXPECT_TRUE(waitFor([&] {
      std::lock_guard lock(mu);
      return !rows.empty();
    }));
    std::this_thread::sleep_for(kNothingMore);
    w.stop();
    consumer.join();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Path, root / c.rel);
    EXPECT_EQ(rows[0].Status, "benign");
    ASSERT_EQ(client.requests.size(), 1u);
    EXPECT_EQ(client.requests[0].SHA256, realSha);
  }
}

// What the watch's examination of arrivals sent, and answered: benign,
// after `refusals` answers of a refused key.
struct WatchService final : client::Client {
  int refusals = 0;
  std::mutex mu;
  std::vector<std::string> names;  // of each request that was answered
  support::Result<client::ScanResponse> Scan(const client::ScanRequest& req) override {
    std::lock_guard lock(mu);
    if (refusals > 0) {
      --refusals;
      return support::Error("server error 401: unknown API key", client::kKeyRefused);
    }
    names.push_back(req.FileName);
    client::ScanResponse r;
    r.Verdict = "benign";
    return r;
  }
};

struct ArrivalRows {
  std::mutex mu;
  std::vector<ScanEntry> rows;
  std::size_t size() {
    std::lock_guard lock(mu);
    return rows.size();
  }
};

// A writer that pauses between chunks longer than the quiet period: each
// partial state reads as cut short and is looked at again after a longer
// quiet, so the file has one row, its whole content's; a file that stays cut
// short gets its error row once the quiet period is the longest.
TEST(WatchScan, AFileWrittenWithPausesHasOneRow) {
  TempDir dir;
  dir.mkdir("in");
  WatchOptions o = optionsFor({dir / "in"});
  o.quiet = 150ms;
  o.longestQuiet = 1200ms;
  Watcher w(o, {});
  waitUntilStarted(w);
  WatchService service;
  ArrivalRows got;
  std::thread consumer([&] {
    scanArrivals(w, service, nullptr, container::ContainerOptions{}, [&](ScanEntry r, bool) {
      std::lock_guard lock(got.mu);
      got.rows.push_back(std::move(r));
    });
  });
  const std::string bin = brastow::testing::readFile("/bin/true");
  const std::string slow = dir / "in/slow", cut = dir / "in/cut";
  // Cut short for good: only its first half ever comes.
  appendTo(cut, bin.substr(0, bin.size() / 2));
  const std::size_t chunk = bin.size() / 4 + 1;
  for (std::size_t at = 0; at < bin.size(); at += chunk) {
    appendTo(slow, bin.substr(at, chunk));
    std::this_thread::sleep_for(400ms);  // past the quiet period of 150 ms
  }
  EXPECT_TRUE(waitFor([&] { return got.size() == 2; }));
  std::this_thread::sleep_for(kNothingMore);
  w.stop();
  consumer.join();
  ASSERT_EQ(got.rows.size(), 2u);
  std::map<std::string, ScanEntry> byPath;
  for (const auto& r : got.rows) byPath[r.Path] = r;
  EXPECT_EQ(byPath[slow].Status, "benign") << byPath[slow].Detail;
  EXPECT_EQ(byPath[cut].Status, "error");
  EXPECT_TRUE(looksCutShort(byPath[cut])) << byPath[cut].Detail;
  // The whole file was sent once; the cut one never was.
  EXPECT_EQ(service.names, std::vector<std::string>{"slow"});
}

// A refused key pauses the watch: the file in hand waits with the others,
// each pause twice the one before, and once the service answers the files go
// on in the order they arrived, none with a row of the failure.
TEST(WatchScan, ARefusedKeyPausesTheWatchUntilTheServiceAnswers) {
  TempDir dir;
  dir.mkdir("in");
  Watcher w(optionsFor({dir / "in"}), {});
  waitUntilStarted(w);
  WatchService service;
  service.refusals = 3;
  ArrivalRows got;
  std::vector<std::pair<std::string, std::chrono::seconds>> pauses;
  int resumed = 0;
  const std::string bin = brastow::testing::readFile("/bin/true");
  ArrivalHooks hooks;
  hooks.serviceURL = "https://scanner.test";
  hooks.pause = [&](const std::string& why, std::chrono::seconds wait) {
    pauses.emplace_back(why, wait);
    // The second file arrives during the first pause.
    if (pauses.size() == 1) dir.write("in/b", bin + "b");
    std::this_thread::sleep_for(400ms);
    return true;
  };
  hooks.resumed = [&] { ++resumed; };
  std::thread consumer([&] {
    scanArrivals(
        w, service, nullptr, container::ContainerOptions{},
        [&](ScanEntry r, bool) {
          std::lock_guard lock(got.mu);
          got.rows.push_back(std::move(r));
        },
        hooks);
  });
  dir.write("in/a", bin + "a");
  EXPECT_TRUE(waitFor([&] { return got.size() == 2; }));
  w.stop();
  consumer.join();
  const std::vector<std::pair<std::string, std::chrono::seconds>> want = {
      {"the service refused the API key (401)", 5s},
      {"the service refused the API key (401)", 10s},
      {"the service refused the API key (401)", 20s}};
  EXPECT_EQ(pauses, want);
  EXPECT_EQ(resumed, 1);
  ASSERT_EQ(got.rows.size(), 2u);
  EXPECT_EQ(got.rows[0].FileName, "a");
  EXPECT_EQ(got.rows[1].FileName, "b");
  for (const auto& r : got.rows) EXPECT_EQ(r.Status, "benign") << r.Detail;
}

}  // namespace
}  // namespace brastow::scan
