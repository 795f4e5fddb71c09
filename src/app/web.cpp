#include "app/web.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "app/server_socket.hpp"
#include "support/ascii.hpp"
#include "support/json_reader.hpp"
#include "support/json_writer.hpp"

namespace brastow::app {

namespace {

constexpr const char* kJson = "application/json";

// Every JSON answer ends with exactly one line feed.
void answerJson(httplib::Response& res, std::string body) {
  body.push_back('\n');
  res.status = 200;
  res.set_content(std::move(body), kJson);
}

std::string oneMember(std::string_view name, std::string_view value) {
  support::JsonWriter w;
  w.beginObject().key(name).string(value).endObject();
  return w.text();
}

bool isOwnHost(std::string_view host) {
  for (std::string_view own : {"localhost:19080", "127.0.0.1:19080", "[::1]:19080"})
    if (support::equalsIgnoringAsciiCase(host, own)) return true;
  return false;
}

bool isOwnOrigin(std::string_view origin) {
  for (std::string_view own : {"http://localhost:19080", "http://127.0.0.1:19080", "http://[::1]:19080"})
    if (origin == own) return true;
  return false;
}

void pageRoute(httplib::Response& res) {
  res.status = 200;
  res.set_content(guiHTML.data(), guiHTML.size(), "text/html; charset=utf-8");
}

void configRoute(App& app, const httplib::Request& req, httplib::Response& res) {
  const Config c = req.method == "POST" ? app.updateConfig(req.body) : app.config();
  answerJson(res, configJson(c));
}

void scanRoute(App& app, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return answerJson(res, oneMember("error", "POST required"));
  std::string path = scanRequestPath(req.body);
  // The path is taken as it is, blanks included.
  if (path.empty()) return answerJson(res, oneMember("error", "path required"));
  app.startScan(std::move(path));
  answerJson(res, oneMember("status", "started"));
}

// A row index or scan number as the page writes it: decimal digits and
// nothing else. One too large for 64 bits lies past the end of any list.
std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  return v;
}

ResultsQuery resultsQuery(const httplib::Request& req) {
  ResultsQuery q;
  if (!req.has_param("since")) return q;
  const std::string since = req.get_param_value("since");
  // A negative index lies before the first row: the rows from the first.
  if (!since.empty() && since[0] == '-') {
    if (decimal(std::string_view(since).substr(1))) q.since = 0;
  } else {
    q.since = decimal(since);
  }
  if (q.since && req.has_param("scan")) {
    q.scanGiven = true;
    q.scan = decimal(req.get_param_value("scan"));
  }
  return q;
}

void resultsRoute(App& app, const httplib::Request& req, httplib::Response& res) {
  // The lock is held only to take the rows' blocks and the state; the answer
  // is written from them without it, so a large answer never holds up the
  // scan's next row. The count and the list come from one moment all the same.
  answerJson(res, resultsJson(app.results(resultsQuery(req))));
}

// One task per connection, as many at once as there are connections up to a
// generous bound; beyond it connections wait for a free task. A browser keeps
// six or more connections open, and a fixed small pool would let a few idle
// or slow connections starve the page.
class ConnectionTasks final : public httplib::TaskQueue {
 public:
  static constexpr int kMaxTasks = 1024;

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (running_ >= kMaxTasks) {
        pending_.push_back(std::move(fn));
        return;
      }
      ++running_;
      try {
        std::thread([this, task = fn]() mutable { run(std::move(task)); }).detach();
        return;
      } catch (const std::system_error&) {
        // No thread to be had: a running task takes the connection later,
        // or, when there is none, it is served right here.
        --running_;
        if (running_ > 0) {
          pending_.push_back(std::move(fn));
          return;
        }
      }
    }
    fn();
  }

  void shutdown() override {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  void run(std::function<void()> fn) {
    for (;;) {
      fn();
      std::lock_guard<std::mutex> lock(mu_);
      if (pending_.empty()) {
        --running_;
        idle_.notify_all();
        return;
      }
      fn = std::move(pending_.front());
      pending_.pop_front();
    }
  }

  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> pending_;
  int running_ = 0;
};

}  // namespace

std::string scanRequestPath(std::string_view body) {
  std::string path;
  if (auto members = support::parseTopLevelMembers(body)) (void)support::readString(*members, "path", path);
  return path;
}

bool admitted(const httplib::Request& req) {
  const std::size_t hosts = req.get_header_value_count("Host");
  if (hosts == 0) return false;
  for (std::size_t i = 0; i < hosts; ++i)
    if (!isOwnHost(req.get_header_value("Host", i))) return false;
  if (req.method == "POST") {
    for (std::size_t i = 0, n = req.get_header_value_count("Origin"); i < n; ++i)
      if (!isOwnOrigin(req.get_header_value("Origin", i))) return false;
    for (std::size_t i = 0, n = req.get_header_value_count("Sec-Fetch-Site"); i < n; ++i)
      if (req.get_header_value("Sec-Fetch-Site", i) == "cross-site") return false;
  }
  return true;
}

void route(App& app, const httplib::Request& req, httplib::Response& res) {
  if (req.path == "/api/config") return configRoute(app, req, res);
  if (req.path == "/api/scan") return scanRoute(app, req, res);
  if (req.path == "/api/results") return resultsRoute(app, req, res);
  pageRoute(res);
}

void setUpServer(httplib::Server& server, App& app) {
  server.set_socket_options(configureListenSocket);
  server.new_task_queue = [] { return new ConnectionTasks(); };
  server.set_payload_max_length(kMaxBodyBytes);
  // Small answers (each poll) leave at once instead of after a delayed ACK.
  server.set_tcp_nodelay(true);

  // Requests from another account of the machine, from a foreign page or
  // under a foreign host name are refused before routing, all with the same
  // answer; methods without a handler list of their own are answered here so
  // that every method reaches the routes. The owner of the peer is asked for
  // every request, so no request on any connection skips the check.
  server.set_pre_routing_handler([&app](const httplib::Request& req, httplib::Response& res) {
    // Answers leave uncompressed. The library would compress the page and the
    // JSON answers with Brotli at its slowest setting whenever the browser
    // accepts it, about ten seconds per megabyte here, so that one poll of a
    // long list took longer than the scan. It decides by the request's
    // Accept-Encoding when it writes the answer, and offers no setting for it;
    // the request is the server's own object, not a constant.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    if (!peerIsOwnUser(req.remote_addr, req.remote_port, req.local_addr, req.local_port) || !admitted(req)) {
      answerJson(res, oneMember("error", "forbidden"));
      res.status = 403;
      return httplib::Server::HandlerResponse::Handled;
    }
    static const std::string_view kRouted[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
    for (std::string_view m : kRouted)
      if (req.method == m) return httplib::Server::HandlerResponse::Unhandled;
    route(app, req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto handler = [&app](const httplib::Request& req, httplib::Response& res) { route(app, req, res); };
  // The methods whose body the library reads take it piece by piece, so that
  // the bound holds for a chunked body as well: the library's own limit
  // covers a declared Content-Length only and reads a chunked body whole.
  auto withBody = [&app](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    std::string body;
    bool tooLarge = false;
    const bool whole = read([&](const char* data, std::size_t n) {
      if (n > kMaxBodyBytes - body.size()) {
        tooLarge = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    if (!whole) {
      // The rest of the body is still on the connection: it is not reused.
      res.status = tooLarge || res.status == 413 ? 413 : 400;
      res.set_header("Connection", "close");
      return;
    }
    httplib::Request full = req;
    full.body = std::move(body);
    route(app, full, res);
  };
  const std::string any = ".*";
  server.Get(any, handler);
  server.Post(any, withBody);
  server.Put(any, withBody);
  server.Patch(any, withBody);
  server.Delete(any, withBody);
  server.Options(any, handler);
}

namespace {

// Binds `host`:`port` for `server` with the agent's socket options and the
// system's largest backlog.
bool bindTo(httplib::Server& server, const char* host, int port) {
  // The library listens with a backlog of 5: a burst of connections (a page
  // load, a few busy tabs) overflows it, and the kernel then drops the
  // handshakes beyond it, which the client retries only after a second or
  // more. The socket is caught on its way through bind to widen the backlog.
  socket_t listening = INVALID_SOCKET;
  server.set_socket_options([&listening](socket_t sock) {
    configureListenSocket(sock);
    listening = sock;
  });
  clearSocketError();
  const bool bound = server.bind_to_port(host, port);
  server.set_socket_options(configureListenSocket);
  if (bound) widenListenBacklog(listening);
  return bound;
}

// "listen tcp <host>:<port>: bind: <the system's text>", an IPv6 host in brackets.
support::Error bindError(std::string_view host, int port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string text = "listen tcp ";
  text.append(v6 ? "[" : "").append(host).append(v6 ? "]" : "");
  text.append(":").append(std::to_string(port)).append(": bind: ").append(lastSocketErrorText());
  return support::Error(std::move(text));
}

}  // namespace

support::Result<void> bindServer(httplib::Server& server, int port) {
  if (bindTo(server, kListenHost, port)) return {};
  return bindError(kListenHost, port);
}

support::Result<bool> bindServerV6(httplib::Server& server, int port) {
  if (bindTo(server, kListenHostV6, port)) return true;
  if (lastSocketErrorMeansNoIPv6()) return false;
  return bindError(kListenHostV6, port);
}

}  // namespace brastow::app
