#pragma once
// The agent's settings and the settings file that keeps them between runs.

#include <string>
#include <string_view>

#include "scan/file_system.hpp"

namespace brastow::app {

// Settings are saved through the scan layer's owner-only writing.
using scan::BeforeRename;
using scan::WriteOutcome;

// The file lies in the working directory: an agent started elsewhere uses
// another file.
inline constexpr std::string_view kSettingsFile = "brastow.json";

struct Config {
  std::string ServerURL;  // "server_url": the service's base URL
  std::string APIKey;     // "api_key"
};

// The built-in defaults, fixed when the program is built.
Config defaultConfig();

// Overlays `config` with the members of the JSON text: a "server_url" or
// "api_key" holding a string replaces that setting; absent, null and
// wrong-typed members leave it; a text that is not JSON changes nothing.
void applyConfigJson(Config& config, std::string_view text);

// What loadConfig found.
struct LoadedConfig {
  // Read: the file's settings over the defaults. Missing: the defaults, with
  // nothing to say. Untrusted: the file is not the user's own (another
  // account could have planted it or may change it: it could send the API
  // key to a port of its own), so it was not read. Unreadable: it could not
  // be read. Both leave the defaults and have a `warning`.
  enum class Kind { Read, Missing, Untrusted, Unreadable };
  Kind kind = Kind::Missing;
  Config config;
  std::string warning;  // one line, without its line feed, naming the file and why
};

// The defaults overlaid with what the settings file at `path` provides, when
// it is the user's own; the file is checked on the descriptor it is read
// from. Never fails.
LoadedConfig loadConfig(const std::string& path = std::string(kSettingsFile));

// The file's exact layout: four lines, two-space indent, no final line feed.
std::string configFileText(const Config& config);

// Writes the settings file, owner-only, by replacing it whole. A failure to
// write is silent (the settings stay in memory for this run); a refusal (a
// link, FIFO, device or folder at `path`, or protection that cannot be set)
// is told on standard error. `beforeRename` is the crash seam of tests.
void writeConfigFile(const std::string& path, const Config& config, const BeforeRename& beforeRename = {});

// The compact JSON answer of the settings route, without its line feed.
std::string configJson(const Config& config);

}  // namespace brastow::app
