// The agent: loads its settings, serves the local web interface on
// 127.0.0.1:19080 (and [::1]:19080) and opens the browser at it, and runs
// until it is ended from outside. Its one option, --verdict-cache[=HOURS],
// lets scans answer files already judged from brastow-verdicts.db beside the
// settings file (lifetime 24 hours unless given); other arguments are
// ignored, as they always were.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

#include "app/app.hpp"
#include "app/browser.hpp"
#include "app/config.hpp"
#include "app/server_socket.hpp"
#include "scan/verdict_cache.hpp"
#include "app/web.hpp"

namespace {

[[noreturn]] void failToStart(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "Failed to start: %s\n", text.c_str());
  // Nothing else is left to finish, least of all the browser-opener task.
  std::_Exit(1);
}

constexpr std::string_view kCacheOption = "--verdict-cache";

// The lifetime asked for by --verdict-cache[=HOURS], or nothing.
std::optional<std::chrono::hours> cacheLifetime(int argc, char** argv) {
  std::optional<std::chrono::hours> lifetime;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == kCacheOption) {
      lifetime = brastow::scan::kDefaultCacheLifetime;
    } else if (a.substr(0, kCacheOption.size() + 1) == std::string(kCacheOption) + "=") {
      lifetime = brastow::scan::parseCacheHours(a.substr(kCacheOption.size() + 1));
      if (!lifetime)
        failToStart(std::string(kCacheOption) + ": HOURS must be a whole number from 1 to " +
                    std::to_string(brastow::scan::kMaxCacheHours));
    }
  }
  return lifetime;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brastow::app;
  const std::optional<std::chrono::hours> lifetime = cacheLifetime(argc, argv);
  const LoadedConfig loaded = loadConfig();
  // A settings file that is not the user's own, or cannot be read, is not
  // used; the agent still starts, and says why it runs on its defaults.
  if (!loaded.warning.empty()) {
    std::fprintf(stderr, "%s; starting with the default settings\n", loaded.warning.c_str());
    std::fflush(stderr);
  }
  App app(loaded.config);
  LocalServer server(agentServerLimits());
  setUpServer(server, app);

  const std::string port = std::to_string(kPort);
  const std::string url = "http://localhost:" + port;
  std::printf("%s v%s\n", "Brastow Agent", BRASTOW_VERSION);
  std::printf("Opening browser at %s\n", url.c_str());
  std::printf("Server: %s\n\n", app.config().ServerURL.c_str());
  std::fflush(stdout);
  if (lifetime)
    app.useVerdictCache(std::make_shared<brastow::scan::VerdictCache>(brastow::scan::verdictCachePathBeside(std::string(kSettingsFile)), *lifetime));

  std::thread([url] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    openBrowser(url);
  }).detach();

  if (auto bound = bindServer(server, kPort); !bound) failToStart(bound.error().text());
  // A busy [::1]:19080 fails the start like a busy 127.0.0.1:19080: whoever
  // holds it would be served the browser's first try at localhost.
  if (auto boundV6 = bindServerV6(server, kPort); !boundV6) failToStart(boundV6.error().text());
  auto served = server.serve();
  failToStart(served ? "accept tcp 127.0.0.1:" + port + ": server stopped" : served.error().text());
}
