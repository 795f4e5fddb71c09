#include "app/web.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/http_request.hpp"
#include "brastow_version.hpp"
#include "harness/loopback.hpp"
#include "other_account.hpp"
#include "output.hpp"
#include "test_util.hpp"

namespace brastow::app {
namespace {

using brastow::testing::readFile;
using brastow::testing::sendAll;
using brastow::testing::ScriptedClient;
using brastow::testing::TempDir;

// The real server on its real port, with a scripted client behind the scan route.
class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<App>(Config{"https://svc.example", "key-1"}, dir_ / "brastow.json",
                                 [this](std::string url, std::string key, client::ClientSeams seams) -> std::unique_ptr<client::Client> {
                                   std::lock_guard<std::mutex> lock(mu_);
                                   clientsMade_.push_back({url, key});
                                   if (transport_)
                                     return client::NewClientWithSeams(url, key, {transport_, nullptr, seams.sleeper, seams.notice, seams.budget});
                                   return std::make_unique<ScriptedClient>();
                                 });
    setUpServer(server_, *app_);
    auto bound = bindServer(server_, kPort);
    ASSERT_TRUE(bound) << bound.error().text();
    auto boundV6 = bindServerV6(server_, kPort);
    ASSERT_TRUE(boundV6) << boundV6.error().text();
    v6_ = *boundV6;
    thread_ = std::thread([this] { EXPECT_TRUE(server_.serve()); });
    for (int i = 0; i < 10000 && !server_.serving(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(server_.serving());
  }
  void TearDown() override {
    server_.stop();
    if (thread_.joinable()) thread_.join();
    app_.reset();  // waits for scan tasks
  }

  struct Answer {
    int status = 0;
    std::string contentType, body;
  };
  Answer send(const std::string& method, const std::string& path, const std::string& body = "",
              httplib::Headers headers = {}) {
    httplib::Client cli(kListenHost, kPort);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = std::move(headers);
    req.body = body;
    if (!body.empty() && !req.has_header("Content-Type")) req.set_header("Content-Type", "text/plain");
    auto res = cli.send(req);
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(res.error());
      return {};
    }
    return {res->status, res->get_header_value("Content-Type"), res->body};
  }

  // The results answer once the scan tasks have ended.
  std::string waitForScan() {
    app_->waitForScanTasks();
    return send("GET", "/api/results").body;
  }

  // The results answer from the first row once `done` holds of its
  // progress; a failure when it does not within ten seconds.
  nlohmann::json progressWhen(const std::function<bool(const nlohmann::json&)>& done) {
    nlohmann::json j;
    for (int i = 0; i < 1000; ++i) {
      j = nlohmann::json::parse(send("GET", "/api/results?since=0").body);
      if (done(j["progress"])) return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "never: " << j.dump();
    return j;
  }

  TempDir dir_;
  std::unique_ptr<App> app_;
  LocalServer server_{agentServerLimits()};
  bool v6_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> clientsMade_;
  // When set, scans get a real client over this transport instead of a script.
  std::shared_ptr<client::HttpTransport> transport_;
};

// Every request answered 429 with a wait of an hour.
class RateLimitedTransport final : public client::HttpTransport {
 public:
  support::Result<client::HttpResponse> Post(const client::HttpRequest&) override {
    ++posts;
    return client::HttpResponse{429, {{"Retry-After", "3600"}}, ""};
  }
  std::atomic<int> posts{0};
};

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kJson = "application/json";
const std::string kSettings = "{\"server_url\":\"https://svc.example\",\"api_key\":\"key-1\"}\n";
const std::string kNoResults = "{\"entries\":null,\"scanning\":false,\"total\":0}\n";

TEST_F(WebTest, RoutesByExactPathAndMethod) {
  const std::string page(guiHTML);
  // Served from memory, exactly the bytes of the page's source parts in
  // their order, its version token filled in.
  std::string source;
  for (const char* part : {"page.html", "results.js", "agent_state.js", "watch.js", "settings.js", "page_end.html"})
    source += readFile(std::string(BRASTOW_SOURCE_DIR) + "/src/app/page/" + part);
  const std::string token = "@BRASTOW_VERSION@";
  const std::size_t at = source.find(token);
  ASSERT_NE(at, std::string::npos);
  source.replace(at, token.size(), brastow::kVersion);
  EXPECT_EQ(page, source);
  const struct {
    const char* method;
    const char* path;
    const char* body;
    const char* type;
    std::string answer;
  } cases[] = {
      {"GET", "/", "", kHtml, page},
      {"POST", "/", "{\"path\":\"/\"}", kHtml, page},
      {"GET", "/favicon.ico", "", kHtml, page},
      {"GET", "/api/results/", "", kHtml, page},
      {"GET", "/api/scan/", "", kHtml, page},
      {"GET", "/API/results", "", kHtml, page},
      {"GET", "/api/results?x=1", "", kJson, kNoResults},
      {"GET", "/api/results", "", kJson, kNoResults},
      {"DELETE", "/api/results", "", kJson, kNoResults},
      {"GET", "/api/config", "", kJson, kSettings},
      {"OPTIONS", "/api/config", "", kJson, kSettings},
      {"PUT", "/api/config", R"({"api_key":"ignored"})", kJson, kSettings},
      {"GET", "/api/scan", "", kJson, "{\"error\":\"POST required\"}\n"},
      {"PATCH", "/api/scan", R"({"path":"/tmp"})", kJson, "{\"error\":\"POST required\"}\n"},
      {"TRACE", "/api/scan", "", kJson, "{\"error\":\"POST required\"}\n"},
      {"POST", "/api/scan", "{}", kJson, "{\"error\":\"path required\"}\n"},
      {"POST", "/api/scan", "not json", kJson, "{\"error\":\"path required\"}\n"},
      {"POST", "/api/scan", R"({"path":""})", kJson, "{\"error\":\"path required\"}\n"},
      {"POST", "/api/scan", R"({"path":7})", kJson, "{\"error\":\"path required\"}\n"},
      {"POST", "/api/scan", "", kJson, "{\"error\":\"path required\"}\n"},
      {"GET", "/api/scan/stop", "", kJson, "{\"error\":\"POST required\"}\n"},
      {"POST", "/api/scan/stop", "", kJson, "{\"error\":\"no scan is running\"}\n"},
      {"POST", "/api/scan/stop/", "", kHtml, page},
  };
  for (const auto& c : cases) {
    const Answer a = send(c.method, c.path, c.body);
    EXPECT_EQ(a.status, 200) << c.method << " " << c.path;
    EXPECT_EQ(a.contentType, c.type) << c.method << " " << c.path;
    EXPECT_EQ(a.body, c.answer) << c.method << " " << c.path << " " << c.body;
  }
  // None of the refused scan requests started a scan.
  EXPECT_TRUE(clientsMade_.empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "brastow.json"));
}

TEST_F(WebTest, HeadOfThePage) {
  httplib::Client cli(kListenHost, kPort);
  auto res = cli.Head("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), kHtml);
  EXPECT_EQ(res->body, "");
}

TEST_F(WebTest, ConfigUpdates) {
  const auto settings = [](const std::string& url, const std::string& key) {
    return "{\"server_url\":\"" + url + "\",\"api_key\":\"" + key + "\"";
  };
  const struct {
    const char* body;
    std::string answer;
    bool saved;
  } cases[] = {
      {R"({"api_key":"k2"})", settings("https://svc.example", "k2") + "}\n", true},
      {"not json at all", settings("https://svc.example", "k2") + "}\n", true},
      {R"({"SERVER_URL":"http://127.0.0.1:1/<x>","api_key":null})",
       settings("http://127.0.0.1:1/\\u003cx\\u003e", "k2") + "}\n", true},
      // A URL the client would refuse is refused whole, with the reason, and
      // nothing is saved; the key beside it is not taken either.
      {R"({"server_url":"not a url","api_key":"k3"})",
       settings("http://127.0.0.1:1/\\u003cx\\u003e", "k2") + ",\"error\":\"parse \\\"not a url\\\": missing \\\"scheme://\\\"\"}\n",
       false},
      {R"({"server_url":""})",
       settings("http://127.0.0.1:1/\\u003cx\\u003e", "k2") + ",\"error\":\"parse \\\"\\\": the URL is empty\"}\n", false},
      {R"({"server_url":"http://scan.example/api"})", "", false},
      {R"({"server_url":"ftp://127.0.0.1"})", "", false},
      {R"({"server_url":"http://[::1]:8/"})", settings("http://[::1]:8/", "k2") + "}\n", true},
      // The URL as it is is not judged again.
      {R"({"server_url":"http://[::1]:8/","api_key":"k4"})", settings("http://[::1]:8/", "k4") + "}\n", true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / "brastow.json");
    const Config before = app_->config();
    const Answer a = send("POST", "/api/config", c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, kJson);
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer) << c.body;
    }
    const auto j = nlohmann::json::parse(a.body);
    EXPECT_EQ(j.contains("error"), !c.saved) << c.body;
    if (c.saved) {
      // The file is rewritten with both settings whatever the body held.
      EXPECT_EQ(readFile(dir_ / "brastow.json"), configFileText(app_->config())) << c.body;
      EXPECT_EQ(send("GET", "/api/config").body, c.answer);
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir_ / "brastow.json")) << c.body;
      EXPECT_EQ(app_->config().ServerURL, before.ServerURL) << c.body;
      EXPECT_EQ(app_->config().APIKey, before.APIKey) << c.body;
    }
  }
}

TEST_F(WebTest, ScanStartsWithCurrentSettingsAndUntrimmedPath) {
  ASSERT_EQ(send("POST", "/api/config", R"({"api_key":"k-scan"})").status, 200);
  const Answer a = send("POST", "/api/scan", R"({"path":"   "})");
  EXPECT_EQ(a.body, "{\"status\":\"started\"}\n");
  // No such folder: the scan says so in a row (see RootThatCannotBeLookedAt),
  // for the full path, blanks kept.
  EXPECT_EQ(nlohmann::json::parse(waitForScan())["entries"][0]["Path"],
            (std::filesystem::current_path() / "   ").string());
  ASSERT_EQ(clientsMade_.size(), 1u);
  EXPECT_EQ(clientsMade_[0], (std::pair<std::string, std::string>{"https://svc.example", "k-scan"}));

  TempDir scanned;
  scanned.write("b.txt", "not an executable");
  scanned.write("a.bin", "MZ");
  ASSERT_EQ(send("POST", "/api/scan", "{\"Path\":\"" + scanned.path() + "\"}").body, "{\"status\":\"started\"}\n");
  EXPECT_EQ(waitForScan(), "{\"entries\":[{\"Path\":\"" + (scanned / "a.bin") +
                               "\",\"FileName\":\"a.bin\",\"Status\":\"skipped\",\"Score\":0,\"Detail\":\"File too "
                               "small\"},{\"Path\":\"" +
                               (scanned / "b.txt") +
                               "\",\"FileName\":\"b.txt\",\"Status\":\"skipped\",\"Score\":0,\"Detail\":\"Not a "
                               "PE/ELF/Mach-O file\"}],\"scanning\":false,\"total\":2}\n");
}

// While the settings name no service (the shipped stand-ins, or no key),
// a scan is refused before anything starts, with the words the page shows.
TEST_F(WebTest, NoScanWithoutAService) {
  TempDir scanned;
  for (const char* settings : {R"({"server_url":"https://scan.brastow.invalid"})",
                               R"({"server_url":"https://svc.example","api_key":"placeholder-api-token-unset"})",
                               R"({"api_key":""})"}) {
    SCOPED_TRACE(settings);
    ASSERT_EQ(send("POST", "/api/config", settings).status, 200);
    EXPECT_EQ(send("POST", "/api/scan", nlohmann::json{{"path", scanned.path()}}.dump()).body,
              "{\"error\":\"Set the scanning service's URL and key in Settings first\"}\n");
    EXPECT_EQ(nlohmann::json::parse(send("GET", "/api/results?since=0").body)["progress"]["state"], "idle");
    ASSERT_EQ(send("POST", "/api/config", R"({"server_url":"https://svc.example","api_key":"k"})").status, 200);
  }
  EXPECT_TRUE(clientsMade_.empty());
  EXPECT_EQ(send("POST", "/api/scan", nlohmann::json{{"path", scanned.path()}}.dump()).body, "{\"status\":\"started\"}\n");
}

// The answer with the number of each "elapsed_ms" and "left_ms" made 0: the
// times of a real scan differ from run to run.
std::string withoutTimes(const std::string& body) {
  std::string out;
  for (std::size_t at = 0; at < body.size();) {
    std::size_t next = std::string::npos, keyEnd = 0;
    for (const std::string_view key : {"\"elapsed_ms\":", "\"left_ms\":"}) {
      const std::size_t found = body.find(key, at);
      if (found < next) next = found, keyEnd = found + key.size();
    }
    if (next == std::string::npos) return out.append(body, at);
    out.append(body, at, keyEnd - at).push_back('0');
    for (at = keyEnd; at < body.size() && body[at] >= '0' && body[at] <= '9';) ++at;
  }
  return out;
}

// The results from a given row on: the same object, the scan number after it.
TEST_F(WebTest, ResultsFromARow) {
  const auto progress = [](const char* state, const std::string& path, const std::string& activity,
                           int processed = 0) {
    return std::string(R"(,"progress":{"state":")") + state + R"(","path":")" + path + "\"," + activity +
           R"(,"elapsed_ms":0,"sent":0,"cached":0,"excluded":0,"not_examined":0,"processed":)" +
           std::to_string(processed) + R"(,"members":0,"error":""})";
  };
  EXPECT_EQ(send("GET", "/api/results?since=0").body,
            "{\"entries\":null,\"scanning\":false,\"total\":0,\"scan\":0" +
                progress("idle", "", R"("examined":0,"current":"","wait":null)") + "}\n");
  // Scan 1 ends with a row of its own; scan 2 makes three rows, then waits
  // out a 429 on its fourth file, running.
  transport_ = std::make_shared<RateLimitedTransport>();
  TempDir first, second;
  first.write("old", "not an executable");
  ASSERT_EQ(send("POST", "/api/scan", nlohmann::json{{"path", first.path()}}.dump()).body, "{\"status\":\"started\"}\n");
  app_->waitForScanTasks();
  for (const char* name : {"a", "b", "c"}) second.write(name, "MZ");
  std::filesystem::copy_file("/usr/bin/true", second / "d");
  ASSERT_EQ(send("POST", "/api/scan", nlohmann::json{{"path", second.path()}}.dump()).body, "{\"status\":\"started\"}\n");
  progressWhen([](const nlohmann::json& p) { return !p["wait"].is_null(); });

  const auto row = [&](const char* name) {
    return "{\"Path\":\"" + (second / name) + "\",\"FileName\":\"" + name +
           "\",\"Status\":\"skipped\",\"Score\":0,\"Detail\":\"File too small\"}";
  };
  const std::string all = row("a") + "," + row("b") + "," + row("c");
  const std::string whole = "{\"entries\":[" + all + "],\"scanning\":true,\"total\":3}\n";
  // The scan's progress comes after the scan number, in answers to since= only.
  const auto since = [&](const std::string& rows) {
    return "{\"entries\":[" + rows + "],\"scanning\":true,\"total\":3,\"scan\":2" +
           progress("running", second.path(),
                    R"x("examined":4,"current":"d","wait":{"reason":"Server rate limit (429)","left_ms":0})x", 3) +
           "}\n";
  };
  const struct {
    const char* query;
    std::string answer;
  } cases[] = {
      {"", whole},
      {"?scan=2", whole},
      // Not a row index: as if there were no query.
      {"?since=", whole},
      {"?since", whole},
      {"?since=abc", whole},
      {"?since=1x", whole},
      {"?since=+1", whole},
      {"?since=1.0", whole},
      {"?since=-", whole},
      {"?since=-x", whole},
      {"?since=0", since(all)},
      {"?since=1", since(row("b") + "," + row("c"))},
      {"?since=%32", since(row("c"))},
      {"?since=3", since("")},
      {"?since=4", since("")},
      {"?since=18446744073709551615", since("")},
      {"?since=99999999999999999999999999", since("")},
      {"?since=-1", since(all)},
      {"?since=-99999999999999999999999999", since(all)},
      {"?since=2&since=0", since(row("c"))},
      // The caller's rows are of this scan: the new ones; of another one, or of
      // one it cannot name: all of them.
      {"?since=2&scan=2", since(row("c"))},
      {"?since=2&scan=1", since(all)},
      {"?since=2&scan=3", since(all)},
      {"?since=2&scan=", since(all)},
      {"?since=2&scan=x", since(all)},
      {"?scan=1&since=3", since(all)},
  };
  for (const auto& c : cases) {
    const Answer a = send("GET", std::string("/api/results") + c.query);
    EXPECT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.contentType, kJson) << c.query;
    EXPECT_EQ(withoutTimes(a.body), c.answer) << c.query;
  }
  // Sent as they are to a browser that accepts compression, which the library
  // would do at a pace slower than the scan.
  httplib::Client cli(kListenHost, kPort);
  for (const auto& [path, body] : {std::pair<std::string, std::string>{"/api/results", whole}, {"/", std::string(guiHTML)}}) {
    auto res = cli.Get(path, {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->get_header_value("Content-Encoding"), "") << path;
    EXPECT_EQ(res->body, body) << path;
  }
}

// A reader that asks for the rows it has not seen while the rows grow across
// several blocks, and the list is started again twice, ends with exactly the
// last list: no row twice, none left out, none of an earlier list.
TEST_F(WebTest, RowsFetchedPieceByPieceWhileAScanAppends) {
  constexpr int kRows = 3 * static_cast<int>(ResultRows::kBlockRows) + 5;
  std::atomic<bool> written{false};
  std::thread scan([&] {
    for (int round = 0; round < 3; ++round) {
      const std::string dir = std::string("r") += std::to_string(round);
      // Each round replaces the one before, which never ends.
      App::ScanFeed feed = app_->beginScan(dir);
      for (int i = 0; i < kRows; ++i) {
        // Now and then a pause, so that the reader's requests fall amid the rows.
        if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(feed.add({dir, std::to_string(i), "benign", 0.5, ""}, false, 0));
      }
      if (round == 2) feed.end(0);
    }
    written = true;
  });
  std::vector<std::string> rows;
  std::string last;
  std::int64_t scanSeen = -1;
  httplib::Client cli(kListenHost, kPort);
  for (bool done = false; !done;) {
    done = written;
    std::string path = "/api/results?since=" + std::to_string(rows.size());
    if (scanSeen >= 0) path += "&scan=" + std::to_string(scanSeen);
    auto res = cli.Get(path);
    ASSERT_TRUE(res);
    const auto j = nlohmann::json::parse(res->body);
    if (j["scan"].get<std::int64_t>() != scanSeen) rows.clear();
    scanSeen = j["scan"].get<std::int64_t>();
    if (j["entries"].is_array())
      for (const auto& e : j["entries"]) rows.push_back(e["Path"].get<std::string>() + "/" + e["FileName"].get<std::string>());
    ASSERT_EQ(rows.size(), j["total"].get<std::size_t>());
  }
  scan.join();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows));
  for (int i = 0; i < kRows; ++i) ASSERT_EQ(rows[i], "r2/" + std::to_string(i));
}

// A root that cannot be looked at ends the scan as failed, with an error row
// that says why; one that can is complete, rows or none.
TEST_F(WebTest, RootThatCannotBeLookedAt) {
  TempDir scanned;
  scanned.mkdir("empty");
  const std::string file = scanned.write("one.txt", "text");
  const struct {
    std::string root;
    const char* state;
    const char* rowStatus;  // the one row's status; nullptr: no row
  } cases[] = {
      {scanned / "missing", "failed", "error"},
      // A relative path is the working folder's, and named in full.
      {(std::filesystem::current_path() / "   ").string(), "failed", "error"},
      {scanned / "empty", "complete", nullptr},
      {file, "complete", "skipped"},
  };
  for (const auto& c : cases) {
    const std::string asked = c.root.ends_with("/   ") ? "   " : c.root;
    ASSERT_EQ(send("POST", "/api/scan", nlohmann::json{{"path", asked}}.dump()).body, "{\"status\":\"started\"}\n");
    app_->waitForScanTasks();
    const auto j = nlohmann::json::parse(send("GET", "/api/results?since=0").body);
    const auto& p = j["progress"];
    EXPECT_EQ(p["state"], c.state) << c.root;
    EXPECT_EQ(p["path"], c.root);
    if (c.rowStatus == nullptr) {
      EXPECT_TRUE(j["entries"].is_null()) << c.root;
      continue;
    }
    ASSERT_EQ(j["total"], 1) << c.root;
    const auto& row = j["entries"][0];
    EXPECT_EQ(row["Path"], c.root);
    EXPECT_EQ(row["Status"], c.rowStatus);
    if (std::string(c.state) == "failed") {
      EXPECT_EQ(row["Detail"], "Read error: lstat " + c.root + ": no such file or directory");
      EXPECT_EQ(p["error"], row["Detail"]);
    } else {
      EXPECT_EQ(p["error"], "");
    }
  }
}

// A scan waiting out a 429 is replaced by a new one at once: the old one's
// rows are gone and never come back. Stop gives up the new one's wait at
// once; the file whose wait was given up has no row.
TEST_F(WebTest, OneScanAtATimeAndStopEndsAWait) {
  auto transport = std::make_shared<RateLimitedTransport>();
  transport_ = transport;
  TempDir first, second;
  for (const TempDir* d : {&first, &second}) {
    d->write("0.txt", "not an executable");
    std::filesystem::copy_file("/usr/bin/true", *d / "a.elf");
    d->write("b.txt", "not an executable");
  }
  const auto scanOf = [&](const TempDir& d) {
    return send("POST", "/api/scan", nlohmann::json{{"path", d.path()}}.dump()).body;
  };
  const auto waiting = [](const nlohmann::json& p) { return p["state"] == "running" && !p["wait"].is_null(); };

  ASSERT_EQ(scanOf(first), "{\"status\":\"started\"}\n");
  auto j = progressWhen(waiting);
  EXPECT_EQ(j["scan"], 1);
  EXPECT_EQ(j["progress"]["wait"]["reason"], "Server rate limit (429)");
  EXPECT_GT(j["progress"]["wait"]["left_ms"].get<std::int64_t>(), 60 * 1000);
  EXPECT_EQ(j["progress"]["current"], "a.elf");
  EXPECT_EQ(j["progress"]["examined"], 2);
  EXPECT_EQ(j["total"], 1);

  ASSERT_EQ(scanOf(second), "{\"status\":\"started\"}\n");
  // At once the second scan's, with none of the first one's rows.
  j = nlohmann::json::parse(send("GET", "/api/results?since=0").body);
  EXPECT_EQ(j["scan"], 2);
  EXPECT_EQ(j["scanning"], true);
  EXPECT_EQ(j["progress"]["path"], second.path());
  // (Its first row may be in already.)
  for (const auto& e : j["entries"].is_null() ? nlohmann::json::array() : j["entries"])
    EXPECT_EQ(e["Path"], second / "0.txt");
  j = progressWhen(waiting);
  EXPECT_EQ(j["progress"]["path"], second.path());

  // A stop from a foreign page is refused like every other POST: the scan goes on.
  EXPECT_EQ(send("POST", "/api/scan/stop", "", {{"Origin", "http://evil.example"}}).status, 403);
  EXPECT_EQ(nlohmann::json::parse(send("GET", "/api/results?since=0").body)["progress"]["state"], "running");
  EXPECT_EQ(send("POST", "/api/scan/stop").body, "{\"status\":\"stopping\"}\n");
  j = progressWhen([](const nlohmann::json& p) { return p["state"] == "stopped"; });
  app_->waitForScanTasks();
  j = nlohmann::json::parse(send("GET", "/api/results?since=0").body);
  EXPECT_EQ(j["scan"], 2);
  EXPECT_EQ(j["scanning"], false);
  ASSERT_EQ(j["total"], 1) << j.dump();
  EXPECT_EQ(j["entries"][0]["Path"], second / "0.txt");
  EXPECT_TRUE(j["progress"]["wait"].is_null());
  EXPECT_EQ(j["progress"]["examined"], 2);
  EXPECT_EQ(j["progress"]["sent"], 0);
  // Each file was posted once, then the wait was cut short.
  EXPECT_EQ(transport->posts.load(), 2);
  EXPECT_EQ(send("POST", "/api/scan/stop").body, "{\"error\":\"no scan is running\"}\n");
}

// brastow-scan's csv and jsonl text of some rows: the download's.
std::pair<std::string, std::string> brastowScanText(const std::vector<ScanEntry>& rows) {
  std::string csv = scantool::formatHeader(scantool::Format::Csv), jsonl;
  for (const auto& r : rows) {
    csv += scantool::formatRow(scantool::Format::Csv, r);
    jsonl += scantool::formatRow(scantool::Format::Jsonl, r);
  }
  return {csv, jsonl};
}

// The text of the rows is brastow-scan's, byte for byte, names with
// separators, quotes, line breaks and markup included, and answers no scan of
// this machine gives.
// What the page asks to scan is made a full path before the scan starts, so
// that the rows and the progress say which folder they are of.
TEST(ResolveScanPathTest, HomeAndWorkingFolderMadeFull) {
  const std::string cwd = std::filesystem::current_path().string();
  const char* homeEnv = std::getenv("HOME");
  const std::string home = homeEnv != nullptr ? homeEnv : "";
  ASSERT_FALSE(home.empty());
  const std::pair<std::string, std::string> cases[] = {
      {"/srv/in", "/srv/in"},
      {"/srv/../in/", "/srv/../in/"},  // a full path is the user's own, as typed
      {"samples", cwd + "/samples"},
      {"./demo/samples", cwd + "/./demo/samples"},
      {"   ", cwd + "/   "},
      {"~", home},
      {"~/Downloads", home + "/Downloads"},
      {"~other/x", cwd + "/~other/x"},  // another user's home is not looked up
      {"a~/b", cwd + "/a~/b"},
  };
  for (const auto& [given, full] : cases) EXPECT_EQ(brastow::app::resolveScanPath(given), full) << given;
}

TEST(ExportTextTest, IsTheTextBrastowScanWrites) {
  const std::vector<ScanEntry> rows = {
      {"d/a,b.exe", "a,b.exe", "malware", 0.98765432109876, "Score: 0.2981, Confidence: 0.9000"},
      {"d/say \"hi\".exe", "say \"hi\".exe", "benign", 1e-7, "Score: 0.0000, Confidence: 1.0000"},
      {"d/two\r\nlines\n.exe", "two\r\nlines\n.exe", "error", 0, "Read error: \"x\", y"},
      {"d/<b>&\xe2\x80\xae" "gpj.exe", "<b>&\xe2\x80\xae" "gpj.exe", "", 0.5, ""},
  };
  ResultRows list;
  for (const auto& r : rows) list.push_back(r);
  const auto [csv, jsonl] = brastowScanText(rows);
  EXPECT_EQ(exportText(list.from(0), ExportFormat::Csv), csv);
  EXPECT_EQ(exportText(list.from(0), ExportFormat::Jsonl), jsonl);
}

// The download is of the current scan's rows, named by its number; the rows
// of a scan since replaced are gone.
TEST_F(WebTest, ExportIsOfTheCurrentScan) {
  TempDir scanned;
  for (const char* name : {"a,b.exe", "say \"hi\".exe", "two\r\nlines\n.exe", "<b>&\xe2\x80\xae" "gpj.exe"})
    scanned.write(name, "MZ");
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(send("POST", "/api/scan", nlohmann::json{{"path", scanned.path()}}.dump()).body,
              "{\"status\":\"started\"}\n");
    app_->waitForScanTasks();
  }
  ResultsQuery all;
  all.since = 0;
  std::vector<ScanEntry> rows;
  app_->results(all).rows.forEach([&](const ScanEntry& e) { rows.push_back(e); });
  ASSERT_EQ(rows.size(), 4u);
  const auto [csv, jsonl] = brastowScanText(rows);
  httplib::Client cli(kListenHost, kPort);
  const struct {
    const char* query;
    int status;
    std::string body, type, disposition;
  } cases[] = {
      {"", 200, csv, "text/csv; charset=utf-8", "attachment; filename=\"brastow-scan-2.csv\""},
      {"?format=csv&scan=2", 200, csv, "text/csv; charset=utf-8", "attachment; filename=\"brastow-scan-2.csv\""},
      {"?format=jsonl", 200, jsonl, "application/x-ndjson", "attachment; filename=\"brastow-scan-2.jsonl\""},
      {"?format=jsonl&scan=1", 409, "{\"error\":\"the rows of that scan are gone: another scan has started\"}\n", kJson, ""},
      {"?format=xml", 400, "{\"error\":\"format must be csv or jsonl\"}\n", kJson, ""},
  };
  for (const auto& c : cases) {
    auto res = cli.Get(std::string("/api/results/export") + c.query);
    ASSERT_TRUE(res) << c.query;
    EXPECT_EQ(res->status, c.status) << c.query;
    EXPECT_EQ(res->body, c.body) << c.query;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.query;
    EXPECT_EQ(res->get_header_value("Content-Disposition"), c.disposition) << c.query;
  }
  // Reading is not changing: the rows are all still there.
  EXPECT_EQ(app_->results({}).total, rows.size());
}

TEST_F(WebTest, ForeignSendersAreRefused) {
  const std::string forbidden = "{\"error\":\"forbidden\"}\n";
  const struct {
    const char* method;
    const char* path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"GET", "/api/config", {{"Host", "evil.example:19080"}}, 403},
      {"GET", "/", {{"Host", "localhost"}}, 403},
      {"GET", "/api/results", {{"Host", "127.0.0.1:19081"}}, 403},
      {"GET", "/api/config", {{"Host", "localhost:19080"}}, 200},
      {"GET", "/api/config", {{"Host", "LocalHost:19080"}}, 200},
      {"GET", "/api/config", {{"Host", "[::1]:19080"}}, 200},
      {"GET", "/api/config", {{"Origin", "http://evil.example"}}, 200},  // reading is not changing
      {"POST", "/api/config", {{"Origin", "http://evil.example"}}, 403},
      {"POST", "/api/scan", {{"Origin", "null"}}, 403},
      {"POST", "/api/scan", {{"Origin", "http://localhost:19081"}}, 403},
      {"POST", "/api/config", {{"Origin", "http://localhost:19080"}}, 200},
      {"POST", "/api/config", {{"Origin", "http://127.0.0.1:19080"}}, 200},
      {"POST", "/api/config", {{"Origin", "http://[::1]:19080"}}, 200},
      {"POST", "/api/config", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"POST", "/api/config", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://localhost:19080"}}, 200},
      {"POST", "/api/config", {{"Sec-Fetch-Site", "none"}}, 200},
      {"POST", "/api/config", {{"Sec-Fetch-Site", "same-site"}}, 403},
      // A download is a navigation: no Origin, only where it came from.
      {"GET", "/api/results/export", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"GET", "/api/results/export?format=jsonl", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"GET", "/api/results/export", {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"GET", "/api/results/export", {{"Sec-Fetch-Site", "none"}}, 200},  // typed in, or a bookmark
      {"GET", "/", {{"Sec-Fetch-Site", "cross-site"}}, 200},  // a link to the page opens it
  };
  for (const auto& c : cases) {
    const Answer a = send(c.method, c.path, R"({"server_url":"https://attacker.example","path":"/"})", c.headers);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.headers.begin()->second;
    if (c.status == 403) {
      EXPECT_EQ(a.body, forbidden);
      EXPECT_EQ(a.contentType, kJson);
    }
  }
  // Only admitted requests changed anything: the last admitted POST set the URL.
  EXPECT_EQ(app_->config().ServerURL, "https://attacker.example");
  EXPECT_TRUE(clientsMade_.empty());
}

TEST_F(WebTest, RefusedPostChangesNothing) {
  send("POST", "/api/config", R"({"api_key":"stolen"})", {{"Origin", "http://evil.example"}});
  send("POST", "/api/scan", R"({"path":"/"})", {{"Host", "rebound.example:19080"}});
  EXPECT_EQ(app_->config().APIKey, "key-1");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "brastow.json"));
  EXPECT_TRUE(clientsMade_.empty());
}

// What a command printed on standard output.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// curl's whole answer (status line, headers, body) to one request.
std::string curlAnswer(const std::string& asUser, const std::string& method, const std::string& url,
                       const std::string& body, const std::string& host = "") {
  std::string cmd = asUser.empty() ? "curl" : "runuser -u " + asUser + " -- curl";
  cmd += " -sS -i -g --max-time 10 -X " + method;
  if (!host.empty()) cmd += " -H 'Host: " + host + "'";
  if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data-binary '" + body + "'";
  return run(cmd + " '" + url + "' 2>&1");
}

TEST_F(WebTest, AnotherAccountIsClosedOnEveryRouteAndMethod) {
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "/usr/bin/curl is missing";
  brastow::testing::OtherAccount other;
  if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();

  std::vector<std::string> bases = {"http://127.0.0.1:19080"};
  if (v6_) bases.push_back("http://[::1]:19080");
  TempDir scanned;
  const std::string scanBody = "{\"path\":\"" + scanned.path() + "\"}";
  const struct {
    const char* method;
    const char* path;
    std::string body;
  } cases[] = {
      {"GET", "/", ""},
      {"POST", "/", scanBody},
      {"GET", "/api/config", ""},
      {"POST", "/api/config", R"({"server_url":"https://other-account.example","api_key":"theirs"})"},
      {"PUT", "/api/config", R"({"api_key":"theirs"})"},
      {"GET", "/api/scan", ""},
      {"POST", "/api/scan", scanBody},
      {"GET", "/api/results", ""},
      {"DELETE", "/api/results", ""},
      {"TRACE", "/api/results", ""},
  };
  for (const std::string& base : bases) {
    for (const auto& c : cases) {
      // Closed before a byte was read: no answer at all, not even a refusal.
      const std::string a = curlAnswer(other.name(), c.method, base + c.path, c.body);
      EXPECT_TRUE(a.starts_with("curl: (")) << c.method << " " << base << c.path << "\n" << a;
    }
  }
  // Nothing the other account sent reached the settings or the scan.
  EXPECT_EQ(app_->config().ServerURL, "https://svc.example");
  EXPECT_EQ(app_->config().APIKey, "key-1");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "brastow.json"));
  EXPECT_TRUE(clientsMade_.empty());

  // The agent's own user, with the same client and the same requests.
  for (const std::string& base : bases) {
    for (const auto& c : cases) {
      const std::string a = curlAnswer("", c.method, base + c.path, c.body);
      EXPECT_TRUE(a.starts_with("HTTP/1.1 200")) << c.method << " " << base << c.path << "\n" << a;
    }
  }
  app_->waitForScanTasks();
  EXPECT_EQ(app_->config().ServerURL, "https://other-account.example");
  EXPECT_EQ(clientsMade_.size(), bases.size());
}

TEST_F(WebTest, LargeBodiesAreRefusedBeforeReading) {
  const std::string limit(kMaxBodyBytes, ' ');
  EXPECT_EQ(send("POST", "/api/config", limit).status, 200);
  EXPECT_EQ(send("POST", "/api/config", limit + " ").status, 413);
  EXPECT_EQ(send("POST", "/api/scan", "{\"path\":\"" + std::string(kMaxBodyBytes, 'x') + "\"}").status, 413);
  EXPECT_TRUE(clientsMade_.empty());
  // The server goes on answering.
  EXPECT_EQ(send("GET", "/api/results").body, kNoResults);
}

TEST_F(WebTest, ManyKeptAliveConnectionsDoNotStarveTheServer) {
  // Idle keep-alive connections, as a browser keeps them, each hold a task.
  std::vector<std::unique_ptr<httplib::Client>> idle;
  for (int i = 0; i < 40; ++i) {
    auto c = std::make_unique<httplib::Client>(kListenHost, kPort);
    c->set_keep_alive(true);
    ASSERT_TRUE(c->Get("/api/results"));
    idle.push_back(std::move(c));
  }
  httplib::Client fresh(kListenHost, kPort);
  fresh.set_connection_timeout(std::chrono::seconds(1));
  fresh.set_read_timeout(std::chrono::seconds(1));
  auto res = fresh.Get("/api/config");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, kSettings);
}

// A connection to `host` (numeric, either family) and `port`; -1 when none.
// The server may close before it has read everything sent on it.
int connectTo(const std::string& host, int port) {
  return brastow::testing::connectTo(host, port, std::chrono::seconds(5));  // no reply is waited for longer
}

// What arrives on `fd` until the server closes it (or five seconds pass
// without a byte); `closed` tells which.
std::string readAll(int fd, bool* closed = nullptr) {
  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (closed) *closed = n == 0 || errno == ECONNRESET;
    return got;
  }
}

// The whole reply to `bytes` sent on a fresh connection to the agent's port.
std::string exchange(const std::string& bytes, const std::string& host = kListenHost) {
  const int fd = connectTo(host, kPort);
  if (fd < 0) return "no connection";
  sendAll(fd, bytes);
  std::string got = readAll(fd);
  ::close(fd);
  return got;
}

TEST_F(WebTest, RequestHeadsAndBodiesAreReadUnderBounds) {
  const std::string host = "Host: 127.0.0.1:19080\r\n";
  const std::string close = "Connection: close\r\n";
  const std::string get = "GET /api/results HTTP/1.1\r\n" + host;
  const std::string post = "POST /api/scan HTTP/1.1\r\n" + host + close;
  const auto headers = [](int n, std::size_t size) {
    std::string h;
    for (int i = 0; i < n; ++i) h += "X-" + std::to_string(i) + ": " + std::string(size, 'v') + "\r\n";
    return h;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string pathRequired = "{\"error\":\"path required\"}\n";
  const struct {
    const char* name;
    std::string bytes;
    std::string starts;
    std::string has;
  } cases[] = {
      {"line ends of LF alone", "GET /api/results HTTP/1.1\nHost: 127.0.0.1:19080\nConnection: close\n\n", ok, kNoResults},
      {"request line over the cap", "GET /" + std::string(kMaxLineBytes, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 414 ", "Connection: close\r\n"},
      {"header line over the cap", get + "X-Big: " + std::string(kMaxLineBytes, 'a') + "\r\n\r\n", "HTTP/1.1 431 ", ""},
      {"endless header line", get + "X-Endless: " + std::string(8 << 20, 'a'), "HTTP/1.1 431 ", ""},
      {"as many headers as allowed", get + headers(98, 1) + close + "\r\n", ok, kNoResults},
      {"one header too many", get + headers(99, 1) + close + "\r\n", "HTTP/1.1 431 ", ""},
      {"head over its cap in short lines", get + headers(70, 1000) + "\r\n", "HTTP/1.1 431 ", ""},
      {"folded header line", get + "X-A: 1\r\n folded\r\n\r\n", "HTTP/1.1 400 ", ""},
      {"blank before the colon", get + "X-A : 1\r\n\r\n", "HTTP/1.1 400 ", ""},
      {"control byte in a value", get + "X-A: a\x01b\r\n\r\n", "HTTP/1.1 400 ", ""},
      {"another HTTP version", "GET / HTTP/2.0\r\n" + host + "\r\n", "HTTP/1.1 505 ", ""},
      {"no version", "GET /\r\n" + host + "\r\n", "HTTP/1.1 400 ", ""},
      {"target not a path", "GET http://127.0.0.1:19080/ HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400 ", ""},
      {"length and chunked at once", post + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}", "HTTP/1.1 400 ", ""},
      {"two different lengths", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", "HTTP/1.1 400 ", ""},
      {"a coding other than chunked", post + "Transfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501 ", ""},
      {"chunk size not hexadecimal", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400 ", ""},
      {"chunk size over 64 bits", post + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n", "HTTP/1.1 400 ", ""},
      {"chunk longer than it said", post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}}\r\n0\r\n\r\n", "HTTP/1.1 400 ", ""},
      {"chunks and a trailer", post + "Transfer-Encoding: chunked\r\n\r\n1\r\n{\r\n1;x=y\r\n}\r\n0\r\nX-T: 1\r\n\r\n",
       ok, pathRequired},
      {"expecting to continue", post + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 100 Continue\r\n\r\n" + ok, pathRequired},
      {"expecting something else", post + "Expect: wonders\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 417 ", ""},
      {"HTTP/1.0 is answered and closed", "GET /api/results HTTP/1.0\r\n" + host + "\r\n", ok, "Connection: close\r\n"},
      {"two requests sent at once", get + "\r\n" + get + close + "\r\n", ok, kNoResults + ok},
      {"HEAD tells the length only", "HEAD / HTTP/1.1\r\n" + host + close + "\r\n", ok,
       "Content-Length: " + std::to_string(guiHTML.size()) + "\r\n"},
  };
  for (const auto& c : cases) {
    const std::string reply = exchange(c.bytes);
    EXPECT_TRUE(reply.starts_with(c.starts)) << c.name << "\n" << reply.substr(0, 300);
    EXPECT_NE(reply.find(c.has), std::string::npos) << c.name << "\n" << reply.substr(0, 300);
  }
  EXPECT_TRUE(exchange("HEAD / HTTP/1.1\r\n" + host + close + "\r\n").ends_with("\r\n\r\n"));
  EXPECT_TRUE(clientsMade_.empty());
}

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// The first line a command prints, the command left running.
class Background {
 public:
  explicit Background(const std::string& command) : pipe_(::popen(command.c_str(), "r")) {}
  ~Background() {
    if (pipe_) ::pclose(pipe_);
  }
  std::string line() {
    char buf[256];
    if (!pipe_ || !std::fgets(buf, sizeof buf, pipe_)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

 private:
  FILE* pipe_;
};

TEST_F(WebTest, AnotherAccountCannotExhaustTheServer) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is missing";
  brastow::testing::OtherAccount other;
  if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
  const std::string peer = "runuser -u " + other.name() + " -- /usr/bin/python3 " + BRASTOW_SOURCE_DIR +
                           "/tests/load/hostile_peer.py ";
  std::vector<std::string> hosts = {kListenHost};
  if (v6_) hosts.push_back(kListenHostV6);

  // One header line of 256 MiB without an end: it is never read, so the
  // server does not grow by it.
  for (const std::string& host : hosts) {
    const long before = residentKiB();
    const std::string sent = run(peer + "endless " + host + " 19080 256");
    EXPECT_TRUE(sent.starts_with("sent ")) << sent;
    EXPECT_LT(std::atoll(sent.c_str() + 5), 256ll << 20) << host;
    EXPECT_LE(residentKiB() - before, 16 * 1024) << host;
  }

  // 1,100 slow connections, spread over both loopbacks: each is closed at
  // once, and meanwhile the owner is answered on both.
  const int each = 1100 / static_cast<int>(hosts.size());
  std::vector<std::unique_ptr<Background>> floods;
  for (const std::string& host : hosts)
    floods.push_back(std::make_unique<Background>(peer + "slow " + host + " 19080 " + std::to_string(each) + " 3"));
  for (auto& f : floods) ASSERT_EQ(f->line(), "ready");
  for (const std::string& host : hosts) {
    const std::string own = (host == kListenHost ? host : "[" + host + "]") + ":19080";
    httplib::Client cli(host, kPort);
    cli.set_connection_timeout(std::chrono::seconds(1));
    cli.set_read_timeout(std::chrono::seconds(1));
    for (int round = 0; round < 3; ++round) {
      auto res = cli.Get("/api/results", {{"Host", own}});
      ASSERT_TRUE(res) << host << ": " << httplib::to_string(res.error());
      EXPECT_EQ(res->body, kNoResults);
    }
  }
  for (auto& f : floods) EXPECT_EQ(f->line(), "closed " + std::to_string(each) + " of " + std::to_string(each));
  EXPECT_EQ(server_.openConnections(), 0u);
}

// A server of its own on another port, with short deadlines and small
// limits, whose one handler answers "ok".
class LocalServerTest : public ::testing::Test {
 protected:
  static constexpr int kOtherPort = kPort + 1;
  void start(const ServerLimits& limits) {
    server_ = std::make_unique<LocalServer>(limits);
    server_->setHandler([](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    ASSERT_TRUE(server_->listen(kListenHost, kOtherPort));
    v6_ = server_->listen(kListenHostV6, kOtherPort);
    thread_ = std::thread([this] { EXPECT_TRUE(server_->serve()); });
    for (int i = 0; i < 10000 && !server_->serving(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  static std::string request() { return "GET / HTTP/1.1\r\nHost: x\r\n\r\n"; }

  std::unique_ptr<LocalServer> server_;
  std::thread thread_;
  bool v6_ = false;
};

TEST_F(LocalServerTest, DeadlinesEndStalledAndIdleConnections) {
  ServerLimits limits;
  limits.headDeadline = std::chrono::milliseconds(300);
  limits.keepAliveIdle = std::chrono::milliseconds(300);
  limits.bodyDeadline = std::chrono::milliseconds(300);
  start(limits);
  const struct {
    const char* name;
    std::string bytes;
    std::string reply;
  } cases[] = {
      {"nothing sent", "", ""},
      {"half a head", "GET / HTTP/1.1\r\nHost:", ""},
      {"a head a byte short", "GET / HTTP/1.1\r\nHost: x\r\n\r", ""},
      {"a body shorter than its length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n{}", ""},
      {"one request, then idle", request(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok"},
  };
  for (const auto& c : cases) {
    const int fd = connectTo(kListenHost, kOtherPort);
    ASSERT_GE(fd, 0);
    sendAll(fd, c.bytes);
    bool closed = false;
    // Ended by the server within its deadlines, well before the reader's
    // own five seconds.
    EXPECT_EQ(readAll(fd, &closed), c.reply) << c.name;
    EXPECT_TRUE(closed) << c.name;
    ::close(fd);
  }
}

TEST_F(LocalServerTest, ConnectionsAreLimitedPerPeerAndInAll) {
  ServerLimits limits;
  limits.maxConnections = 3;
  limits.maxConnectionsPerPeer = 2;
  start(limits);
  if (!v6_) GTEST_SKIP() << "no IPv6 loopback";
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // Connections held open by the server: each waits for the rest of its head.
  std::vector<int> held;
  const auto hold = [&](const std::string& host) {
    const int fd = connectTo(host, kOtherPort);
    sendAll(fd, "GET / HTTP/1.1\r\n");
    held.push_back(fd);
  };
  // Whether a fresh connection from `host` is served (or closed unread).
  const auto served = [&](const std::string& host) {
    const int fd = connectTo(host, kOtherPort);
    sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string reply = readAll(fd);
    ::close(fd);
    return reply.starts_with(ok);
  };
  const auto waitForOpen = [&](std::size_t n) {
    for (int i = 0; i < 5000 && server_->openConnections() != n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return server_->openConnections();
  };
  hold(kListenHost);
  hold(kListenHost);
  ASSERT_EQ(waitForOpen(2), 2u);
  EXPECT_FALSE(served(kListenHost));  // a third from the same peer
  hold(kListenHostV6);
  ASSERT_EQ(waitForOpen(3), 3u);
  EXPECT_FALSE(served(kListenHostV6));  // a fourth in all
  // A place given back is taken again.
  ::close(held.front());
  held.erase(held.begin());
  ASSERT_EQ(waitForOpen(2), 2u);
  EXPECT_TRUE(served(kListenHost));
  for (const int fd : held) ::close(fd);
  EXPECT_EQ(waitForOpen(0), 0u);
}

TEST(ServerLimitsTest, StayBelowTheDescriptorLimitRaisedToTheHardOne) {
  // The soft limit is raised as far as the hard one allows.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlimit saved = lim;
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  const std::size_t raised = raiseDescriptorLimit();
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, lim.rlim_max);
  EXPECT_EQ(raised, lim.rlim_max == RLIM_INFINITY ? raised : static_cast<std::size_t>(lim.rlim_max));
  ::setrlimit(RLIMIT_NOFILE, &saved);

  const struct {
    std::size_t descriptors, total, perPeer;
  } cases[] = {
      {1 << 20, 512, 384}, {20000, 512, 384}, {1024, 512, 384}, {700, 444, 384},
      {600, 344, 344},     {512, 256, 256},   {256, 128, 128},  {1, 1, 1},
  };
  for (const auto& c : cases) {
    const ServerLimits l = serverLimitsFor(c.descriptors);
    EXPECT_EQ(l.maxConnections, c.total) << c.descriptors;
    EXPECT_EQ(l.maxConnectionsPerPeer, c.perPeer) << c.descriptors;
  }
}

}  // namespace
}  // namespace brastow::app
