// The agent under load and bad input: 200 connections at once that mix the
// four routes with clients that stall half-way through a request and with
// malformed HTTP. Meanwhile the page and the results must still be answered
// promptly, oversized bodies are refused with 413, and the agent survives.
// Every connection goes to 127.0.0.1 and every loop is bounded.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/test_util.hpp"
#include "harness/child_process.hpp"
#include "harness/loopback.hpp"

namespace {

using brastow::testing::ChildProcess;
using brastow::testing::sendAll;
using brastow::testing::Stream;
using brastow::testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr int kPort = 19080;
const std::string kHost = "Host: 127.0.0.1:19080\r\n";

// The agent, its output thrown away.
class Agent {
 public:
  explicit Agent(const std::string& cwd)
      : process_({std::string(BRASTOW_BIN_DIR) + "/brastow-agent"},
                 brastow::testing::agentOptions(cwd, Stream::Null, Stream::Inherit)) {}
  bool running() { return process_.waitExit(std::chrono::milliseconds(0)) == ChildProcess::kRunning; }

 private:
  ChildProcess process_;
};

// No reply is waited for longer than this.
int connectLocal() { return brastow::testing::connectTo("127.0.0.1", kPort, std::chrono::seconds(10)); }

// The status line's code of the first reply, 0 when the connection closed
// (or timed out) without one.
int replyStatus(int fd) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n") == std::string::npos && got.size() < 65536) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12) return 0;
  return std::atoi(got.c_str() + 9);
}

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\n" + kHost + "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One kind of connection. A stalled one sends its bytes and then holds the
// connection open without another byte; the others read their reply, and
// `want` is the status it must have (0: any, closing without one included).
struct Kind {
  const char* name;
  std::string bytes;
  bool stalls;
  int want;
  int count;
};

std::vector<Kind> kinds(const std::string& scanDir) {
  const std::string huge(100000, 'a');
  return {
      {"page", "GET / HTTP/1.1\r\n" + kHost + "\r\n", false, 200, 20},
      {"results", "GET /api/results HTTP/1.1\r\n" + kHost + "\r\n", false, 200, 20},
      {"config", "GET /api/config HTTP/1.1\r\n" + kHost + "\r\n", false, 200, 15},
      {"config post", post("/api/config", R"({"server_url":"http://127.0.0.1:1"})"), false, 200, 10},
      {"scan", post("/api/scan", "{\"path\":\"" + scanDir + "\"}"), false, 200, 10},
      {"half a request line", "GET /api/resu", true, 0, 25},
      {"headers never ended", "GET / HTTP/1.1\r\n" + kHost + "Accept: */*\r\n", true, 0, 25},
      {"body shorter than its length",
       "POST /api/config HTTP/1.1\r\n" + kHost + "Content-Length: 100\r\n\r\n{\"server", true, 0, 25},
      {"garbage request line", std::string("\x16\x03\x01\x02\x00 \xff\xfe garbage\r\n\r\n", 21), false, 400, 10},
      {"no request line at all", "\r\n\r\n\r\n", false, 0, 5},
      {"huge header", "GET / HTTP/1.1\r\n" + kHost + "X-Big: " + huge + "\r\n\r\n", false, 0, 10},
      {"huge request line", "GET /" + huge + " HTTP/1.1\r\n" + kHost + "\r\n", false, 0, 5},
      {"negative Content-Length", "POST /api/scan HTTP/1.1\r\n" + kHost + "Content-Length: -1\r\n\r\n{}", false, 0, 5},
      {"Content-Length not a number", "POST /api/scan HTTP/1.1\r\n" + kHost + "Content-Length: abc\r\n\r\n{}", false, 0, 5},
      {"Content-Length beyond 64 bits",
       "POST /api/scan HTTP/1.1\r\n" + kHost + "Content-Length: 99999999999999999999999\r\n\r\n{}", false, 0, 5},
      {"Content-Length over the bound, no body",
       "POST /api/config HTTP/1.1\r\n" + kHost + "Content-Length: 4294967296\r\n\r\n", false, 413, 5},
  };
}

// Whether `path` is answered 200 within a second on a fresh connection.
bool answersWithinASecond(const std::string& path, std::string& why) {
  httplib::Client cli("127.0.0.1", kPort);
  cli.set_connection_timeout(std::chrono::seconds(1));
  cli.set_read_timeout(std::chrono::seconds(1));
  const auto start = Clock::now();
  auto res = cli.Get(path.c_str());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (!res || res->status != 200 || ms > 1000) {
    why = path + ": " + (res ? std::to_string(res->status) : httplib::to_string(res.error())) + " after " +
          std::to_string(ms) + " ms";
    return false;
  }
  return true;
}

class AgentLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Scans go to a closed local port: nothing leaves this machine.
    cwd_.write("brastow.json", R"({"server_url":"http://127.0.0.1:1","api_key":"k"})");
    cwd_.write("tree/notes.txt", "plain text\n");
    agent_ = std::make_unique<Agent>(cwd_.path());
    std::string why;
    bool up = false;
    for (int i = 0; i < 100 && !(up = answersWithinASecond("/api/results", why)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(up) << why;
  }

  TempDir cwd_;
  std::unique_ptr<Agent> agent_;
};

TEST_F(AgentLoadTest, KeepsAnsweringUnderManyConnectionsAndMalformedRequests) {
  const std::vector<Kind> all = kinds(cwd_ / "tree");
  int total = 0;
  for (const Kind& k : all) total += k.count;
  ASSERT_EQ(total, 200);

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> sent{0};
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (const Kind& k : all) {
    for (int i = 0; i < k.count; ++i) {
      threads.emplace_back([&, &k = k] {
        const int fd = connectLocal();
        if (fd < 0) {
          std::lock_guard<std::mutex> lock(mu);
          failures.push_back(std::string(k.name) + ": connect failed");
          ++sent;
          return;
        }
        // A server that refuses early may close before everything is sent.
        (void)sendAll(fd, k.bytes);
        ++sent;
        if (k.stalls) {
          std::unique_lock<std::mutex> lock(mu);
          cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
        } else {
          const int status = replyStatus(fd);
          if (k.want != 0 && status != k.want) {
            std::lock_guard<std::mutex> lock(mu);
            failures.push_back(std::string(k.name) + ": status " + std::to_string(status));
          }
        }
        ::close(fd);
      });
    }
  }

  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (sent < total && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(sent.load(), total);

  // With every stalled client still connected, the page and the results are
  // answered within a second each, again and again.
  for (int round = 0; round < 5; ++round) {
    for (const char* path : {"/", "/api/results"}) {
      std::string why;
      EXPECT_TRUE(answersWithinASecond(path, why)) << why;
    }
  }

  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  for (const std::string& f : failures) ADD_FAILURE() << f;

  EXPECT_TRUE(agent_->running());
  std::string why;
  EXPECT_TRUE(answersWithinASecond("/", why)) << why;
}

TEST_F(AgentLoadTest, BodiesOfTheTwoPostRoutesAreBoundedAtOneMebibyte) {
  constexpr std::size_t kMiB = 1 << 20;
  // A JSON text of exactly `size` bytes: the member is padded with blanks.
  auto body = [](const std::string& json, std::size_t size) { return json + std::string(size - json.size(), ' '); };
  const std::string config = R"({"server_url":"http://127.0.0.1:1"})";
  const std::string scan = R"({"path":""})";
  struct Row {
    const char* route;
    std::string body;
    int want;
  } rows[] = {
      {"/api/config", body(config, kMiB), 200},
      {"/api/config", body(config, kMiB + 1), 413},
      {"/api/config", body(config, 8 * kMiB), 413},
      {"/api/scan", body(scan, kMiB), 200},
      {"/api/scan", body(scan, kMiB + 1), 413},
  };
  for (const Row& r : rows) {
    httplib::Client cli("127.0.0.1", kPort);
    cli.set_read_timeout(std::chrono::seconds(10));
    auto res = cli.Post(r.route, r.body, "application/json");
    ASSERT_TRUE(res) << r.route << " " << r.body.size() << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, r.want) << r.route << " " << r.body.size();
  }

  // A chunked body is bounded the same way: refused once it passes the bound.
  const int fd = connectLocal();
  ASSERT_GE(fd, 0);
  std::string req = "POST /api/config HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(64 * 1024, ' ');
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  for (int i = 0; i < 2 * 16 + 1; ++i) req += size + chunk + "\r\n";
  req += "0\r\n\r\n";
  (void)sendAll(fd, req);
  EXPECT_EQ(replyStatus(fd), 413);
  ::close(fd);
  EXPECT_TRUE(agent_->running());
}

}  // namespace
