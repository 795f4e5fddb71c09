/*
 * Checks how settings are read from and saved to a JSON file. loadConfig starts from the build's
 * defaults and overlays only the server_url and api_key members it can use. It refuses, with a
 * warning naming the file, any path that is not a regular file owned by the user and closed to
 * group and others. writeConfigFile writes the escaped JSON to an owner-only temporary file in the
 * same folder and renames it over the settings file, calling an optional hook first.
 * App::updateConfig applies a request body in memory and then saves, refusing to replace anything
 * but a plain file and staying quiet about ordinary write failures.
 */
#include "app/config.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "other_account.hpp"
#include "test_util.hpp"

namespace brastow::app {
namespace {

using brastow::testing::readFile;
using brastow::testing::TempDir;

// Expected values come from the same build macros the code uses, so these tests follow whatever
// the build sets.
const Config kDefaults{BRASTOW_DEFAULT_SERVER_URL, BRASTOW_DEFAULT_API_KEY};

TEST(ConfigTest, DefaultsAreTheBuildSettings) {
  EXPECT_EQ(defaultConfig().ServerURL, kDefaults.ServerURL);
  // The key default is also pinned to this exact text, so a build that sets another key fails
  // here.
  EXPECT_EQ(defaultConfig().APIKey, "placeholder-api-token-unset");
}

// Each case names the file's content and the URL and key expected after loading. A member of the
// wrong type or null leaves just that default, while text that does not parse as an object leaves
// both.
TEST(ConfigTest, LoadOverlaysWhatTheFileProvides) {
  const struct {
    const char* name;
    const char* content;  // nullptr: no file at all
    std::string url, key;
  } cases[] = {
      {"no file", nullptr, kDefaults.ServerURL, kDefaults.APIKey},
      {"only api_key", R"({"api_key":"k1"})", kDefaults.ServerURL, "k1"},
      {"both", R"({"server_url":"https://u","api_key":"k"})", "https://u", "k"},
      {"upper case names", R"({"SERVER_URL":"https://U","API_KEY":"K"})", "https://U", "K"},
      {"cut off", R"({"server_url":"https://u","api_k)", kDefaults.ServerURL, kDefaults.APIKey},
      {"wrong-typed member", R"({"server_url":42,"api_key":"k2"})", kDefaults.ServerURL, "k2"},
      {"null member", R"({"server_url":null,"api_key":"k3"})", kDefaults.ServerURL, "k3"},
      {"not an object", R"(["https://u","k"])", kDefaults.ServerURL, kDefaults.APIKey},
      {"other members ignored", R"({"x":1,"api_key":"k4","nested":{"server_url":"no"}})", kDefaults.ServerURL, "k4"},
      {"empty file", "", kDefaults.ServerURL, kDefaults.APIKey},
      // The URL as it will be used: blanks around it taken away; one that
      // no scan could use leaves the default's, and is said (below).
      {"blanks around the URL", R"({"server_url":" https://u\t","api_key":"k5"})", "https://u", "k5"},
      {"a URL with no host", R"({"server_url":"https://","api_key":"k6"})", kDefaults.ServerURL, "k6"},
      {"a port past 65535", R"({"server_url":"https://u:70000"})", kDefaults.ServerURL, kDefaults.APIKey},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "brastow.json";
    if (c.content != nullptr) dir.write("brastow.json", c.content);
    const LoadedConfig loaded = loadConfig(path);
    const Config& got = loaded.config;
    // A file that exists counts as Read even when it is empty, cut off or not an object; Missing
    // is only for no file at all.
    EXPECT_EQ(loaded.kind, c.content != nullptr ? LoadedConfig::Kind::Read : LoadedConfig::Kind::Missing) << c.name;
    // A missing file is no trouble, and one that is read has nothing to say.
    EXPECT_EQ(loaded.warning, "") << c.name;
    EXPECT_EQ(got.ServerURL, c.url) << c.name;
    EXPECT_EQ(got.APIKey, c.key) << c.name;
    // Exactly the case names that begin with "a " are the ones whose URL is refused, for instance
    // "a port past 65535"; "blanks around the URL" begins otherwise and is accepted once trimmed.
    const bool refused = std::string_view(c.name).starts_with("a ");
    // For every other case the refusal must not begin with this text, so a refusal of a usable URL
    // fails too.
    EXPECT_EQ(loaded.urlRefusal.starts_with("Settings: " + path + ": server_url not used: parse \""), refused)
        << c.name << ": " << loaded.urlRefusal;
    // Loading never creates the file.
    EXPECT_EQ(std::filesystem::exists(path), c.content != nullptr) << c.name;
  }
}

// A settings file that another account could have planted or may change is
// not read, nor one that cannot be read; each says which file and why.
TEST(ConfigTest, AFileThatIsNotTheUsersOwnOrCannotBeReadLeavesTheDefaultsWithAWarning) {
  const std::string good = R"({"server_url":"http://127.0.0.1:4444","api_key":"k"})";
  const struct {
    const char* name;
    std::function<std::string(const TempDir&)> plant;  // the settings path
    LoadedConfig::Kind kind;
    std::string why;  // the end of the warning
  } cases[] = {
      {"writable by all",
       [&](const TempDir& d) {
         // The content is valid, so only the mode 0666 set next can be the reason it is refused.
         const std::string p = d.write("brastow.json", good);
         ::chmod(p.c_str(), 0666);
         return p;
       },
       LoadedConfig::Kind::Untrusted, ": it is writable by group or others (mode 0666)"},
      {"writable by the group",
       [&](const TempDir& d) {
         const std::string p = d.write("brastow.json", good);
         ::chmod(p.c_str(), 0620);
         return p;
       },
       LoadedConfig::Kind::Untrusted, ": it is writable by group or others (mode 0620)"},
      {"a link to the user's own file",
       [&](const TempDir& d) {
         const std::string target = d.write("elsewhere.json", good);
         ::chmod(target.c_str(), 0600);
         // The target is the user's own file with mode 0600, yet the settings path is refused for
         // being a link.
         EXPECT_EQ(::symlink(target.c_str(), (d / "brastow.json").c_str()), 0);
         return d / "brastow.json";
       },
       LoadedConfig::Kind::Untrusted, ": it is a symbolic link"},
      {"a folder",
       [](const TempDir& d) { return d.mkdir("brastow.json"); }, LoadedConfig::Kind::Untrusted,
       ": it is not a regular file"},
      {"a FIFO, not waited on",
       [](const TempDir& d) {
         (void)::mkfifo((d / "brastow.json").c_str(), 0600);
         // Opening a FIFO for reading in blocking mode waits for a writer, so a load that did so
         // would hang this test instead of returning.
         return d / "brastow.json";
       },
       LoadedConfig::Kind::Untrusted, ": it is not a regular file"},
      {"under a file, so it cannot be opened",
       [&](const TempDir& d) {
         d.write("file", good);
         // A path through a regular file cannot be opened, which is reported as Unreadable rather
         // than Untrusted, with the reason at the end of the warning.
         return d / "file/brastow.json";
       },
       LoadedConfig::Kind::Unreadable, ": not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = c.plant(dir);
    const LoadedConfig loaded = loadConfig(path);
    // Every refusal, whatever its kind, leaves both defaults and a warning that starts the same
    // way and names the path.
    EXPECT_EQ(loaded.kind, c.kind);
    EXPECT_EQ(loaded.config.ServerURL, kDefaults.ServerURL);
    EXPECT_EQ(loaded.config.APIKey, kDefaults.APIKey);
    EXPECT_TRUE(loaded.warning.starts_with("Settings not read: ")) << loaded.warning;
    EXPECT_NE(loaded.warning.find(path), std::string::npos) << loaded.warning;
    EXPECT_TRUE(loaded.warning.ends_with(c.why)) << loaded.warning;
  }
}

// Another account writes brastow.json into a shared folder, pointing the URL
// at a loopback port of its own, where the key would go.
TEST(ConfigTest, ASettingsFilePlantedByAnotherAccountIsNotRead) {
  brastow::testing::OtherAccount other;
  // Making the second account needs root and the account tools; without them the test is skipped
  // with the reason.
  if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
  TempDir dir;
  const std::string shared = brastow::testing::makeSharedFolder(dir, "team");
  const std::string path = shared + "/brastow.json";
  // The planted file sends an empty key to a loopback URL; only the other account's copy of it is
  // ever loaded.
  const std::string theirs = dir.write("theirs.json", R"({"server_url":"http://127.0.0.1:4444","api_key":""})");
  // 0600 is closed to group and others, so with it the refusal can rest on ownership alone.
  for (const char* mode : {"0644", "0600"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(other.plant(theirs, path, mode));
    const LoadedConfig loaded = loadConfig(path);
    EXPECT_EQ(loaded.kind, LoadedConfig::Kind::Untrusted);
    EXPECT_EQ(loaded.config.ServerURL, kDefaults.ServerURL);
    // The reason gives the owner's uid, read back from the account.
    EXPECT_EQ(loaded.warning, "Settings not read: " + path + ": it is owned by another account (uid " +
                                  std::to_string(other.uid()) + ")");
    // The file is removed by its owner before the next mode is planted.
    ASSERT_TRUE(other.run("rm " + path));
  }
}

TEST(ConfigTest, SavedFileHasExactBytesAndOwnerOnlyMode) {
  TempDir dir;
  const std::string path = dir / "brastow.json";
  // An existing file with a wider mode is narrowed as well as rewritten.
  dir.write("brastow.json", "old content that is longer than the new one .................................");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  writeConfigFile(path, Config{"https://scan.example/a?b=<1>&c", "key \"q\" \\ \xe2\x80\xa8"});
  // The layout is fixed: two-space indent, server_url before api_key, and no newline after the
  // closing brace.
  EXPECT_EQ(readFile(path),
            "{\n"
            "  \"server_url\": \"https://scan.example/a?b=\\u003c1\\u003e\\u0026c\",\n"
            "  \"api_key\": \"key \\\"q\\\" \\\\ \\u2028\"\n"
            "}");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission, setuid, setgid and sticky bits, so any extra bit fails as well
  // as a wider mode.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // What is saved loads back unchanged.
  const Config back = loadConfig(path).config;
  EXPECT_EQ(back.ServerURL, "https://scan.example/a?b=<1>&c");
  EXPECT_EQ(back.APIKey, "key \"q\" \\ \xe2\x80\xa8");

  // With no file to replace, a fresh save is owner-only too.
  std::filesystem::remove(path);
  writeConfigFile(path, kDefaults);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Member names match whatever their case, text that is not JSON changes nothing, and members of
// the wrong type or null are skipped.
TEST(ConfigTest, UpdateAppliesMembersAndAlwaysSaves) {
  const struct {
    const char* body;
    std::string url, key;
  } cases[] = {
      {R"({"api_key":"new"})", "https://old", "new"},
      {R"({"Server_Url":"https://new"})", "https://new", "old"},
      {"not json", "https://old", "old"},
      {R"({"server_url":1,"api_key":null})", "https://old", "old"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "brastow.json";
    App app(Config{"https://old", "old"}, path);
    const Config after = app.updateConfig(c.body);
    EXPECT_EQ(after.ServerURL, c.url) << c.body;
    EXPECT_EQ(after.APIKey, c.key) << c.body;
    EXPECT_EQ(app.config().APIKey, c.key) << c.body;
    // The file is written on every update, even when the body changed nothing, and holds exactly
    // the saved form of the resulting settings.
    EXPECT_EQ(readFile(path), configFileText(after)) << c.body;
  }
}

// The watch and exclude lists: read and written only when set, so a file
// without them stays byte for byte what it was; a list that cannot be taken
// changes nothing and says why.
TEST(ConfigTest, WatchAndExcludeListsRoundTripAndAreChecked) {
  using Strings = std::vector<std::string>;
  // An absent list is nullopt and differs from an empty one: {"watch":[]} sets an empty watch
  // list, and that list is saved.
  const struct {
    std::string body;
    std::optional<Strings> watch, exclude;
    std::string refusal;
  } cases[] = {
      {R"({"api_key":"k"})", std::nullopt, std::nullopt, ""},
      {R"({"watch":["/home/u/Downloads","C:\\Users"],"exclude":["**/build"]})", Strings{"/home/u/Downloads", "C:\\Users"},
       Strings{"**/build"}, ""},
      {R"({"watch":[]})", Strings{}, std::nullopt, ""},
      {R"({"watch":["/a",1],"exclude":"**"})", std::nullopt, std::nullopt, ""},  // wrong types: left as they were
      {R"({"watch":[["/a"]]})", std::nullopt, std::nullopt, ""},
      {R"({"watch":["/a",""]})", std::nullopt, std::nullopt, "watch: an entry is empty"},
      {R"({"exclude":[")" + std::string(5000, 'x') + R"("]})", std::nullopt, std::nullopt,
       "exclude: an entry is longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "brastow.json";
    App app(Config{"https://old", "old"}, path);
    std::string refusal;
    const Config after = app.updateConfig(c.body, &refusal);
    // Lists of the wrong type are skipped without a refusal; only an empty or overlong entry
    // produces one.
    EXPECT_EQ(refusal, c.refusal) << c.body;
    EXPECT_EQ(after.Watch, c.watch) << c.body;
    EXPECT_EQ(after.Exclude, c.exclude) << c.body;
    // A refused list stops the whole update, so nothing is saved and the file is never created.
    if (!c.refusal.empty()) {
      EXPECT_FALSE(std::filesystem::exists(path)) << c.body;
      continue;
    }
    const Config back = loadConfig(path).config;
    EXPECT_EQ(back.Watch, c.watch) << c.body;
    EXPECT_EQ(back.Exclude, c.exclude) << c.body;
    const std::string text = readFile(path);
    // The saved text mentions watch only when the list is set, so a file without lists keeps none.
    EXPECT_EQ(text.find("watch") != std::string::npos, c.watch.has_value()) << text;
  }
  // 65 entries is one past the limit that the message gives as 64.
  const Strings many(65, "/f");
  EXPECT_EQ(listProblem("watch", many, kMaxWatchedFolders), "watch: at most 64 entries");
}

// The names in `dir` other than the ones given.
std::vector<std::string> otherNames(const TempDir& dir, std::initializer_list<std::string> known) {
  // Names come in directory order, unsorted; callers use only the count or whether any are left.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string n = e.path().filename().string();
    if (std::find(known.begin(), known.end(), n) == known.end()) names.push_back(n);
  }
  return names;
}

TEST(ConfigTest, SaveReplacesTheFileWholeAndACrashBeforeTheRenameKeepsTheOld) {
  const Config oldConfig{"https://old.example", "old-key"};
  const Config newConfig{"https://new.example/a-longer-url", "new-key"};
  // The hook's return decides whether the rename happens; false makes the save stop just before
  // it, as a crash there would.
  for (const bool crash : {true, false}) {
    SCOPED_TRACE(crash ? "crash before the rename" : "rename");
    TempDir dir;
    const std::string path = dir / "brastow.json";
    writeConfigFile(path, oldConfig);
    std::string atRename, tempAtRename;
    std::string tempPath;
    mode_t tempMode = 0;
    // The hook receives the temporary path while both files exist, so it can record what each
    // holds at that moment.
    writeConfigFile(path, newConfig, [&](const std::string& temp) {
      tempPath = temp;
      atRename = readFile(path);
      tempAtRename = readFile(temp);
      struct stat st;
      if (::stat(temp.c_str(), &st) == 0) tempMode = st.st_mode & 07777;
      return !crash;
    });
    // Up to the rename the settings file is the old one, whole, and the new
    // content is complete, owner-only, in the same folder.
    EXPECT_EQ(atRename, configFileText(oldConfig));
    EXPECT_EQ(tempAtRename, configFileText(newConfig));
    EXPECT_EQ(tempMode, 0600u);
    // The temporary file sits next to the settings file, so the rename stays within one file
    // system.
    EXPECT_EQ(std::filesystem::path(tempPath).parent_path(), std::filesystem::path(dir.path()));
    // After a crash the old file reads and loads as before; otherwise the new one does.
    EXPECT_EQ(readFile(path), configFileText(crash ? oldConfig : newConfig));
    EXPECT_EQ(loadConfig(path).config.APIKey, crash ? "old-key" : "new-key");
    // Only the crash leaves its temporary file, as a real one would.
    EXPECT_EQ(otherNames(dir, {"brastow.json"}).size(), crash ? 1u : 0u);
  }
}

TEST(ConfigTest, WhatIsNotAPlainFileAtTheSettingsPathIsRefusedAndLeftAlone) {
  struct stat st;
  const struct {
    const char* name;
    std::function<bool(const TempDir&)> plant;  // false: cannot be made here
  } cases[] = {
      {"link to a file",
       [](const TempDir& d) { return ::symlink((d / "target").c_str(), (d / "brastow.json").c_str()) == 0; }},
      {"dangling link",
       [](const TempDir& d) { return ::symlink((d / "absent").c_str(), (d / "brastow.json").c_str()) == 0; }},
      {"FIFO", [](const TempDir& d) { return ::mkfifo((d / "brastow.json").c_str(), 0600) == 0; }},
      {"folder", [](const TempDir& d) { return ::mkdir((d / "brastow.json").c_str(), 0700) == 0; }},
      // A character device needs root to be made.
      {"device",
       [](const TempDir& d) { return ::mknod((d / "brastow.json").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string target = dir.write("target", "another file's content");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    if (!c.plant(dir)) {
      // Only the device may fail to be planted; any other case failing stops the test.
      ASSERT_STREQ(c.name, "device");
      continue;
    }
    const std::string path = dir / "brastow.json";
    // lstat records the planted entry itself, not what a link points to, so its type and mode can
    // be compared afterwards.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    const mode_t planted = st.st_mode;

    App app(Config{"https://old", "old"}, path);
    ::testing::internal::CaptureStderr();
    const Config after = app.updateConfig(R"({"api_key":"kept in memory"})");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The settings hold in memory; the user is told why they were not saved.
    EXPECT_EQ(after.APIKey, "kept in memory");
    EXPECT_EQ(app.config().APIKey, "kept in memory");
    // The message names the path, and the reason, which differs by case, follows "it is ".
    EXPECT_TRUE(err.starts_with("Settings not saved: refusing to replace " + path + ": it is ")) << err;
    EXPECT_TRUE(err.ends_with("\n")) << err;
    // What was planted is still there as it was, and so is the link's target.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, planted);
    // A save that wrote through the link would change the target's content or mode.
    EXPECT_EQ(readFile(target), "another file's content");
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // A save that followed the dangling link would have created this file.
    EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
    // The refused save leaves no temporary file behind.
    EXPECT_TRUE(otherNames(dir, {"brastow.json", "target"}).empty());
  }
}

TEST(ConfigTest, UnwritableFileIsIgnored) {
  TempDir dir;
  // The settings path's folder does not exist, so the save cannot create the file.
  App app(Config{"https://old", "old"}, dir / "missing-folder/brastow.json");
  ::testing::internal::CaptureStderr();
  const Config after = app.updateConfig(R"({"api_key":"kept in memory"})");
  // An ordinary failure to write is not reported.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(after.APIKey, "kept in memory");
  EXPECT_EQ(app.config().APIKey, "kept in memory");
}

}  // namespace
}  // namespace brastow::app
