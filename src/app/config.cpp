#include "app/config.hpp"

#include <cstdio>

#include "client/scan_client.hpp"
#include "scan/file_system.hpp"
#include "support/json_reader.hpp"
#include "support/json_writer.hpp"

namespace brastow::app {

namespace {

// A settings file is small; anything beyond this is not one.
constexpr std::uint64_t kMaxSettingsBytes = 104857600;

void writeList(support::JsonWriter& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key).beginArray();
  for (const std::string& s : list) w.string(s);
  w.endArray();
}

std::string writeConfig(const Config& config, bool indent) {
  support::JsonWriter w(indent);
  w.beginObject().key("server_url").string(config.ServerURL).key("api_key").string(config.APIKey);
  if (config.Watch) writeList(w, "watch", config.watchList());
  if (config.Exclude) writeList(w, "exclude", config.excludeList());
  w.endObject();
  // Only strings are written, so the write cannot fail.
  return w.text();
}

}  // namespace

const std::vector<std::string> Config::kNoStrings;

std::string listProblem(std::string_view member, const std::vector<std::string>& list, std::size_t most) {
  const std::string name(member);
  if (list.size() > most) return name + ": at most " + std::to_string(most) + " entries";
  for (const std::string& s : list) {
    if (s.empty()) return name + ": an entry is empty";
    if (s.size() > kMaxListEntryBytes) return name + ": an entry is longer than " + std::to_string(kMaxListEntryBytes) + " bytes";
    if (s.find('\0') != std::string::npos) return name + ": an entry holds a NUL character";
  }
  return {};
}

bool serviceSet(const Config& config) {
  const std::string_view url = client::trimServiceURL(config.ServerURL);
  return !url.empty() && url != kPlaceholderServerURL && !config.APIKey.empty() &&
         config.APIKey != kPlaceholderAPIKey;
}

Config defaultConfig() { return Config{BRASTOW_DEFAULT_SERVER_URL, BRASTOW_DEFAULT_API_KEY}; }

void applyConfigJson(Config& config, std::string_view text) {
  const auto members = support::parseTopLevelMembers(text);
  if (!members) return;
  (void)support::readString(*members, "server_url", config.ServerURL);
  (void)support::readString(*members, "api_key", config.APIKey);
  std::vector<std::string> list;
  if (support::readStrings(*members, "watch", list) == support::FieldRead::Set) config.Watch = std::move(list);
  list.clear();
  if (support::readStrings(*members, "exclude", list) == support::FieldRead::Set) config.Exclude = std::move(list);
}

LoadedConfig loadConfig(const std::string& path) {
  LoadedConfig loaded;
  loaded.config = defaultConfig();
  const scan::OwnFileRead r = scan::readOwnFile(path, kMaxSettingsBytes);
  switch (r.kind) {
    case scan::OwnFileRead::Kind::Ok:
      loaded.kind = LoadedConfig::Kind::Read;
      applyConfigJson(loaded.config, r.content);
      // The URL as it will be used; one that no scan could use is said now,
      // not as the failure of every file of the next scan.
      loaded.config.ServerURL = std::string(client::trimServiceURL(loaded.config.ServerURL));
      if (auto ok = client::checkServiceURL(loaded.config.ServerURL); !ok) {
        loaded.urlRefusal = "Settings: " + path + ": server_url not used: " + ok.error().text();
        loaded.config.ServerURL = defaultConfig().ServerURL;
      }
      break;
    case scan::OwnFileRead::Kind::Missing:
      loaded.kind = LoadedConfig::Kind::Missing;
      break;
    case scan::OwnFileRead::Kind::Foreign:
      loaded.kind = LoadedConfig::Kind::Untrusted;
      loaded.warning = "Settings not read: " + path + ": " + r.why;
      break;
    case scan::OwnFileRead::Kind::TooLarge:
      loaded.kind = LoadedConfig::Kind::Unreadable;
      loaded.warning = "Settings not read: " + path + ": it is too large for a settings file";
      break;
    case scan::OwnFileRead::Kind::Failed:
      // Unlike a missing file, one that is there but cannot be read is told:
      // every scan would otherwise fail on the default URL with no hint why.
      loaded.kind = LoadedConfig::Kind::Unreadable;
      loaded.warning = "Settings not read: " + r.why;
      break;
  }
  return loaded;
}

std::string configFileText(const Config& config) { return writeConfig(config, true); }

std::string configJson(const Config& config) { return writeConfig(config, false); }

void writeConfigFile(const std::string& path, const Config& config, const BeforeRename& beforeRename) {
  const WriteOutcome w = scan::replaceOwnerOnly(path, configFileText(config), beforeRename);
  // A file that cannot be written is the user's to notice; a settings path
  // that is a link or a FIFO, or a key that could not be protected, may be
  // another account's doing, so the user is told.
  if (w.kind == WriteOutcome::Kind::Refused) {
    std::fprintf(stderr, "Settings not saved: %s (the new settings last until the agent ends)\n",
                 w.error.text().c_str());
    std::fflush(stderr);
  }
}

}  // namespace brastow::app
