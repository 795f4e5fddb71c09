#include "app/web.hpp"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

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
  std::string refusal;
  const Config c = req.method == "POST" ? app.updateConfig(req.body, &refusal) : app.config();
  std::string body = configJson(c);
  if (!refusal.empty()) {
    // The settings as they stay, and why the update was refused.
    support::JsonWriter w;
    w.string(refusal);
    body.pop_back();
    body.append(",\"error\":").append(w.text()).push_back('}');
  }
  answerJson(res, std::move(body));
}

void stopRoute(App& app, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return answerJson(res, oneMember("error", "POST required"));
  answerJson(res, app.stopScan() ? oneMember("status", "stopping") : oneMember("error", "no scan is running"));
}

void scanRoute(App& app, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return answerJson(res, oneMember("error", "POST required"));
  std::string path = scanRequestPath(req.body);
  // The path is taken as it is, blanks included, and made full, so that the
  // scan and its rows say which folder they are of.
  if (path.empty()) return answerJson(res, oneMember("error", "path required"));
  if (!app.startScan(resolveScanPath(path))) return answerJson(res, oneMember("error", kSetServiceFirst));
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

// The rows of the current scan as a file, in brastow-scan's csv or jsonl
// text. Only reads: a download is a GET. With `scan` given and no longer the
// current scan, the rows asked for are gone: 409, not another scan's rows.
void exportRoute(App& app, const httplib::Request& req, httplib::Response& res) {
  const std::string format = req.has_param("format") ? req.get_param_value("format") : "csv";
  std::optional<ExportFormat> f;
  if (format == "csv") f = ExportFormat::Csv;
  else if (format == "jsonl") f = ExportFormat::Jsonl;
  if (!f) {
    answerJson(res, oneMember("error", "format must be csv or jsonl"));
    res.status = 400;
    return;
  }
  ResultsQuery all;
  all.since = 0;
  const ResultsView v = app.results(all);
  if (req.has_param("scan") && decimal(req.get_param_value("scan")) != v.scan) {
    answerJson(res, oneMember("error", "the rows of that scan are gone: another scan has started"));
    res.status = 409;
    return;
  }
  const std::string name = "brastow-scan-" + std::to_string(v.scan.value_or(0)) + (*f == ExportFormat::Csv ? ".csv" : ".jsonl");
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
  res.set_content(exportText(v.rows, *f), *f == ExportFormat::Csv ? "text/csv; charset=utf-8" : "application/x-ndjson");
}

void resultsRoute(App& app, const httplib::Request& req, httplib::Response& res) {
  // The lock is held only to take the rows' blocks and the state; the answer
  // is written from them without it, so a large answer never holds up the
  // scan's next row. The count and the list come from one moment all the same.
  answerJson(res, resultsJson(app.results(resultsQuery(req))));
}

// The folders watched and the rows found by watching, oldest first; with
// since=N, the rows from index N on (a row's index is the number of rows made
// before it, dropped ones included).
void watchRoute(App& app, const httplib::Request& req, httplib::Response& res) {
  std::uint64_t since = 0;
  if (req.has_param("since")) since = decimal(req.get_param_value("since")).value_or(0);
  answerJson(res, watchJson(app.watchView(since)));
}

}  // namespace

std::string watchJson(const App::WatchView& v) {
  const auto count = [](std::uint64_t n) { return static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX)); };
  support::JsonWriter w;
  w.beginObject().key("watch").beginArray();
  for (const std::string& f : v.folders) w.string(f);
  w.endArray().key("folders").beginArray();
  for (const scan::WatchRootState& s : v.states)
    w.beginObject()
        .key("path").string(s.root)
        .key("watching").boolean(s.watching)
        .key("problem").string(s.problem)
        .key("walked").integer(count(s.walked))
        .endObject();
  w.endArray().key("rows").beginArray();
  for (const ScanEntry& e : v.rows.rows) writeScanEntry(w, e);
  w.endArray()
      .key("total").integer(count(v.rows.total))
      .key("from").integer(count(v.rows.from))
      .key("dropped").integer(count(v.rows.dropped))
      .key("kept").integer(count(v.rows.kept))
      .key("paused").string(v.paused)
      .endObject();
  return w.text();
}

std::string scanRequestPath(std::string_view body) {
  std::string path;
  if (auto members = support::parseTopLevelMembers(body)) (void)support::readString(*members, "path", path);
  return path;
}

std::string resolveScanPath(const std::string& path) {
  std::string p = path;
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0' && p[0] == '~' && (p.size() == 1 || p[1] == '/'))
    p = std::string(home) + p.substr(1);
  try {
    const std::filesystem::path given(std::u8string(p.begin(), p.end()));
    if (given.is_absolute()) return p;
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(given, ec);
    if (ec) return p;
    const std::u8string text = full.u8string();
    return std::string(text.begin(), text.end());
  } catch (const std::exception&) {
    // Not a name this system can hold: the scan says so for the path given.
    return p;
  }
}

bool admitted(const httplib::Request& req) {
  const std::size_t hosts = req.get_header_value_count("Host");
  if (hosts == 0) return false;
  for (std::size_t i = 0; i < hosts; ++i)
    if (!isOwnHost(req.get_header_value("Host", i))) return false;
  if (req.method == "POST") {
    for (std::size_t i = 0, n = req.get_header_value_count("Origin"); i < n; ++i)
      if (!isOwnOrigin(req.get_header_value("Origin", i))) return false;
  }
  // A foreign page cannot read the export, but it can send the browser to it,
  // and the download then lands among the user's files as if asked for. A
  // page on another port of this machine is same-site, not same-origin: it is
  // as foreign as any other.
  if (req.method == "POST" || req.path == "/api/results/export") {
    for (std::size_t i = 0, n = req.get_header_value_count("Sec-Fetch-Site"); i < n; ++i) {
      const std::string site = req.get_header_value("Sec-Fetch-Site", i);
      if (site == "cross-site" || site == "same-site") return false;
    }
  }
  return true;
}

void route(App& app, const httplib::Request& req, httplib::Response& res) {
  if (req.path == "/api/config") return configRoute(app, req, res);
  if (req.path == "/api/scan") return scanRoute(app, req, res);
  if (req.path == "/api/results") return resultsRoute(app, req, res);
  if (req.path == "/api/scan/stop") return stopRoute(app, req, res);
  if (req.path == "/api/results/export") return exportRoute(app, req, res);
  if (req.path == "/api/watch") return watchRoute(app, req, res);
  pageRoute(res);
}

ServerLimits agentServerLimits() { return serverLimitsFor(raiseDescriptorLimit()); }

void setUpServer(LocalServer& server, App& app) {
  server.setMaxBodyBytes(kMaxBodyBytes);
  // Another account's connections never get this far: the server closes them
  // before reading. Requests from a foreign page or under a foreign host name
  // are refused here, all with the same answer. Answers leave uncompressed
  // whatever the browser accepts: compressing the page and a long results
  // list at the library's setting took longer than the scan itself.
  server.setHandler([&app](const httplib::Request& req, httplib::Response& res) {
    if (!admitted(req)) {
      answerJson(res, oneMember("error", "forbidden"));
      res.status = 403;
      return;
    }
    route(app, req, res);
  });
}

namespace {

// "listen tcp <host>:<port>: bind: <the system's text>", an IPv6 host in brackets.
support::Error bindError(std::string_view host, int port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string text = "listen tcp ";
  text.append(v6 ? "[" : "").append(host).append(v6 ? "]" : "");
  text.append(":").append(std::to_string(port)).append(": bind: ").append(lastSocketErrorText());
  return support::Error(std::move(text));
}

}  // namespace

support::Result<void> bindServer(LocalServer& server, int port) {
  clearSocketError();
  if (server.listen(kListenHost, port)) return {};
  return bindError(kListenHost, port);
}

support::Result<bool> bindServerV6(LocalServer& server, int port) {
  clearSocketError();
  if (server.listen(kListenHostV6, port)) return true;
  if (lastSocketErrorMeansNoIPv6()) return false;
  return bindError(kListenHostV6, port);
}

}  // namespace brastow::app
