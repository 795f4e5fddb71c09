// brastow-scan as a process against brastow-scan-service on loopback.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <functional>
#include <map>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/other_account.hpp"
#include "app/test_util.hpp"
#include "scan/walk_test_util.hpp"
#include "scan/verdict_cache.hpp"
#include "client/service_process.hpp"
#include "harness/child_process.hpp"
#include "support/sha256.hpp"

namespace brastow::scantool {
namespace {

using namespace std::chrono_literals;
using brastow::client::testing::ServiceProcess;
using brastow::testing::ChildOptions;
using brastow::testing::ChildProcess;
using brastow::testing::Stream;
using brastow::testing::StreamCollector;
using brastow::testing::TempDir;

constexpr const char* kKey = "test-key-4c1d";

// A started brastow-scan with its standard output and error collected.
class ScanRun {
 public:
  enum class Streams { Pipes, ClosedOut, TerminalErr, TerminalOut };
  static constexpr int kRunning = ChildProcess::kRunning;
  // Standard output and error are pipes; or standard output's reader has
  // gone; or standard error, or standard output, is a terminal. `launcher`,
  // when given, starts it.
  ScanRun(const std::vector<std::string>& args, const std::string& cwd, std::vector<std::string> env = {},
          Streams streams = Streams::Pipes, const std::vector<std::string>& launcher = {})
      : process_(command(args, launcher), options(cwd, std::move(env), streams)) {
    if (streams == Streams::ClosedOut) ::close(process_.takeOut());
    if (process_.outFd() >= 0) out_ = std::make_unique<StreamCollector>(process_.takeOut());
    err_ = std::make_unique<StreamCollector>(process_.takeErr());
  }
  // Killed first: the readers then meet the end of its streams.
  ~ScanRun() { process_.stop(SIGKILL); }

  pid_t pid() const { return process_.pid(); }
  void signal(int sig) { process_.signal(sig); }

  // The exit status, or kRunning when it has not ended within `limit`.
  int waitExit(std::chrono::milliseconds limit) { return process_.waitExit(limit); }
  // Everything written, once the process has ended and closed its streams.
  std::string out() { return finished(out_.get()); }
  std::string err() { return finished(err_.get()); }
  // True once standard error holds `text`.
  bool waitForErr(const std::string& text, std::chrono::milliseconds limit) { return waitFor(*err_, text, limit); }
  // True once standard output holds `text` `times` times.
  bool waitForOut(const std::string& text, std::chrono::milliseconds limit, std::size_t times = 1) {
    return waitFor(*out_, text, limit, times);
  }
  std::string outSoFar() { return out_->text(); }

 private:
  static std::vector<std::string> command(const std::vector<std::string>& args,
                                          const std::vector<std::string>& launcher) {
    std::vector<std::string> argv = launcher;
    argv.push_back(std::string(BRASTOW_BIN_DIR) + "/brastow-scan");
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  static ChildOptions options(const std::string& cwd, std::vector<std::string> env, Streams streams) {
    ChildOptions o;
    o.cwd = cwd;
    env.push_back("PATH=/usr/bin:/bin");
    o.env = std::move(env);
    o.out = streams == Streams::TerminalOut ? Stream::Terminal : Stream::Pipe;
    o.err = streams == Streams::TerminalErr ? Stream::Terminal : Stream::Pipe;
    return o;
  }
  static std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }
  static bool waitFor(StreamCollector& stream, const std::string& text, std::chrono::milliseconds limit,
                      std::size_t times = 1) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (occurrences(stream.text(), text) >= times) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::string finished(StreamCollector* stream) {
    EXPECT_NE(waitExit(60s), kRunning);
    if (out_) out_->finish();
    err_->finish();
    return stream ? stream->text() : std::string();
  }

  ChildProcess process_;
  std::unique_ptr<StreamCollector> out_, err_;
};

// Files that the stand-in service judges as their names say.
struct Samples {
  TempDir dir;
  std::string benign() const { return copyOf("/bin/true", "clean/true"); }
  std::string malware() const {
    // A program followed by 1 MiB of noise looks packed; the noise is the
    // same on every run.
    const std::string p = copyOf("/bin/true", "found/packed");
    std::mt19937 gen(7);
    std::string noise(1 << 20, '\0');
    for (char& c : noise) c = static_cast<char>(gen());
    std::ofstream(p, std::ios::binary | std::ios::app) << noise;
    return p;
  }
  std::string broken() const { return dir.write("errors/broken.exe", "MZ" + std::string(62, '\0')); }
  std::string text(const std::string& name) const { return dir.write(name, "nothing executable here\n"); }

 private:
  std::string copyOf(const std::string& from, const std::string& name) const {
    return dir.write(name, brastow::testing::readFile(from));
  }
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl - pos));
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

std::size_t requestsSeen(ServiceProcess& service) {
  std::size_t n = 0;
  for (const std::string& l : lines(service.log())) n += l.find("/api/v1/scan") != std::string::npos;
  return n;
}

// The service logs a request after it has answered it: the count once the
// log has stopped growing.
std::size_t settledRequests(ServiceProcess& service) {
  for (std::size_t n = requestsSeen(service);;) {
    std::this_thread::sleep_for(100ms);
    const std::size_t m = requestsSeen(service);
    if (m == n) return n;
    n = m;
  }
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

// An executable with bytes of its own: /bin/true with `tag` after its end.
std::string program(const Samples& s, const std::string& name, const std::string& tag) {
  return s.dir.write(name, brastow::testing::readFile("/bin/true") + tag);
}

std::string withoutCached(std::string rows) {
  for (const char* m : {",\"cached\":true", ",\"cached\":false"})
    for (std::size_t pos; (pos = rows.find(m)) != std::string::npos;) rows.erase(pos, std::strlen(m));
  return rows;
}

// Each step is one brastow-scan run over the same folder and cache file.
TEST(ScanToolTest, TheVerdictCacheSendsOnlyWhatItCannotAnswer) {
  Samples s;
  const std::string a = program(s, "exe/a", "a");
  const std::string b = program(s, "exe/b", "b");
  s.text("exe/notes.txt");
  ServiceProcess service({"--api-key", kKey});
  const std::string url = service.baseURL();
  const std::string cacheFile = s.dir / "v.db";
  const std::string env = std::string("BRASTOW_API_KEY=") + kKey;
  auto nowSeconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  std::string firstRows;
  const struct {
    const char* name;
    std::function<void()> before;
    std::vector<std::string> args;
    std::size_t requests, cached;
  } steps[] = {
      {"the first scan sends every executable", {}, {}, 2, 0},
      {"the second sends none", {}, {}, 0, 2},
      {"a file changed by one byte is sent",
       [&] {
         std::string bytes = brastow::testing::readFile(b);
         bytes.back() = 'c';
         s.dir.write("exe/b", bytes);
       },
       {}, 1, 1},
      {"an answer older than the lifetime is sent again",
       [&] {
         // Stored two hours ago, as judged differently then; the run keeps
         // answers one hour.
         scan::VerdictCache old(cacheFile, 24h, [&] { return nowSeconds() - 2 * 3600; });
         old.store(url, support::Sha256Hex(support::Bytes(
                            reinterpret_cast<const std::uint8_t*>(brastow::testing::readFile(a).data()),
                            brastow::testing::readFile(a).size())),
                   scan::CachedVerdict{"ransomware", 0.99, 0.5, "old", 0});
       },
       {"--cache-hours=1"}, 1, 1},
      {"--refresh sends everything", {}, {"--refresh"}, 2, 0},
      {"and keeps what it got", {}, {}, 0, 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.before) step.before();
    std::vector<std::string> args{"--server", url, "--cache=" + cacheFile};
    args.insert(args.end(), step.args.begin(), step.args.end());
    args.push_back(s.dir / "exe");
    const std::size_t before = settledRequests(service);
    ScanRun run(args, s.dir.path(), {env});
    EXPECT_EQ(run.waitExit(60s), 0) << run.err();
    const std::string out = run.out();
    EXPECT_EQ(run.err(), "");
    EXPECT_EQ(settledRequests(service) - before, step.requests);
    EXPECT_EQ(count(out, "\"cached\":true"), step.cached) << out;
    EXPECT_EQ(count(out, "\"cached\":"), 3u) << out;
    EXPECT_EQ(count(out, "\"Status\":\"benign\""), 2u) << out;
    // An answer from the cache is the row the service's answer gave.
    if (firstRows.empty()) firstRows = withoutCached(out);
    if (std::string(step.name) == "the second sends none") {
      EXPECT_EQ(withoutCached(out), firstRows);
    }
  }
}

TEST(ScanToolTest, TwoRunsWritingOneCacheLoseNoAnswer) {
  Samples s;
  constexpr int kEach = 12;
  for (int i = 0; i < kEach; ++i) {
    program(s, "one/" + std::to_string(i), "one" + std::to_string(i));
    program(s, "two/" + std::to_string(i), "two" + std::to_string(i));
  }
  ServiceProcess service({"--api-key", kKey});
  const std::string cache = "--cache=" + s.dir / "v.db";
  const std::string env = std::string("BRASTOW_API_KEY=") + kKey;
  {
    ScanRun one({"--server", service.baseURL(), cache, s.dir / "one"}, s.dir.path(), {env});
    ScanRun two({"--server", service.baseURL(), cache, s.dir / "two"}, s.dir.path(), {env});
    for (ScanRun* run : {&one, &two}) {
      EXPECT_EQ(run->waitExit(60s), 0);
      EXPECT_EQ(run->err(), "");
      EXPECT_EQ(count(run->out(), "\"cached\":false"), std::size_t{kEach});
    }
  }
  EXPECT_EQ(settledRequests(service), std::size_t{2 * kEach});
  ScanRun both({"--server", service.baseURL(), cache, s.dir / "one", s.dir / "two"}, s.dir.path(), {env});
  EXPECT_EQ(both.waitExit(60s), 0);
  EXPECT_EQ(count(both.out(), "\"cached\":true"), std::size_t{2 * kEach}) << both.err();
  EXPECT_EQ(settledRequests(service), std::size_t{2 * kEach});
}

TEST(ScanToolTest, ADamagedCacheIsMovedAsideAndTheScanGoesOn) {
  const struct {
    const char* name;
    // Spoils the cache file, which holds the answers of a first scan.
    std::function<void(const std::string& path)> spoil;
  } rows[] = {
      {"not SQLite", [](const std::string& p) { std::ofstream(p, std::ios::binary) << "no database here\n"; }},
      {"cut short", [](const std::string& p) { std::filesystem::resize_file(p, 4096 + 100); }},
      {"a page overwritten",
       [](const std::string& p) {
         std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(4096);
         f << std::string(64, '\x5a');
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Samples s;
    const std::string benign = s.benign();
    const std::string other = program(s, "clean/other", "x");
    ServiceProcess service({"--api-key", kKey});
    const std::string cacheFile = s.dir / "v.db";
    const std::vector<std::string> args{"--server", service.baseURL(), "--cache=" + cacheFile, s.dir / "clean"};
    const std::string env = std::string("BRASTOW_API_KEY=") + kKey;
    {
      ScanRun first(args, s.dir.path(), {env});
      ASSERT_EQ(first.waitExit(60s), 0) << first.err();
    }
    r.spoil(cacheFile);
    const std::size_t before = settledRequests(service);
    ScanRun run(args, s.dir.path(), {env});
    EXPECT_EQ(run.waitExit(60s), 0);
    const std::string err = run.err();
    EXPECT_EQ(lines(err).size(), 1u) << err;
    EXPECT_NE(err.find("moved it to " + cacheFile + ".corrupt"), std::string::npos) << err;
    EXPECT_TRUE(std::filesystem::exists(cacheFile + ".corrupt"));
    // Uncached: every file sent and answered by the service.
    const std::string out = run.out();
    EXPECT_EQ(settledRequests(service) - before, 2u);
    EXPECT_EQ(count(out, "\"cached\":false"), 2u) << out;
    EXPECT_EQ(count(out, "\"Status\":\"benign\""), 2u) << out;
  }
}

// The agent started with --verdict-cache: its scans share the cache, and
// its rows are those of a scan without one.
TEST(ScanToolTest, TheAgentsScansUseItsVerdictCache) {
  Samples s;
  program(s, "exe/a", "a");
  program(s, "exe/b", "b");
  ServiceProcess service({"--api-key", kKey});
  app::App agent(app::Config{service.baseURL(), kKey}, s.dir / "unused.json");
  agent.useVerdictCache(std::make_shared<scan::VerdictCache>(s.dir / "v.db", 24h));
  std::string rows[2];
  std::size_t sent[2];
  for (int i = 0; i < 2; ++i) {
    const std::size_t before = settledRequests(service);
    agent.startScan(s.dir / "exe");
    agent.waitForScanTasks();
    rows[i] = app::resultsJson(agent.results(app::ResultsQuery{}));
    sent[i] = settledRequests(service) - before;
  }
  EXPECT_EQ(sent[0], 2u);
  EXPECT_EQ(sent[1], 0u);
  EXPECT_EQ(rows[1], rows[0]);
  EXPECT_EQ(count(rows[0], "\"Status\":\"benign\""), 2u) << rows[0];
}

// Another account plants a settings file, then a verdict cache, in the shared
// folder where the owner runs brastow-scan --cache.
TEST(ScanToolTest, SettingsAndACachePlantedByAnotherAccountAreNotUsed) {
  brastow::testing::OtherAccount other;
  if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
  Samples s;
  const std::string malware = s.malware();
  ServiceProcess service({"--api-key", kKey});
  // The other account's own listener on loopback, where the key would go.
  ServiceProcess theirs({"--api-key", ""});
  TempDir top;
  const std::string shared = brastow::testing::makeSharedFolder(top, "team");
  const std::string env = std::string("BRASTOW_API_KEY=") + kKey;
  const std::string owner = "it is owned by another account (uid " + std::to_string(other.uid()) + ")";

  const std::string settings = top.write("theirs.json", "{\"server_url\":\"" + theirs.baseURL() + "\"}");
  ASSERT_TRUE(other.plant(settings, shared + "/brastow.json", "0644"));
  {
    ScanRun run({"--cache", s.dir / "found"}, shared, {env});
    EXPECT_EQ(run.waitExit(60s), 3);
    EXPECT_EQ(run.err(), "brastow-scan: Settings not read: brastow.json: " + owner + "\n");
    EXPECT_EQ(run.out(), "");
  }
  EXPECT_EQ(settledRequests(theirs), 0u);
  EXPECT_EQ(settledRequests(service), 0u);
  std::filesystem::remove(shared + "/brastow.json");

  // Their cache, with this program's id, says "benign" for the malware.
  const std::string theirCache = top / "theirs.db";
  {
    const std::string bytes = brastow::testing::readFile(malware);
    scan::VerdictCache made(theirCache, 24h);
    made.store(service.baseURL(),
               support::Sha256Hex(support::Bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
               scan::CachedVerdict{"benign", 0, 1, "theirs", 0});
  }
  ::chmod(theirCache.c_str(), 0644);
  const std::string planted = shared + "/brastow-verdicts.db";
  ASSERT_TRUE(other.plant(theirCache, planted, "0666"));
  const std::string before = brastow::testing::readFile(planted);
  {
    ScanRun run({"--server", service.baseURL(), "--cache", s.dir / "found"}, shared, {env});
    EXPECT_EQ(run.waitExit(60s), 1);
    EXPECT_EQ(run.err(), "brastow-scan: Verdict cache brastow-verdicts.db: " + owner + "; scanning without it\n");
    const std::string out = run.out();
    EXPECT_EQ(count(out, "\"Status\":\"malware\""), 1u) << out;
    EXPECT_EQ(count(out, "\"cached\":false"), 1u) << out;
  }
  // The service saw the file; nothing was written into their file.
  EXPECT_EQ(settledRequests(service), 1u);
  EXPECT_EQ(brastow::testing::readFile(planted), before);
  EXPECT_FALSE(std::filesystem::exists(planted + "-wal"));
}

TEST(ScanToolTest, ExitStatusSaysWhatWasFound) {
  Samples s;
  s.benign();
  s.text("clean/notes.txt");
  s.malware();
  s.broken();
  s.text("partly/notes.txt");
  s.dir.mkdir("partly/sealed");
  ASSERT_EQ(::chmod((s.dir / "partly/sealed").c_str(), 0), 0);
  // As /usr/bin/X11 in /usr/bin, and /bin on a merged /usr.
  s.text("linking/notes.txt");
  ASSERT_EQ(::symlink(".", (s.dir / "linking/X11").c_str()), 0);
  ASSERT_EQ(::symlink("linking", (s.dir / "linked").c_str()), 0);
  ServiceProcess service({"--api-key", kKey});
  ServiceProcess failing({"--api-key", kKey, "--status", "503", "--body", "down"});
  // A service that knows another key refuses this one.
  ServiceProcess refusing({"--api-key", "another-key"});
  for (int i = 0; i < 5; ++i)
    s.dir.write("five/" + std::to_string(i), brastow::testing::readFile("/bin/true") + std::to_string(i));
  const std::string url = service.baseURL();
  const std::string env = std::string("BRASTOW_API_KEY=") + kKey;
  const struct {
    const char* name;
    std::vector<std::string> args;
    int want;
    std::size_t rows;
  } rows[] = {
      {"clean", {"--server", url, s.dir / "clean"}, 0, 2},
      {"found", {"--server", url, s.dir / "found", s.dir / "clean"}, 1, 3},
      {"errors only", {"--server", url, s.dir / "errors"}, 2, 1},
      {"errors count as found", {"--fail-on", "error", "--server", url, s.dir / "errors"}, 1, 1},
      {"a folder that cannot be listed", {"--server", url, s.dir / "partly"}, 2, 2},
      {"... counts as found", {"--fail-on", "error", "--server", url, s.dir / "partly"}, 1, 2},
      {"... after what was found", {"--server", url, s.dir / "found", s.dir / "partly"}, 1, 3},
      {"the service fails", {"--server", failing.baseURL(), s.dir / "clean"}, 2, 2},
      {"a link to a folder inside is skipped", {"--server", url, s.dir / "linking"}, 0, 2},
      {"a PATH that is a link to a folder is walked", {"--server", url, s.dir / "linked"}, 0, 2},
      // Failures no retry cures end the run: at the first refusal of the key,
      // at the third failure to connect in a row.
      {"the key is refused", {"--server", refusing.baseURL(), s.dir / "five"}, 4, 1},
      {"the service cannot be reached", {"--server", "http://127.0.0.1:1", s.dir / "five"}, 4, 3},
      {"one file the service could not be reached for", {"--server", "http://127.0.0.1:1", s.dir / "found"}, 2, 1},
      {"blanks around the URL", {"--server", " " + url + "\t", s.dir / "clean"}, 0, 2},
      {"no host", {"--server", "https://", s.dir / "found"}, 3, 0},
      {"a port past 65535", {"--server", "https://scanner.example:99999", s.dir / "found"}, 3, 0},
      {"the shipped stand-in URL", {"--server", "https://scan.brastow.invalid", s.dir / "found"}, 3, 0},
      {"a missing PATH after a good one", {"--server", url, s.dir / "found", s.dir / "missing"}, 3, 0},
      {"plain http elsewhere", {"--server", "http://scanner.example", s.dir / "found"}, 3, 0},
      {"unknown format", {"--format", "xml", "--server", url, s.dir / "found"}, 3, 0},
      {"no PATH", {"--server", url}, 3, 0},
      {"--fail-on other", {"--fail-on", "warning", "--server", url, s.dir / "found"}, 3, 0},
      {"--refresh without --cache", {"--refresh", "--server", url, s.dir / "found"}, 3, 0},
      {"--cache-hours of no hours", {"--cache", "--cache-hours", "0", "--server", url, s.dir / "found"}, 3, 0},
      {"--cache= without its FILE", {"--cache=", "--server", url, s.dir / "found"}, 3, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::size_t before = requestsSeen(service);
    // As root, without the override that would let it list any folder.
    ScanRun run(r.args, s.dir.path(), {env}, ScanRun::Streams::Pipes, brastow::testing::withoutFileAccessOverride());
    EXPECT_EQ(run.waitExit(60s), r.want) << run.err();
    EXPECT_EQ(lines(run.out()).size(), r.rows);
    // Nothing is sent before every PATH and the settings were found good.
    if (r.want == 3) {
      EXPECT_EQ(requestsSeen(service), before);
    }
  }
  EXPECT_NE(failing.log().find("503"), std::string::npos);
  ::chmod((s.dir / "partly/sealed").c_str(), 0755);
}

// What ends a run before or during the scan is said in one line, whatever
// the number of files.
TEST(ScanToolTest, ARunThatCannotSucceedSaysWhyInOneLine) {
  Samples s;
  for (int i = 0; i < 4; ++i)
    s.dir.write("four/" + std::to_string(i), brastow::testing::readFile("/bin/true") + std::to_string(i));
  ServiceProcess refusing({"--api-key", "another-key"});
  const std::string env = std::string("BRASTOW_API_KEY=") + kKey;
  ScanRun refused({"--server", refusing.baseURL(), s.dir / "four"}, s.dir.path(), {env});
  EXPECT_EQ(refused.waitExit(60s), 4);
  EXPECT_EQ(refused.err(), "brastow-scan: scan failed: the service refused the API key (401); 3 files not examined\n");
  EXPECT_EQ(requestsSeen(refusing), 1u);

  ScanRun unset({s.dir / "four"}, s.dir.path(), {});
  EXPECT_EQ(unset.waitExit(60s), 3);
  EXPECT_EQ(unset.err(), "brastow-scan: Set the scanning service's URL and key in Settings first (or --server URL and "
                         "BRASTOW_API_KEY)\n");
  EXPECT_EQ(unset.out(), "");

  // A settings file whose URL cannot be used is said to be so.
  s.dir.write("bad.json", "{\"server_url\": \"https://:8443\", \"api_key\": \"k\"}");
  ASSERT_EQ(::chmod((s.dir / "bad.json").c_str(), 0600), 0);
  ScanRun badFile({"--config", s.dir / "bad.json", s.dir / "four"}, s.dir.path(), {});
  EXPECT_EQ(badFile.waitExit(60s), 3);
  EXPECT_EQ(badFile.err(), "brastow-scan: Settings: " + (s.dir / "bad.json") +
                               ": server_url not used: parse \"https://:8443\": no host\n");
}

TEST(ScanToolTest, JsonLinesAreTheAgentsRows) {
  Samples s;
  s.benign();
  s.malware();
  s.broken();
  s.text("B.txt");
  s.text("a/z.txt");
  ASSERT_EQ(::symlink("/nonexistent", (s.dir / "dangling").c_str()), 0);
  s.dir.write("tiny", "MZ");
  // A container: its member's row, with "Member", then its own.
  s.dir.write("pack/setup/tool", brastow::testing::readFile("/bin/true") + "pack");
  ASSERT_EQ(std::system(("cd '" + (s.dir / "pack") + "' && zip -qr ../setup.zip setup && rm -r setup").c_str()), 0);
  ServiceProcess service({"--api-key", kKey});

  // The agent's own scan and results route, with a client from the same settings.
  app::App agent(app::Config{service.baseURL(), kKey}, s.dir / "unused.json");
  scan::ProgressQueue progress;
  auto apiClient = client::NewClient(service.baseURL(), kKey);
  agent.scanDirectory(s.dir.path(), *apiClient, progress);
  const std::string want = app::resultsJson(agent.results(app::ResultsQuery{}));

  // The settings come from brastow.json in the working directory, as the agent's do.
  TempDir cwd;
  cwd.write("brastow.json", "{\"server_url\": \"" + service.baseURL() + "\", \"api_key\": \"" + kKey + "\"}");
  ScanRun run({s.dir.path()}, cwd.path());
  EXPECT_EQ(run.waitExit(60s), 1) << run.err();
  std::vector<std::string> rows = lines(run.out());
  std::string got = "{\"entries\":[";
  for (std::size_t i = 0; i < rows.size(); ++i) got += (i ? "," : "") + rows[i];
  got += "],\"scanning\":false,\"total\":" + std::to_string(rows.size()) + "}";
  EXPECT_EQ(got, want);
  EXPECT_EQ(rows.size(), 9u);
  EXPECT_NE(want.find("\"Member\":[\"setup/tool\"],\"FileName\":\"tool\",\"Status\":\"benign\""), std::string::npos);
  EXPECT_NE(want.find("\"Status\":\"malware\""), std::string::npos);
  EXPECT_NE(want.find("\"Status\":\"benign\""), std::string::npos);
}

// A file or pipe gets every byte of the rows; a terminal gets the fields as
// the table shows them, so that no name can drive it.
TEST(ScanToolTest, CsvQuotesCommasQuotesAndLineBreaks) {
  TempDir dir;
  dir.write("we,ird \"name\"\nhere.txt", "text");
  dir.write("plain.txt", "text");
  dir.write("bel\a esc\x1b]0;title\x07 cr\r.txt", "text");
  const std::string p = dir.path();
  const std::string tail = ",skipped,0,Not a PE/ELF/Mach-O file,\r\n";
  const struct {
    ScanRun::Streams streams;
    std::string rows;
  } cases[] = {
      {ScanRun::Streams::Pipes,
       "\"" + p + "/bel\a esc\x1b]0;title\x07 cr\r.txt\",\"bel\a esc\x1b]0;title\x07 cr\r.txt\"" + tail +
           p + "/plain.txt,plain.txt" + tail +
           "\"" + p + "/we,ird \"\"name\"\"\nhere.txt\",\"we,ird \"\"name\"\"\nhere.txt\"" + tail},
      {ScanRun::Streams::TerminalOut,
       p + "/bel? esc?]0;title? cr?.txt,bel? esc?]0;title? cr?.txt" + tail +
           p + "/plain.txt,plain.txt" + tail +
           "\"" + p + "/we,ird \"\"name\"\"?here.txt\",\"we,ird \"\"name\"\"?here.txt\"" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.streams == ScanRun::Streams::Pipes ? "pipe" : "terminal");
    ScanRun run({"--format=csv", "--server", "https://scanner.example", dir.path()}, dir.path(),
                {"BRASTOW_API_KEY=k"}, c.streams);
    EXPECT_EQ(run.waitExit(60s), 0) << run.err();
    EXPECT_EQ(run.out(), "Path,FileName,Status,Score,Detail,Member\r\n" + c.rows);
  }
}

// A stop ends the run after the file in hand, or at once when the file in
// hand is waiting; a second stop ends it however far it got.
TEST(ScanToolTest, StopSignalsEndTheRunPromptly) {
  Samples s;
  const std::string first = s.benign();
  // Not the same bytes as the first: one content is sent once a run.
  s.dir.write("clean/zz", brastow::testing::readFile("/bin/true") + "z");
  const std::string env = std::string("BRASTOW_API_KEY=") + kKey;
  const struct {
    const char* name;
    std::vector<std::string> serviceArgs;
    std::string waitFor;   // on standard error, before the first signal
    std::vector<int> signals;
    std::size_t rows;
    std::size_t requests;
  } rows[] = {
      // The second request is answered 429 with a 30 s wait, cut short.
      {"during a 429 wait",
       {"--rate-limit-every", "2", "--retry-after", "30"},
       "  Server rate limit (429), retrying in 30s...\n",
       {SIGINT},
       1,
       2},
      // The first exchange takes 20 s; SIGTERM waits for it, Ctrl-C does not
      // (the service logs a request once answered, so it shows none).
      {"twice during a slow exchange", {"--delay-ms", "20000"}, "", {SIGTERM, SIGINT}, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> serviceArgs{"--api-key", kKey};
    serviceArgs.insert(serviceArgs.end(), r.serviceArgs.begin(), r.serviceArgs.end());
    ServiceProcess service(serviceArgs);
    ScanRun run({"--server", service.baseURL(), s.dir / "clean"}, s.dir.path(), {env});
    if (!r.waitFor.empty()) {
      ASSERT_TRUE(run.waitForErr(r.waitFor, 30s)) << run.err();
    } else {
      // Time to reach the first exchange: one small file.
      std::this_thread::sleep_for(500ms);
    }
    const auto stopAt = std::chrono::steady_clock::now();
    for (int sig : r.signals) {
      run.signal(sig);
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(run.waitExit(5s), 130) << run.err();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 5s);
    const std::vector<std::string> printed = lines(run.out());
    ASSERT_EQ(printed.size(), r.rows);
    if (r.rows > 0) {
      EXPECT_NE(printed[0].find("\"Path\":\"" + first + "\""), std::string::npos);
    }
    EXPECT_EQ(requestsSeen(service), r.requests) << service.log();
  }
}

TEST(ScanToolTest, TheKeyComesFromTheEnvironmentOnly) {
  Samples s;
  s.benign();
  // The slow answer leaves time to look at the running process.
  ServiceProcess service({"--api-key", kKey, "--delay-ms", "1000"});
  TempDir cwd;
  cwd.write("brastow.json", "{\"api_key\": \"wrong-key\"}");
  ScanRun run({"--server", service.baseURL(), s.dir / "clean"}, cwd.path(), {std::string("BRASTOW_API_KEY=") + kKey});
  std::this_thread::sleep_for(300ms);
  const std::string cmdline = brastow::testing::readFile("/proc/" + std::to_string(run.pid()) + "/cmdline");
  EXPECT_NE(cmdline.find("brastow-scan"), std::string::npos);
  EXPECT_EQ(cmdline.find(kKey), std::string::npos);
  EXPECT_EQ(run.waitExit(60s), 0) << run.err();
  EXPECT_NE(run.out().find("\"Status\":\"benign\""), std::string::npos);

  // Offered on the command line, the key is refused and not repeated.
  ScanRun offered({"--api-key=" + std::string(kKey), s.dir / "clean"}, cwd.path());
  EXPECT_EQ(offered.waitExit(60s), 3);
  const std::string err = offered.err();
  EXPECT_NE(err.find("BRASTOW_API_KEY"), std::string::npos);
  EXPECT_EQ(err.find(kKey), std::string::npos);
}

// On a terminal the notices give way to one line rewritten in place, with a
// countdown during the wait, and a summary at the end.
TEST(ScanToolTest, ProgressLineOnATerminal) {
  Samples s;
  s.benign();
  // Not the same bytes as the first: one content is sent once a run.
  s.dir.write("clean/zz", brastow::testing::readFile("/bin/true") + "z");
  ServiceProcess service({"--api-key", kKey, "--rate-limit-every", "2", "--retry-after", "2"});
  ScanRun run({"--server", service.baseURL(), s.dir / "clean"}, s.dir.path(),
              {std::string("BRASTOW_API_KEY=") + kKey}, ScanRun::Streams::TerminalErr);
  EXPECT_EQ(run.waitExit(60s), 0);
  const std::string err = run.err();
  EXPECT_EQ(lines(run.out()).size(), 2u);
  EXPECT_EQ(err.find("  Server rate limit"), std::string::npos) << err;
  for (const char* shown : {"\r[1 file: 1 benign] Server rate limit (429), waiting 2s",
                            "\r[1 file: 1 benign] Server rate limit (429), waiting 1s", "\r[1 file: 1 benign] zz"}) {
    EXPECT_NE(err.find(shown), std::string::npos) << shown << "\n" << err;
  }
  const std::string summary = "\r2 files: 2 benign\n";
  ASSERT_GE(err.size(), summary.size());
  EXPECT_EQ(err.substr(err.size() - summary.size()), summary);
}

// --exclude leaves what it matches below each PATH alone: no row, not sent,
// only counted in the summary.
TEST(ScanToolTest, ExcludedEntriesHaveNoRowAndAreCounted) {
  Samples s;
  const std::string kept = s.benign();
  program(s, "clean/build/tool", "b");
  const std::string notes = s.text("clean/sub/build/notes.txt");  // the glob is anchored at the PATH
  s.text("clean/disk.iso");
  s.text("other/vm/disk.iso");
  ServiceProcess service({"--api-key", kKey});
  const std::string env = std::string("BRASTOW_API_KEY=") + kKey;
  ScanRun run({"--server", service.baseURL(), "--exclude", "build", "--exclude=**/*.iso", s.dir / "clean",
               s.dir / "other"},
              s.dir.path(), {env}, ScanRun::Streams::TerminalErr);
  EXPECT_EQ(run.waitExit(60s), 0) << run.err();
  const std::vector<std::string> rows = lines(run.out());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], "{\"Path\":\"" + notes +
                         "\",\"FileName\":\"notes.txt\",\"Status\":\"skipped\",\"Score\":0,"
                         "\"Detail\":\"Not a PE/ELF/Mach-O file\"}");
  EXPECT_NE(rows[1].find("\"Path\":\"" + kept + "\",\"FileName\":\"true\",\"Status\":\"benign\""),
            std::string::npos);
  const std::string err = run.err();
  const std::string summary = "\r2 files: 1 benign, 1 skipped, 3 excluded\n";
  ASSERT_GE(err.size(), summary.size());
  EXPECT_EQ(err.substr(err.size() - summary.size()), summary);
  EXPECT_EQ(settledRequests(service), 1u);

  // A glob that would exclude nothing but the PATH is a usage error.
  for (const char* glob : {"", "/"}) {
    ScanRun refused({"--server", service.baseURL(), "--exclude", glob, s.dir / "clean"}, s.dir.path(), {env});
    EXPECT_EQ(refused.waitExit(60s), 3) << glob;
    EXPECT_EQ(refused.out(), "");
  }
}

TEST(ScanToolTest, AClosedPipeEndsTheRunWithOneMessage) {
  Samples s;
  for (int i = 0; i < 200; ++i) s.text("many/" + std::to_string(i) + ".txt");
  ScanRun run({"--server", "https://scanner.example", s.dir / "many"}, s.dir.path(), {"BRASTOW_API_KEY=k"},
              ScanRun::Streams::ClosedOut);
  EXPECT_EQ(run.waitExit(60s), 2);
  EXPECT_EQ(run.err(), "brastow-scan: cannot write the rows to standard output: the reader has closed it\n");
}

// What arrives in a watched folder gets the scan's rows as it settles: each
// step of the table is done in turn, and the run's rows then hold, for each
// file, as many rows as the table says. A SIGTERM ends the watch, with the
// status the rows give.
TEST(ScanToolTest, WatchGivesEachArrivedExecutableItsRows) {
  Samples s;
  const std::string bin = brastow::testing::readFile("/bin/true");
  const std::string watched = s.dir / "watched";
  std::filesystem::create_directories(watched + "/skip");
  s.dir.write("outside/moved", bin + "moved");
  // Scanned at the start, and not handed out by the watch as well.
  s.dir.write("watched/before", bin + "before");
  ServiceProcess service({"--api-key", kKey});
  const std::string env = std::string("BRASTOW_API_KEY=") + kKey;
  ScanRun run({"--server", service.baseURL(), "--watch", "--exclude", "**/skip", watched}, s.dir.path(), {env});
  auto rowOf = [&](const std::string& path) { return "{\"Path\":\"" + watched + "/" + path + "\","; };
  auto write = [&](const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(watched + "/" + path).parent_path());
    std::ofstream(watched + "/" + path, std::ios::binary) << bytes;
  };
  ASSERT_TRUE(run.waitForErr("watching for what arrives", 30s)) << run.err();
  const struct {
    const char* name;
    std::function<void()> act;
    std::string path;  // the file whose rows are counted
    std::size_t rows;  // its rows once the step has settled
  } steps[] = {
      {"there before the watch", [] {}, "before", 1},
      {"copied in", [&] { write("copied", bin + "copied"); }, "copied", 1},
      {"written slowly",
       [&] {
         std::ofstream f(watched + "/slow", std::ios::binary);
         for (std::size_t at = 0; at < bin.size(); at += bin.size() / 3 + 1) {
           f << bin.substr(at, bin.size() / 3 + 1) << std::flush;
           std::this_thread::sleep_for(400ms);
         }
       },
       "slow", 1},
      {"moved in", [&] { std::filesystem::rename(s.dir / "outside/moved", watched + "/moved"); }, "moved", 1},
      {"new nested folders", [&] { write("a/b/c/nested", bin + "nested"); }, "a/b/c/nested", 1},
      {"written again", [&] { write("copied", bin + "copied again"); }, "copied", 2},
      {"deleted before it settled",
       [&] {
         write("gone", bin + "gone");
         std::filesystem::remove(watched + "/gone");
       },
       "gone", 0},
      {"not an executable", [&] { write("notes.txt", "text\n"); }, "notes.txt", 0},
      {"excluded", [&] { write("skip/hidden", bin + "hidden"); }, "skip/hidden", 0},
      {"a link planted", [&] { std::filesystem::create_symlink("/bin/true", watched + "/link"); }, "link", 0},
      // Last, so that every step before it has had its time to settle.
      {"after the others", [&] { write("last", bin + "last"); }, "last", 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    if (step.rows > 0) {
      EXPECT_TRUE(run.waitForOut(rowOf(step.path), 30s, step.rows)) << run.outSoFar();
    }
  }
  run.signal(SIGTERM);
  EXPECT_EQ(run.waitExit(10s), 0) << run.err();
  const std::string out = run.out();
  // Each file's count is that of its last step.
  std::map<std::string, std::size_t> expected;
  for (const auto& step : steps) expected[step.path] = step.rows;
  for (const auto& [path, rows] : expected) {
    std::size_t n = 0;
    for (const std::string& line : lines(out)) n += line.starts_with(rowOf(path)) ? 1 : 0;
    EXPECT_EQ(n, rows) << path << "\n" << out;
  }
}

// A stop signal while an arrived file waits for the service ends the watch at
// once; the file whose wait was cut short has no row.
TEST(ScanToolTest, WatchEndsOnSigtermDuringAWait) {
  Samples s;
  const std::string watched = s.dir / "watched";
  std::filesystem::create_directories(watched);
  ServiceProcess service({"--api-key", kKey, "--rate-limit-every", "1", "--retry-after", "600"});
  const std::string env = std::string("BRASTOW_API_KEY=") + kKey;
  ScanRun run({"--server", service.baseURL(), "--watch", watched}, s.dir.path(), {env});
  ASSERT_TRUE(run.waitForErr("watching for what arrives", 30s)) << run.err();
  s.dir.write("watched/arrived", brastow::testing::readFile("/bin/true"));
  ASSERT_TRUE(run.waitForErr("  Server rate limit (429), retrying in 600s...\n", 30s)) << run.err();
  const auto stopAt = std::chrono::steady_clock::now();
  run.signal(SIGTERM);
  EXPECT_EQ(run.waitExit(5s), 0) << run.err();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 5s);
  EXPECT_EQ(run.out(), "");
}

}  // namespace
}  // namespace brastow::scantool
