// The client over real sockets: libcurl against brastow-scan-service and a
// throwaway HTTPS server on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "client/scan_client.hpp"
#include "service_process.hpp"

namespace brastow::client {
namespace {

using testing::ServiceProcess;

// Builds a request whose feature vector defaults to 2381 entries, the length the service accepts
// (the "short vector" row below sends 2380 and is refused). `n` lets a test send a wrong length;
// every entry is zero except the first.
ScanRequest vectorRequest(std::size_t n = 2381) {
  ScanRequest r;
  r.SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  r.FileName = "sample.exe";
  r.FileSize = 1234;
  r.Features = std::vector<double>(n, 0.0);
  (*r.Features)[0] = 1;  // one byte value: entropy 0
  return r;
}

// Polls the service's log up to 100 times, 20 ms apart (about 2 s in all), because the log line
// may be written after the client already has its answer. Returns false if the text never appears.
bool logShows(ServiceProcess& svc, const std::string& text) {
  for (int i = 0; i < 100; ++i) {
    if (svc.log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(ServiceExchange, AnswersWithAllMembers) {
  // Tried with a set key and with an empty one, each against a service started with that same key,
  // so an empty key must still reach the service and match.
  for (std::string key : {"dev-key", ""}) {
    SCOPED_TRACE("key \"" + key + "\"");
    ServiceProcess svc({"--api-key", key});
    auto r = NewClient(svc.baseURL(), key)->Scan(vectorRequest());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->SHA256, vectorRequest().SHA256);
    EXPECT_EQ(r->Verdict, "benign");
    EXPECT_GT(r->Confidence, 0);
    EXPECT_EQ(r->Threshold, 0.5);
    EXPECT_NE(r->ModelVersion.find("not a detector"), std::string::npos);
    // The log line carries the first 12 characters of the SHA-256 and the file name, which shows
    // the service read the body the client sent.
    EXPECT_TRUE(logShows(svc, "POST /api/v1/scan 200 benign e3b0c44298fc sample.exe"));
  }
}

TEST(ServiceExchange, LoopbackIsReachedWithoutTheEnvironmentsProxy) {
  ServiceProcess svc({"--api-key", "k"});
  // The proxy points at an unused port, so any request routed through it would fail. Success shows
  // the loopback address is reached directly.
  std::string dead = "http://127.0.0.1:" + std::to_string(testing::unusedPort());
  setenv("http_proxy", dead.c_str(), 1);
  setenv("HTTPS_PROXY", dead.c_str(), 1);
  auto r = NewClient(svc.baseURL(), "k")->Scan(vectorRequest());
  // The variables are removed before the check, so a failed expectation cannot leave the proxy set
  // for later tests.
  unsetenv("http_proxy");
  unsetenv("HTTPS_PROXY");
  EXPECT_TRUE(r.has_value()) << r.error().text();
}

TEST(ServiceExchange, FailuresThroughTheService) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string suffix;     // appended to the base URL
    std::size_t features;
    std::string text;       // whole text, or its start when prefixOnly
    bool prefixOnly;
  } rows[] = {
      {"key", {"--api-key", "other"}, "", 2381, "server error 401: unknown API key", false},
      {"short vector", {}, "", 2380, "server error 400: \"features\" holds 2380 values, not 2381", false},
      {"201", {"--status", "201", "--body", "created"}, "", 2381, "server error 201: created", false},
      {"204", {"--status", "204", "--body", ""}, "", 2381, "server error 204: ", false},
      {"302", {"--status", "302", "--body", "moved", "--location", "/api/v1/scan"}, "", 2381,
       "server error 302: moved", false},
      {"trailing slash", {}, "/", 2381, "server error 404: ", true},
      {"truncated body", {"--truncate-body"}, "", 2381, "read response: ", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = row.args;
    // Every row except "key" gets "--api-key k" so that it matches the client's key. The "key" row
    // keeps "other", which gives the 401.
    if (std::string(row.name) != "key") args.insert(args.end(), {"--api-key", "k"});
    ServiceProcess svc(args);
    // The "/" suffix makes the URL "base//api/v1/scan", which the service answers with 404.
    auto r = NewClient(svc.baseURL() + row.suffix, "k")->Scan(vectorRequest(row.features));
    ASSERT_FALSE(r.has_value());
    if (row.prefixOnly) {
      EXPECT_TRUE(r.error().text().starts_with(row.text)) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), row.text);
    }
  }
  // The redirect was not followed and the doubled slash was sent as built.
  ServiceProcess svc({"--api-key", "k"});
  // A fresh service is started just to read its log: the doubled slash must arrive as built, not
  // tidied.
  ASSERT_FALSE(NewClient(svc.baseURL() + "/", "k")->Scan(vectorRequest()).has_value());
  EXPECT_TRUE(logShows(svc, "POST //api/v1/scan 404"));
}

// A self-signed certificate for 127.0.0.1, made fresh for the test run.
struct SelfSigned {
  std::filesystem::path dir;
  SelfSigned() {
    char tmpl[] = "/tmp/brastow-tls-XXXXXX";
    // mkdtemp replaces the X's in `tmpl` with a unique name and creates the directory. `dir` keeps
    // its own copy, so the stack buffer is not needed afterwards.
    dir = mkdtemp(tmpl);
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                      (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
  }
  // Removes the key and certificate together with the directory.
  ~SelfSigned() { std::filesystem::remove_all(dir); }
};

TEST(ServiceExchange, SendFailures) {
  SelfSigned tls;
  // The client is never told to trust this certificate, so the second row below expects a
  // certificate failure.
  httplib::SSLServer https((tls.dir / "cert.pem").c_str(), (tls.dir / "key.pem").c_str());
  ASSERT_TRUE(https.is_valid());
  https.Post("/api/v1/scan", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  // Binding to any port picks a free one. Serving runs on its own thread until stop() and join()
  // further down.
  int tlsPort = https.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { https.listen_after_bind(); });

  struct Row {
    std::string base;
    std::string start;
    std::string contains;
  } rows[] = {
      {"http://127.0.0.1:" + std::to_string(testing::unusedPort()), "send request: ", "onnect"},
      {"https://127.0.0.1:" + std::to_string(tlsPort), "send request: ", "certificate"},
      {"http://192.0.2.7:9", "create request: refusing to send the API key over plain http", "192.0.2.7"},
      {"https://bad host", "create request: parse \"https://bad host/api/v1/scan\": ", "host"},
      {"", "create request: parse \"/api/v1/scan\": ", "scheme"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.base);
    auto r = NewClient(row.base, "k")->Scan(vectorRequest());
    ASSERT_FALSE(r.has_value());
    const std::string& text = r.error().text();
    EXPECT_TRUE(text.starts_with(row.start)) << text;
    EXPECT_NE(text.find(row.contains), std::string::npos) << text;
    ASSERT_NE(r.error().cause(), nullptr);
    // The prefix is the step's name up to and including the first ": ". For example, "create
    // request: refusing…" gives "create request: ". The whole text must be that prefix followed by
    // the cause's text, unchanged.
    EXPECT_EQ(row.start.substr(0, row.start.find(':') + 2) + r.error().cause()->text(), text);
  }
  https.stop();
  serving.join();

  // A key with a line break would forge a header; it is refused before sending.
  ServiceProcess svc({"--api-key", "k"});
  // The CR LF in the key would start a new header line if it were sent, so the failure must come
  // at the send step.
  auto forged = NewClient(svc.baseURL(), "k\r\nX-Forged: 1")->Scan(vectorRequest());
  ASSERT_FALSE(forged.has_value());
  EXPECT_EQ(forged.error().text(), "send request: invalid value for header \"X-API-Key\"");
}

// Reads one request from a raw socket, so the test sees the exact bytes
// (the HTTP library would hide a header sent with an empty value).
TEST(ServiceExchange, SendsBothHeadersAndTheBodyAsWritten) {
  // The address is left at port 0 so that bind picks a free port. getsockname then reads back
  // which one was chosen.
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(ls, 1), 0);
  socklen_t len = sizeof a;
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  std::string seen;
  std::thread server([&] {
    int c = accept(ls, nullptr, nullptr);
    char buf[65536];
    std::size_t want = std::string::npos;
    // `want` stays npos until both the header end and a Content-Length inside the headers (cl <
    // head) have been seen. It then becomes header length + 4 + the declared length, so the loop
    // reads exactly the whole request. stoul stops at the "\r" that follows the number.
    while (seen.size() < want) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
      std::size_t head = seen.find("\r\n\r\n");
      std::size_t cl = seen.find("Content-Length: ");
      if (head != std::string::npos && cl != std::string::npos && cl < head)
        want = head + 4 + std::stoul(seen.substr(cl + 16));
    }
    // `sizeof answer - 1` leaves out the array's terminating NUL. "Connection: close" lets the
    // client finish reading when the socket closes.
    const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    (void)!write(c, answer, sizeof answer - 1);
    close(c);
  });
  ScanRequest req;
  req.SHA256 = "ab";
  req.Features = std::vector<double>{1e-7, -0.0};
  auto r = NewClient("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "")->Scan(req);
  // Joining first ensures `seen` is complete, and no longer written by the thread, before it is
  // checked.
  server.join();
  close(ls);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(seen.starts_with("POST /api/v1/scan HTTP/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << seen;
  // An empty key must still be sent as a header line with nothing after the colon.
  EXPECT_NE(seen.find("\r\nX-API-Key:\r\n"), std::string::npos) << seen;
  // The client must not ask for a 100-continue round trip before sending the body.
  EXPECT_EQ(seen.find("Expect:"), std::string::npos) << seen;
  EXPECT_TRUE(seen.ends_with("\r\n\r\n{\"sha256\":\"ab\",\"features\":[1e-7,-0]}")) << seen;
}

TEST(ServiceExchange, AnswerBodiesAreBoundedAtFourMebibytes) {
  // The answer of the moment: status, body and whether it is sent in chunks
  // (no length declared up front, so the bound must hold as data arrives).
  std::mutex mu;
  // `status`, `body` and `chunked` are changed by the test between rows while the server thread
  // reads them; `mu` guards every access.
  int status = 200;
  std::string body;
  bool chunked = false;
  httplib::Server server;
  server.Post("/api/v1/scan", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    res.status = status;
    if (!chunked) return res.set_content(body, "application/json");
    // The provider keeps its own copy of the body, because it runs after the handler returns and
    // `body` changes with each row.
    auto shared = std::make_shared<std::string>(body);
    res.set_chunked_content_provider("application/json", [shared](std::size_t offset, httplib::DataSink& sink) {
      // Sends 64 KiB at a time from `offset`. Once offset + n reaches the size, done() ends the
      // chunked stream.
      const std::size_t n = std::min<std::size_t>(64 * 1024, shared->size() - offset);
      if (n > 0) sink.write(shared->data() + offset, n);
      if (offset + n == shared->size()) sink.done();
      return true;
    });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  // 4 << 20 = 4194304, the size quoted in the excerpt's "(4194304 bytes)".
  constexpr std::size_t kBound = std::size_t{4} << 20;
  // A valid answer of exactly `size` bytes.
  auto answerOf = [](std::size_t size) {
    std::string a = R"({"verdict":"benign","pad":")";
    // Pads so that prefix + padding + the two closing bytes come to exactly `size`. This requires
    // `size` to be at least the prefix length plus 2.
    a.append(size - a.size() - 2, 'x');
    return a + "\"}";
  };
  const std::string tooLarge = "read response: answer larger than 4 MiB";
  const struct {
    int status;
    std::size_t size;
    bool ok;  // within the bound
  } rows[] = {
      {200, kBound, true},
      {200, kBound + 1, false},
      {500, kBound, true},
      {500, kBound + 1, false},
  };
  // Every row is run twice: once with a declared length and once in chunks, where the client only
  // learns the size as data arrives.
  for (const bool inChunks : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::to_string(row.status) + " of " + std::to_string(row.size) + (inChunks ? " in chunks" : ""));
      {
        std::lock_guard<std::mutex> lock(mu);
        status = row.status;
        body = answerOf(row.size);
        chunked = inChunks;
      }
      auto r = NewClient("http://127.0.0.1:" + std::to_string(port), "k")->Scan(vectorRequest());
      // Only a 200 within the bound parses to a verdict. A 500 fails even when it is read whole.
      if (row.status == 200 && row.ok) {
        ASSERT_TRUE(r.has_value()) << r.error().text().substr(0, 200);
        EXPECT_EQ(r->Verdict, "benign");
        continue;
      }
      ASSERT_FALSE(r.has_value());
      if (row.ok) {
        // Within the bound a refused answer is read, and only an excerpt of
        // its body is kept.
        EXPECT_EQ(r.error().text(), "server error 500: " + body.substr(0, 1024) + "\xE2\x80\xA6 (4194304 bytes)");
      } else {
        // Over the bound the status no longer matters: the answer is refused while it is still
        // being read.
        EXPECT_EQ(r.error().text(), tooLarge);
      }
    }
  }
  server.stop();
  serving.join();
}

// Answers one request on a raw socket with `answer`, written as it stands.
class RawAnswer {
 public:
  explicit RawAnswer(std::string answer) : answer_(std::move(answer)) {
    ls_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls_, 1) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = sizeof a;
    getsockname(ls_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Reads only until the end of the request headers and ignores any body, then writes `answer`
    // as given.
    server_ = std::thread([this] {
      int c = accept(ls_, nullptr, nullptr);
      if (c < 0) return;
      std::string seen;
      char buf[65536];
      while (seen.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
      }
      // The client may hang up part way; what is left is not written.
      for (std::size_t off = 0; off < answer_.size();) {
        // MSG_NOSIGNAL turns a write to a socket the client has closed into an error return
        // instead of a SIGPIPE.
        ssize_t n = send(c, answer_.data() + off, answer_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      close(c);
    });
  }
  ~RawAnswer() {
    // Shutting down the listening socket before the join lets a thread still waiting in accept get
    // an error and return at the `c < 0` check.
    shutdown(ls_, SHUT_RDWR);
    server_.join();
    close(ls_);
  }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string answer_;
  int ls_ = -1;
  int port_ = 0;
  std::thread server_;
};

TEST(ServiceExchange, AnswerHeadersAreBounded) {
  // `n` header lines of 100 bytes each.
  auto lines = [](std::size_t n) {
    std::string h;
    // Numbering from 100000 keeps every index six digits, so all lines have the same length and
    // every header name is distinct.
    for (std::size_t i = 0; i < n; ++i) h += "X-Pad-" + std::to_string(100000 + i) + ": " + std::string(85, 'p') + "\r\n";
    return h;
  };
  std::string interim;
  // Each interim block is 23 + 11 + 2 = 36 bytes. 2000 of them make 72000 bytes, so the bound must
  // count across blocks, not per block.
  for (int i = 0; i < 2000; ++i) interim += "HTTP/1.1 100 Continue\r\nX-Pad: pp\r\n\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n";
  const std::string tooLarge = "send request: answer headers larger than 64 KiB";
  const struct {
    const char* name;
    std::string answer;
    bool accepted;
  } rows[] = {
      {"60 KiB", ok + lines(600) + "\r\n{}", true},
      {"200 KiB in one block", ok + lines(2000) + "\r\n{}", false},
      {"one line of 90 KiB", ok + "X-Long: " + std::string(90 << 10, 'l') + "\r\n\r\n{}", false},
      {"endless interim blocks", interim + ok + "\r\n{}", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new raw server is made for each row; its destructor waits for its thread before the next
    // row starts.
    RawAnswer server(row.answer);
    auto r = NewClient(server.baseURL(), "k")->Scan(vectorRequest());
    if (row.accepted) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), tooLarge);
    }
  }
}

TEST(ServiceExchange, WaitsOutA429InRealTime) {
  // The service refuses its second request with 429 and Retry-After 1. The first call below
  // succeeds; the second is refused once, then succeeds on its repeat.
  ServiceProcess svc({"--api-key", "k", "--rate-limit-every", "2", "--retry-after", "1"});
  std::vector<std::string> notices;
  ClientSeams seams;
  seams.notice = [&](std::string_view s) { notices.emplace_back(s); };
  // Only the notice is set, so the client uses its own transport, clock and sleeper, and the wait
  // is real.
  auto client = NewClientWithSeams(svc.baseURL(), "k", seams);
  ASSERT_TRUE(client->Scan(vectorRequest()).has_value());
  auto started = std::chrono::steady_clock::now();
  auto r = client->Scan(vectorRequest());  // answered 429 first, then 200
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(notices, std::vector<std::string>{"  Server rate limit (429), retrying in 1s...\n"});
  // At least one second must pass, since the real sleeper waits out the service's Retry-After.
  EXPECT_GE(waited, std::chrono::seconds(1));
  EXPECT_TRUE(logShows(svc, "POST /api/v1/scan 429"));
}

}  // namespace
}  // namespace brastow::client
