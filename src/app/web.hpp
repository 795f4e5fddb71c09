#pragma once
// The local web interface: the built-in page and three JSON routes on
// 127.0.0.1:19080 and [::1]:19080, for the agent's own user only.

#include <cstddef>
#include <string>
#include <string_view>

#include <httplib.h>

#include "app/app.hpp"
#include "app/http_server.hpp"
#include "support/error.hpp"

namespace brastow::app {

// The page, embedded at build time from page.html and served byte for byte.
extern const std::string_view guiHTML;

inline constexpr int kPort = 19080;
inline constexpr const char* kListenHost = "127.0.0.1";
// The IPv6 loopback, listened on as well: a browser opening localhost tries
// it first, and it must not be left for another account to take.
inline constexpr const char* kListenHostV6 = "::1";

// The largest request body read; a larger one is refused with 413 before it
// is read into memory.
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

// What a request is answered with, by path and method. Status, content type
// and body; the caller has already admitted the request.
void route(App& app, const httplib::Request& req, httplib::Response& res);

// The watch route's answer: compact JSON, without the final line feed.
std::string watchJson(const App::WatchView& view);

// The "path" of a scan request body; empty when there is none.
std::string scanRequestPath(std::string_view body);

// The full path of what the page asked to scan: "~" and "~/..." start at the
// user's home folder (HOME, where it is set), any other relative path at the
// agent's working folder, the folder of its settings. Blanks are kept: a
// name may hold them.
std::string resolveScanPath(const std::string& path);

// False when the request must be refused: a Host other than the agent's own
// address (DNS rebinding), or a POST from a page of another origin.
bool admitted(const httplib::Request& req);

// The server's limits for this process, its descriptor limit raised first.
ServerLimits agentServerLimits();

// Sets up `server` for the agent: the refusals, then the routes for every
// method, and the body limit.
void setUpServer(LocalServer& server, App& app);

// Binds 127.0.0.1:`port`; the error carries the system's text.
support::Result<void> bindServer(LocalServer& server, int port);

// Binds [::1]:`port`: true when bound, false when the machine has no IPv6
// loopback, an error (with the system's text) when the port is busy there.
support::Result<bool> bindServerV6(LocalServer& server, int port);

}  // namespace brastow::app
