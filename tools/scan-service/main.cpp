// brastow-scan-service: a local scanning service for development, tests and
// the demo. It speaks the agent's wire format on 127.0.0.1 only and answers
// with the stand-in heuristic of stand_in_model.cpp, which detects nothing.
#include <httplib.h>
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "brastow_version.hpp"
#include "stand_in_model.hpp"

namespace {

using namespace brastow::scanservice;

const char kUsage[] =
    "usage: brastow-scan-service [options]\n"
    "  --port N               port on 127.0.0.1 (default 8787; 0 picks a free one)\n"
    "  --api-key KEY          the X-API-Key value accepted (default dev-key)\n"
    "  --rate-limit-every N   answer every Nth scan request with 429\n"
    "  --retry-after VALUE    the Retry-After value of those 429 answers (default 1;\n"
    "                         \"none\" sends no Retry-After header)\n"
    "  --delay-ms N           wait N ms before answering each scan request\n"
    "  --status CODE          answer every scan request with CODE and --body\n"
    "  --body TEXT            the body of --status answers\n"
    "  --location URL         a Location header on --status answers (for redirects)\n"
    "  --truncate-body        answer 200 but close the connection halfway through the body\n"
    "  --help, --version      this text, the version\n"
    "The first line written is \"listening on 127.0.0.1:PORT\"; then one line per request.\n";

struct Options {
  int port = 8787;
  std::string apiKey = "dev-key";
  long long rateLimitEvery = 0;
  std::string retryAfter = "1";
  long long delayMs = 0;
  int status = 0;
  std::string body = "fixed answer from brastow-scan-service";
  std::string location;
  bool truncateBody = false;
};

// Succeeds only when the whole text is a number inside [lo, hi]: "80x" fails because from_chars
// stops at the x, "+5" and " 5" fail because it takes no sign or space, and `out` is left as it
// was on any failure.
bool parseInt(std::string_view s, long long lo, long long hi, long long& out) {
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) return false;
  out = v;
  return true;
}

// --help and --version print and end the process at once, so they win over any bad option after
// them. Every other option takes the next argument as its value even when it begins with "-", so
// "--body --port" sets the body to "--port". A false return makes main exit with status 2.
bool parseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (a == "--version") {
      std::printf("brastow-scan-service %s\n", brastow::kVersion);
      std::exit(0);
    }
    if (a == "--truncate-body") {
      o.truncateBody = true;
      continue;
    }
    // This runs before the option's name is checked, so an unknown option given last is reported
    // as needing a value.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "brastow-scan-service: %s needs a value\n", argv[i]);
      return false;
    }
    std::string_view v = argv[++i];
    long long n = 0;
    bool ok = true;
    if (a == "--port") {
      ok = parseInt(v, 0, 65535, n);
      o.port = static_cast<int>(n);
    } else if (a == "--api-key") {
      o.apiKey = v;
    } else if (a == "--rate-limit-every") {
      ok = parseInt(v, 1, 1LL << 40, n);
      o.rateLimitEvery = n;
    } else if (a == "--retry-after") {
      o.retryAfter = v;
    } else if (a == "--delay-ms") {
      ok = parseInt(v, 0, 3'600'000, n);
      o.delayMs = n;
    } else if (a == "--status") {
      ok = parseInt(v, 100, 999, n);
      o.status = static_cast<int>(n);
    } else if (a == "--body") {
      o.body = v;
    } else if (a == "--location") {
      o.location = v;
    } else {
      // `i` has already moved to the value, so the option's own text is argv[i - 1].
      std::fprintf(stderr, "brastow-scan-service: unknown option %s\n%s", argv[i - 1], kUsage);
      return false;
    }
    if (!ok) {
      std::fprintf(stderr, "brastow-scan-service: bad value for %s: %s\n", argv[i - 1], argv[i]);
      return false;
    }
  }
  return true;
}

// The handler leaves a note for the request's log line.
thread_local std::string logNote;

// Writes one line per request, e.g. "POST /api/v1/scan 429 (rate limit, Retry-After 1)". It
// flushes each time so that a test reading the pipe sees the line at once. The note is cleared
// afterwards so that a later request on the same thread, for example a 404 for another path, does
// not carry the note of an earlier one.
void logLine(const httplib::Request& req, const httplib::Response& res) {
  std::string line = req.method + " " + req.path + " " + std::to_string(res.status);
  if (!logNote.empty()) line += " " + logNote;
  line += "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  logNote.clear();
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parseOptions(argc, argv, opt)) return 2;

  httplib::Server svr;
  // SO_REUSEADDR only: with SO_REUSEPORT a second service would share a busy port.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
#ifdef _WIN32
    // On Windows SO_REUSEADDR would let another socket take the port over.
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#else
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
  });
  // Answers go out as soon as they are written, not after a delayed ACK.
  svr.set_tcp_nodelay(true);
  svr.set_logger(logLine);

  // The counter is atomic because requests can be handled at once on several threads. It counts
  // every scan request, including those answered 401 or with a fixed status. With
  // --rate-limit-every 3, requests 3, 6, 9 and so on get 429.
  std::atomic<long long> requests{0};
  svr.Post("/api/v1/scan", [&](const httplib::Request& req, httplib::Response& res) {
    auto started = std::chrono::steady_clock::now();
    long long n = ++requests;
    // The delay comes before every kind of answer, the fixed-status and 429 answers included.
    if (opt.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(opt.delayMs));
    // A fixed status takes precedence over rate limiting, the key check and the body parse.
    if (opt.status != 0) {
      res.status = opt.status;
      if (!opt.location.empty()) res.set_header("Location", opt.location);
      res.set_content(opt.body, "text/plain");
      logNote = "(fixed status)";
      return;
    }
    if (opt.rateLimitEvery > 0 && n % opt.rateLimitEvery == 0) {
      res.status = 429;
      if (opt.retryAfter != "none") res.set_header("Retry-After", opt.retryAfter);
      res.set_content("rate limit reached\n", "text/plain");
      logNote = "(rate limit, Retry-After " + opt.retryAfter + ")";
      return;
    }
    // The HTTP library drops headers with an empty value, so an absent key
    // reads as the empty key.
    if (req.get_header_value("X-API-Key") != opt.apiKey) {
      // The key is checked after rate limiting, so a request with a wrong key can still get 429.
      res.status = 401;
      res.set_content("unknown API key\n", "text/plain");
      logNote = "(unknown API key)";
      return;
    }
    auto query = parseScanQuery(req.body);
    if (!query) {
      // A body that does not parse gets 400, with the parser's own message as both the body and
      // the log note.
      res.status = 400;
      res.set_content(query.error().text() + "\n", "text/plain");
      logNote = "(" + query.error().text() + ")";
      return;
    }
    Verdict v = judge(query->features);
    // The time is measured from the start of the handler, so it includes any --delay-ms wait.
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::string answer = answerJson(*query, v, ms);
    // Only the first 12 characters of the digest are logged; substr returns a shorter digest
    // whole.
    logNote = v.verdict + " " + query->sha256.substr(0, 12);
    if (!query->fileName.empty()) logNote += " " + query->fileName;
    // snprintf cuts the text at 127 characters rather than overrunning the buffer.
    char why[128];
    std::snprintf(why, sizeof why, " (entropy %.2f, MZ %.0f, encryption names %d, directory names %d)",
                  v.evidence.entropy, v.evidence.mzCount, v.evidence.cryptoImports, v.evidence.walkImports);
    logNote += why;
    if (opt.truncateBody) {
      // Promise the whole answer, send half of it, then close.
      std::size_t total = answer.size();
      // The declared length is the whole answer, but only half of it is written. For a 1000-byte
      // answer, Content-Length is 1000 and 500 bytes go out; on the next call, at offset 500,
      // returning false ends the transfer short. The lambda holds its own copy of the answer
      // because it is called after the handler has returned.
      res.set_content_provider(total, "application/json",
                               [answer](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 sink.write(answer.data(), answer.size() / 2);
                                 return true;
                               });
      logNote += " (truncated)";
      return;
    }
    res.set_content(answer, "application/json");
  });

  int port = opt.port;
  // With port 0 the system picks a free port; a negative result means nothing could be bound.
  if (port == 0) {
    port = svr.bind_to_any_port("127.0.0.1");
    if (port < 0) {
      std::fputs("brastow-scan-service: cannot bind a port on 127.0.0.1\n", stderr);
      return 1;
    }
  } else if (!svr.bind_to_port("127.0.0.1", port)) {
    std::fprintf(stderr, "brastow-scan-service: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  // This line is printed only after the bind, so a test that reads it can connect at once. With
  // --port 0, this line is the only place the chosen port is reported.
  std::printf("listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  // This call blocks while requests are served. Exit status 0 follows a clean stop, 1 a failure to
  // listen.
  return svr.listen_after_bind() ? 0 : 1;
}
