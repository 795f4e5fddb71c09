#include "app/web.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_util.hpp"

namespace brastow::app {
namespace {

using brastow::testing::readFile;
using brastow::testing::ScriptedClient;
using brastow::testing::TempDir;

// The real server on its real port, with a scripted client behind the scan route.
class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<App>(Config{"https://svc.example", "key-1"}, dir_ / "brastow.json",
                                 [this](std::string url, std::string key) -> std::unique_ptr<client::Client> {
                                   std::lock_guard<std::mutex> lock(mu_);
                                   clientsMade_.push_back({url, key});
                                   return std::make_unique<ScriptedClient>();
                                 });
    setUpServer(server_, *app_);
    auto bound = bindServer(server_, kPort);
    ASSERT_TRUE(bound) << bound.error().text();
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    setUpServer(serverV6_, *app_);
    auto boundV6 = bindServerV6(serverV6_, kPort);
    ASSERT_TRUE(boundV6) << boundV6.error().text();
    if (*boundV6) threadV6_ = std::thread([this] { serverV6_.listen_after_bind(); });
    // stop() only ends a server whose accept loop has begun: one called
    // earlier is lost, and TearDown's join would then wait forever.
    waitUntilRunning(server_);
    if (threadV6_.joinable()) waitUntilRunning(serverV6_);
  }
  static void waitUntilRunning(const httplib::Server& server) {
    for (int i = 0; i < 10000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(server.is_running());
  }
  void TearDown() override {
    server_.stop();
    serverV6_.stop();
    if (thread_.joinable()) thread_.join();
    if (threadV6_.joinable()) threadV6_.join();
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

  TempDir dir_;
  std::unique_ptr<App> app_;
  httplib::Server server_, serverV6_;
  std::thread thread_, threadV6_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> clientsMade_;
};

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kJson = "application/json";
const std::string kSettings = "{\"server_url\":\"https://svc.example\",\"api_key\":\"key-1\"}\n";
const std::string kNoResults = "{\"entries\":null,\"scanning\":false,\"total\":0}\n";

TEST_F(WebTest, RoutesByExactPathAndMethod) {
  const std::string page(guiHTML);
  // Served from memory, exactly the bytes of the page's source.
  EXPECT_EQ(page, readFile(std::string(BRASTOW_SOURCE_DIR) + "/src/app/page.html"));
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
  const struct {
    const char* body;
    std::string answer;
  } cases[] = {
      {R"({"api_key":"k2"})", "{\"server_url\":\"https://svc.example\",\"api_key\":\"k2\"}\n"},
      {"not json at all", "{\"server_url\":\"https://svc.example\",\"api_key\":\"k2\"}\n"},
      {R"({"SERVER_URL":"http://127.0.0.1:1/<x>","api_key":null})",
       "{\"server_url\":\"http://127.0.0.1:1/\\u003cx\\u003e\",\"api_key\":\"k2\"}\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / "brastow.json");
    const Answer a = send("POST", "/api/config", c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, kJson);
    EXPECT_EQ(a.body, c.answer) << c.body;
    // The file is rewritten with both settings whatever the body held.
    EXPECT_EQ(readFile(dir_ / "brastow.json"), configFileText(app_->config())) << c.body;
    EXPECT_EQ(send("GET", "/api/config").body, c.answer);
  }
}

TEST_F(WebTest, ScanStartsWithCurrentSettingsAndUntrimmedPath) {
  ASSERT_EQ(send("POST", "/api/config", R"({"api_key":"k-scan"})").status, 200);
  const Answer a = send("POST", "/api/scan", R"({"path":"   "})");
  EXPECT_EQ(a.body, "{\"status\":\"started\"}\n");
  EXPECT_EQ(waitForScan(), kNoResults);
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

// The results from a given row on: the same object, the scan number after it.
TEST_F(WebTest, ResultsFromARow) {
  EXPECT_EQ(send("GET", "/api/results?since=0").body, "{\"entries\":null,\"scanning\":false,\"total\":0,\"scan\":0}\n");
  {
    std::lock_guard<std::mutex> lock(app_->mu);
    for (const char* name : {"a", "b", "c"}) app_->entries.push_back({std::string("d/") + name, name, "skipped", 0, ""});
    app_->scanning = true;
    app_->scanNumber = 7;
  }
  const auto row = [](const char* name) {
    return std::string("{\"Path\":\"d/") + name + "\",\"FileName\":\"" + name +
           "\",\"Status\":\"skipped\",\"Score\":0,\"Detail\":\"\"}";
  };
  const std::string all = row("a") + "," + row("b") + "," + row("c");
  const std::string whole = "{\"entries\":[" + all + "],\"scanning\":true,\"total\":3}\n";
  const auto since = [](const std::string& rows) {
    return "{\"entries\":[" + rows + "],\"scanning\":true,\"total\":3,\"scan\":7}\n";
  };
  const struct {
    const char* query;
    std::string answer;
  } cases[] = {
      {"", whole},
      {"?scan=7", whole},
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
      {"?since=2&scan=7", since(row("c"))},
      {"?since=2&scan=6", since(all)},
      {"?since=2&scan=8", since(all)},
      {"?since=2&scan=", since(all)},
      {"?since=2&scan=x", since(all)},
      {"?scan=6&since=3", since(all)},
  };
  for (const auto& c : cases) {
    const Answer a = send("GET", std::string("/api/results") + c.query);
    EXPECT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.contentType, kJson) << c.query;
    EXPECT_EQ(a.body, c.answer) << c.query;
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
      {
        std::lock_guard<std::mutex> lock(app_->mu);
        app_->entries.clear();
        ++app_->scanNumber;
        app_->scanning = true;
      }
      for (int i = 0; i < kRows; ++i) {
        // Now and then a pause, so that the reader's requests fall amid the rows.
        if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> lock(app_->mu);
        app_->entries.push_back({dir, std::to_string(i), "benign", 0.5, ""});
      }
    }
    std::lock_guard<std::mutex> lock(app_->mu);
    app_->scanning = false;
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

// A system account made for one test and removed after it.
class OtherUser {
 public:
  OtherUser() : name_("brastow-t" + std::to_string(::getpid())) {
    made_ = std::system(("useradd --system --no-create-home --shell /usr/sbin/nologin " + name_ +
                         " >/dev/null 2>&1").c_str()) == 0;
  }
  ~OtherUser() {
    if (made_) (void)std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
  }
  bool made() const { return made_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool made_ = false;
};

// curl's whole answer (status line, headers, body) to one request.
std::string curlAnswer(const std::string& asUser, const std::string& method, const std::string& url,
                       const std::string& body, const std::string& host = "") {
  std::string cmd = asUser.empty() ? "curl" : "runuser -u " + asUser + " -- curl";
  cmd += " -sS -i -g --max-time 10 -X " + method;
  if (!host.empty()) cmd += " -H 'Host: " + host + "'";
  if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data-binary '" + body + "'";
  return run(cmd + " '" + url + "' 2>&1");
}

TEST_F(WebTest, AnotherAccountIsRefusedOnEveryRouteAndMethod) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a second account";
  for (const char* tool : {"/usr/sbin/useradd", "/usr/sbin/runuser", "/usr/bin/curl"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
  OtherUser other;
  if (!other.made()) GTEST_SKIP() << "useradd failed";

  std::vector<std::string> bases = {"http://127.0.0.1:19080"};
  if (threadV6_.joinable()) bases.push_back("http://[::1]:19080");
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
    // The answer a foreign host name gets, so the refusal tells nothing more.
    const std::string refusal = curlAnswer("", "GET", base + "/api/config", "", "evil.example:19080");
    ASSERT_TRUE(refusal.starts_with("HTTP/1.1 403")) << refusal;
    ASSERT_TRUE(refusal.ends_with("\r\n\r\n{\"error\":\"forbidden\"}\n")) << refusal;
    for (const auto& c : cases) {
      EXPECT_EQ(curlAnswer(other.name(), c.method, base + c.path, c.body), refusal)
          << c.method << " " << base << c.path;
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

}  // namespace
}  // namespace brastow::app
