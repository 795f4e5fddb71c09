// Failures of the service that no retry cures end a scan: a refused key at
// once, a service that cannot be reached at the third failure in a row.
// Neither kind of request counts against the budget, and the files left are
// counted, with no row each. Nothing here leaves the machine: the name that
// does not resolve is in .invalid, the refused connection is to a closed
// loopback port, the failed handshake is with a plain TCP listener.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/test_util.hpp"
#include "scan/service_guard.hpp"

namespace brastow::app {
namespace {

using brastow::testing::TempDir;

// Answers every request with the same status and body.
struct FixedTransport final : client::HttpTransport {
  FixedTransport(int s, std::string b) : status(s), body(std::move(b)) {}
  support::Result<client::HttpResponse> Post(const client::HttpRequest&) override {
    ++sent;
    return client::HttpResponse{status, {}, body};
  }
  int status;
  std::string body;
  std::atomic<int> sent{0};
};

// A loopback listener that answers whatever arrives with plain text and
// hangs up: a TLS handshake with it fails.
class PlainListener {
 public:
  PlainListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || done_) {
          if (c >= 0) ::close(c);
          return;
        }
        static constexpr char kText[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        (void)!::write(c, kText, sizeof kText - 1);
        ::close(c);
      }
    });
  }
  ~PlainListener() {
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(ServiceFailure, EndsTheScanWithoutCountingAgainstTheBudget) {
  TempDir dir;
  const std::string bin = brastow::testing::readFile("/bin/true");
  constexpr std::uint64_t kFiles = 6;
  for (std::uint64_t i = 0; i < kFiles; ++i) dir.write("tree/f" + std::to_string(i), bin + std::to_string(i));
  PlainListener plain;
  const std::string tlsURL = "https://127.0.0.1:" + std::to_string(plain.port());
  const struct {
    const char* name;
    std::string url;
    int status;  // of a scripted answer; 0: the platform's transport
    std::string failure;  // how the scan's failure begins; "": it completes
    std::uint64_t rows;
    std::int64_t counted;  // by the budget, once the scan has ended
  } cases[] = {
      {"401", "https://scanner.test", 401, "the service refused the API key (401)", 1, 0},
      {"403", "https://scanner.test", 403, "the service refused the API key (403)", 1, 0},
      {"a name that does not resolve", "https://scanner.brastow-test.invalid", 0,
       "cannot reach the service at scanner.brastow-test.invalid: ", 3, 0},
      {"a refused connection", "http://127.0.0.1:1", 0, "cannot reach the service at 127.0.0.1:1: ", 3, 0},
      {"a failed TLS handshake", tlsURL, 0, "cannot reach the service at 127.0.0.1:" + std::to_string(plain.port()) + ": ",
       3, 0},
      // Any other failure may not last: every file is tried, and counted.
      {"503", "https://scanner.test", 503, "", kFiles, kFiles},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = std::make_shared<client::RequestBudget>();
    auto fixed = std::make_shared<FixedTransport>(c.status, "no");
    client::ClientSeams seams;
    if (c.status != 0) seams.transport = fixed;
    seams.budget = budget;
    seams.notice = [](std::string_view) {};
    auto apiClient = client::NewClientWithSeams(c.url, "key", std::move(seams));
    App app(Config{c.url, "key"}, dir / "brastow.json");
    ProgressQueue progress;
    app.scanDirectory(dir / "tree", *apiClient, progress);
    ResultsQuery all;
    all.since = 0;
    const ResultsView v = app.results(all);
    ASSERT_TRUE(v.progress);
    EXPECT_EQ(v.total, c.rows);
    v.rows.forEach([&](const ScanEntry& e) { EXPECT_EQ(e.Status, "error") << e.Detail; });
    if (c.failure.empty()) {
      EXPECT_EQ(v.progress->state, "complete");
    } else {
      EXPECT_EQ(v.progress->state, "failed");
      EXPECT_TRUE(v.progress->error.starts_with(c.failure)) << v.progress->error;
      // The system's reason follows the host.
      if (c.status == 0) {
        EXPECT_GT(v.progress->error.size(), c.failure.size()) << v.progress->error;
      }
    }
    EXPECT_EQ(v.progress->notExamined, kFiles - c.rows);
    EXPECT_EQ(v.progress->examined, c.rows);
    EXPECT_EQ(budget->counted(), c.counted);
    if (c.status != 0) {
      EXPECT_EQ(fixed->sent.load(), static_cast<int>(c.rows));
    }
  }
}

// A success between two failures to connect starts the count again.
TEST(ServiceFailure, OnlyFailuresInARowEndTheScan) {
  struct Flaky final : client::Client {
    int calls = 0;
    bool down = false;
    support::Result<client::ScanResponse> Scan(const client::ScanRequest&) override {
      if (!down && ++calls % 3 == 0) return client::ScanResponse{};
      if (down) ++calls;
      return support::Error("send request", support::Error("Failed to connect", client::kNotConnected));
    }
  } flaky;
  scan::ServiceGuard guard(flaky, "http://127.0.0.1:1");
  for (int i = 0; i < 12; ++i) (void)guard.Scan(client::ScanRequest{});
  EXPECT_EQ(guard.failure(), "");
  EXPECT_EQ(flaky.calls, 12);
  flaky.down = true;
  for (int i = 0; i < 3; ++i) (void)guard.Scan(client::ScanRequest{});
  EXPECT_EQ(guard.failure(), "cannot reach the service at 127.0.0.1:1: Failed to connect");
  // Nothing more is sent until the guard is reset.
  auto r = guard.Scan(client::ScanRequest{});
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(flaky.calls, 15);
}

}  // namespace
}  // namespace brastow::app
