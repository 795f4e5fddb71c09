#include "app/config.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "test_util.hpp"

namespace brastow::app {
namespace {

using brastow::testing::readFile;
using brastow::testing::TempDir;

const Config kDefaults{BRASTOW_DEFAULT_SERVER_URL, BRASTOW_DEFAULT_API_KEY};

TEST(ConfigTest, DefaultsAreTheBuildSettings) {
  EXPECT_EQ(defaultConfig().ServerURL, kDefaults.ServerURL);
  EXPECT_EQ(defaultConfig().APIKey, "placeholder-api-token-unset");
}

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
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "brastow.json";
    if (c.content != nullptr) dir.write("brastow.json", c.content);
    const Config got = loadConfig(path);
    EXPECT_EQ(got.ServerURL, c.url) << c.name;
    EXPECT_EQ(got.APIKey, c.key) << c.name;
    // Loading never creates the file.
    EXPECT_EQ(std::filesystem::exists(path), c.content != nullptr) << c.name;
  }
}

TEST(ConfigTest, SavedFileHasExactBytesAndOwnerOnlyMode) {
  TempDir dir;
  const std::string path = dir / "brastow.json";
  // An existing file with a wider mode is narrowed as well as rewritten.
  dir.write("brastow.json", "old content that is longer than the new one .................................");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  App app(Config{"https://scan.example/a?b=<1>&c", "key \"q\" \\ \xe2\x80\xa8"}, path);
  app.saveConfig();
  EXPECT_EQ(readFile(path),
            "{\n"
            "  \"server_url\": \"https://scan.example/a?b=\\u003c1\\u003e\\u0026c\",\n"
            "  \"api_key\": \"key \\\"q\\\" \\\\ \\u2028\"\n"
            "}");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // What is saved loads back unchanged.
  const Config back = loadConfig(path);
  EXPECT_EQ(back.ServerURL, "https://scan.example/a?b=<1>&c");
  EXPECT_EQ(back.APIKey, "key \"q\" \\ \xe2\x80\xa8");

  std::filesystem::remove(path);
  App fresh(kDefaults, path);
  fresh.saveConfig();
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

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
    EXPECT_EQ(readFile(path), configFileText(after)) << c.body;
  }
}

TEST(ConfigTest, UnwritableFileIsIgnored) {
  TempDir dir;
  App app(Config{"https://old", "old"}, dir / "missing-folder/brastow.json");
  const Config after = app.updateConfig(R"({"api_key":"kept in memory"})");
  EXPECT_EQ(after.APIKey, "kept in memory");
  EXPECT_EQ(app.config().APIKey, "kept in memory");
}

}  // namespace
}  // namespace brastow::app
