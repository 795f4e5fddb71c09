// The agent: loads its settings, serves the local web interface on
// 127.0.0.1:19080 (and [::1]:19080) and opens the browser at it, and runs
// until it is ended from outside. Its options (agent_options.hpp): --help and
// --version print and end before anything starts; --verdict-cache[=HOURS]
// lets scans answer files already judged from brastow-verdicts.db beside the
// settings file; --data-dir DIR works in DIR, made when missing. Anything
// else is a usage error (exit status 2), again before anything starts.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

#include "app/agent_options.hpp"
#include "app/app.hpp"
#include "app/arguments.hpp"
#include "app/browser.hpp"
#include "app/config.hpp"
#include "app/server_socket.hpp"
#include "scan/verdict_cache.hpp"
#include "app/web.hpp"
#include "brastow_version.hpp"

namespace {

[[noreturn]] void failToStart(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "Failed to start: %s\n", text.c_str());
  // Nothing else is left to finish, least of all the browser-opener task.
  std::_Exit(1);
}

constexpr int kUsageStatus = 2;

// Everything the command line asks for that ends the process before the
// agent starts: help, the version, a usage error, a data folder that cannot
// be entered. What it returns is what the start-up uses.
brastow::app::AgentOptions handleCommandLine(int argc, char** argv) {
  using namespace brastow::app;
  auto opt = parseAgentOptions(commandLineArguments(argc, argv));
  if (!opt) {
    std::fprintf(stderr, "brastow-agent: %s\nTry 'brastow-agent --help'.\n", opt.error().text().c_str());
    std::exit(kUsageStatus);
  }
  if (opt->help || opt->version) {
    if (opt->help) {
      std::fputs(kAgentUsage, stdout);
    } else {
      std::printf("brastow-agent %s\n", brastow::kVersion);
    }
    std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1);
  }
  if (opt->dataDir) {
    if (auto entered = enterDataFolder(*opt->dataDir); !entered) failToStart(entered.error().text());
  }
  return std::move(*opt);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brastow::app;
  const std::optional<std::chrono::hours> lifetime = handleCommandLine(argc, argv).cacheLifetime;
  const LoadedConfig loaded = loadConfig();
  // A settings file that is not the user's own, or cannot be read, is not
  // used; the agent still starts, and says why it runs on its defaults.
  if (!loaded.warning.empty()) {
    std::fprintf(stderr, "%s; starting with the default settings\n", loaded.warning.c_str());
    std::fflush(stderr);
  }
  if (!loaded.urlRefusal.empty()) {
    std::fprintf(stderr, "%s; set the URL in Settings\n", loaded.urlRefusal.c_str());
    std::fflush(stderr);
  }
  App app(loaded.config);
  LocalServer server(agentServerLimits());
  setUpServer(server, app);

  const std::string port = std::to_string(kPort);
  const std::string url = "http://localhost:" + port;
  std::printf("%s v%s\n", "Brastow Agent", brastow::kVersion);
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
  // Only the agent that holds the port watches: a second one started by
  // mistake ends above without sending anything.
  app.startWatching();
  auto served = server.serve();
  failToStart(served ? "accept tcp 127.0.0.1:" + port + ": server stopped" : served.error().text());
}
