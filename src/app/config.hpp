#pragma once
// The agent's settings and the settings file that keeps them between runs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // "watch": the folders watched while the agent runs; "exclude": the globs
  // that scans and watching leave alone. Absent from a file that never had
  // them, which is then written as it always was.
  std::optional<std::vector<std::string>> Watch{};
  std::optional<std::vector<std::string>> Exclude{};
  const std::vector<std::string>& watchList() const { return Watch ? *Watch : kNoStrings; }
  const std::vector<std::string>& excludeList() const { return Exclude ? *Exclude : kNoStrings; }
  static const std::vector<std::string> kNoStrings;
};

// How many folders may be watched and globs excluded, and how long each may
// be: settings are typed by a person, and every glob is tried on every entry.
inline constexpr std::size_t kMaxWatchedFolders = 64;
inline constexpr std::size_t kMaxExcludeGlobs = 256;
inline constexpr std::size_t kMaxListEntryBytes = 4096;

// Why a "watch" or "exclude" list cannot be taken (an empty entry, too many,
// one too long); "" when it can.
std::string listProblem(std::string_view member, const std::vector<std::string>& list, std::size_t most);

// The built-in defaults, fixed when the program is built.
Config defaultConfig();

// Overlays `config` with the members of the JSON text: a "server_url" or
// "api_key" holding a string, a "watch" or "exclude" holding an array of
// strings, replaces that setting; absent, null and wrong-typed members leave
// it; a text that is not JSON changes nothing.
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
  // Read, but its "server_url" is one no scan could use: why, naming the
  // file (the URL is then the default's). "" when it is usable or unset.
  std::string urlRefusal;
};

// The shipped stand-ins for the service's URL and key: a build that keeps
// them has no service to send to until the user sets one.
inline constexpr std::string_view kPlaceholderServerURL = "https://scan.brastow.invalid";
inline constexpr std::string_view kPlaceholderAPIKey = "placeholder-api-token-unset";
// What a scan started without a service says, everywhere a scan is started.
inline constexpr std::string_view kSetServiceFirst = "Set the scanning service's URL and key in Settings first";
// Whether the settings name a service to send to: neither the URL nor the
// key is empty or the shipped stand-in.
bool serviceSet(const Config& config);

// The defaults overlaid with what the settings file at `path` provides, when
// it is the user's own; the file is checked on the descriptor it is read
// from. Never fails.
LoadedConfig loadConfig(const std::string& path = std::string(kSettingsFile));

// The file's exact layout: two-space indent, no final line feed; four lines
// when it holds no lists.
std::string configFileText(const Config& config);

// Writes the settings file, owner-only, by replacing it whole. A failure to
// write is silent (the settings stay in memory for this run); a refusal (a
// link, FIFO, device or folder at `path`, or protection that cannot be set)
// is told on standard error. `beforeRename` is the crash seam of tests.
void writeConfigFile(const std::string& path, const Config& config, const BeforeRename& beforeRename = {});

// The compact JSON answer of the settings route, without its line feed; the
// lists as the file has them (absent until set).
std::string configJson(const Config& config);

}  // namespace brastow::app
