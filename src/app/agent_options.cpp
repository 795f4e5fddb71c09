/*
 * Turns the agent's command-line arguments into AgentOptions, and moves the process into a data
 * folder. parseAgentOptions reads the arguments once, left to right: a repeated option overwrites
 * the earlier value, and the first bad argument ends parsing with an error. enterDataFolder takes
 * a folder name as UTF-8, creates it and makes it the working directory, so relative paths used
 * afterwards resolve inside it.
 */
#include "app/agent_options.hpp"

#include <exception>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "scan/verdict_cache.hpp"

namespace brastow::app {

const char kAgentUsage[] =
    "usage: brastow-agent [--verdict-cache[=HOURS]] [--data-dir DIR]\n"
    "Serves the Brastow Agent page at http://localhost:19080 (127.0.0.1 and [::1] only)\n"
    "and opens the browser at it. Folders are scanned from the page: each PE, ELF or\n"
    "Mach-O file's features are sent to the scanning service and its verdict is shown.\n"
    "The settings (the service's URL and API key) are kept in brastow.json in the\n"
    "working directory. The agent runs until it is ended (Ctrl-C).\n"
    "\n"
    "options:\n"
    "  --verdict-cache[=HOURS]  answer the files judged lately from brastow-verdicts.db\n"
    "                           beside the settings file; an answer stays fresh for\n"
    "                           HOURS (default 24)\n"
    "  --data-dir DIR           create DIR when it is missing and work in it: the\n"
    "                           settings and the verdict cache are kept there (the\n"
    "                           Start-menu shortcut gives the user's own data folder)\n"
    "  --help                   this text\n"
    "  --version                the version\n";

support::Result<AgentOptions> parseAgentOptions(const std::vector<std::string>& args) {
  constexpr std::string_view kCache = "--verdict-cache";
  constexpr std::string_view kDataDir = "--data-dir";
  AgentOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // Help and version only set flags, so a bad argument after them still fails the parse.
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == kCache) {
      o.cacheLifetime = scan::kDefaultCacheLifetime;
    } else if (a.starts_with(kCache) && a.size() > kCache.size() && a[kCache.size()] == '=') {
      // An empty optional from parseCacheHours ends parsing with the range message.
      o.cacheLifetime = scan::parseCacheHours(a.substr(kCache.size() + 1));
      if (!o.cacheLifetime)
        return support::Error(std::string(kCache) + ": HOURS must be a whole number from 1 to " +
                              std::to_string(scan::kMaxCacheHours));
    } else if (a == kDataDir || (a.starts_with(kDataDir) && a.size() > kDataDir.size() && a[kDataDir.size()] == '=')) {
      std::string dir;
      // A longer argument here is the "=" form, so "--data-dir=D:\x" gives "D:\x".
      if (a.size() > kDataDir.size()) {
        dir = std::string(a.substr(kDataDir.size() + 1));
      } else if (i + 1 < args.size()) {
        // The next argument is taken as the folder even when it starts with '-'; as the last
        // argument, dir stays empty and is refused below.
        dir = args[++i];
      }
      if (dir.empty()) return support::Error(std::string(kDataDir) + " needs a folder");
      o.dataDir = std::move(dir);
    } else if (a.starts_with("-")) {
      // Only the part before any '=' is named, so "--colour=red" gives "unknown option --colour",
      // and "--verdict-cacheX" lands here too.
      const std::string name(a.substr(0, a.find('=')));
      return support::Error("unknown option " + name);
    } else {
      // The agent takes no paths: folders are chosen in the page.
      return support::Error("unexpected argument \"" + std::string(a) + "\" (folders are scanned from the page)");
    }
  }
  return o;
}

support::Result<void> enterDataFolder(const std::string& dir) {
  // Taken as UTF-8 on every platform, so that a Windows user name outside the
  // code page still names the user's own folder.
  std::filesystem::path p;
  try {
    // Building the path from UTF-8 can throw when the bytes do not convert, which is reported as
    // invalid UTF-8.
    p = std::filesystem::path(std::u8string(dir.begin(), dir.end()));
  } catch (const std::exception&) {
    return support::Error("data folder " + dir + ": the name is not valid UTF-8");
  }
  std::error_code ec;
  // An existing folder is no error here.
  std::filesystem::create_directories(p, ec);
  if (ec) return support::Error("data folder " + dir + ": " + ec.message());
  // The folder is made current only after it exists.
  std::filesystem::current_path(p, ec);
  if (ec) return support::Error("data folder " + dir + ": " + ec.message());
  return {};
}

}  // namespace brastow::app
