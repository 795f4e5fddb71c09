// The verdict cache's file on its own: keys, lifetime, and files it cannot use.
// Portable: the Windows build runs it too.

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scan/verdict_cache.hpp"

namespace brastow::scan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kURL = "https://scan.example";
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

class Folder {
 public:
  Folder() {
    std::mt19937_64 gen(std::random_device{}());
    path_ = fs::temp_directory_path() / ("brastow-cache-test-" + std::to_string(gen()));
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// A cache whose clock the test sets, and whose warnings it collects.
struct Opened {
  std::int64_t now = 1'700'000'000;
  std::vector<std::string> warnings;
  VerdictCache cache;
  Opened(const std::string& path, std::chrono::seconds lifetime = 24h)
      : cache(
            path, lifetime, [this] { return now; }, [this](const std::string& w) { warnings.push_back(w); }) {}
};

TEST(VerdictCache, AnswersOnlyItsOwnKeyWhileFresh) {
  Folder dir;
  Opened o(dir.file("v.db"), 10s);
  ASSERT_TRUE(o.cache.active());
  o.cache.store(kURL, kDigest, CachedVerdict{"malware", 0.1 + 0.2, 0.987654321, "m-7", 0});

  std::string otherDigest = kDigest;
  otherDigest.back() = '9';
  std::string upperDigest = kDigest;
  upperDigest[0] = 'F';
  const struct {
    const char* name;
    std::string url, digest;
    std::int64_t age;
    bool hit;
  } rows[] = {
      {"same key, just stored", kURL, kDigest, 0, true},
      {"one second before the lifetime ends", kURL, kDigest, 9, true},
      {"at the lifetime", kURL, kDigest, 10, false},
      {"answered in the future", kURL, kDigest, -1, false},
      {"another digest", kURL, otherDigest, 0, false},
      {"upper-case digits are no digest", kURL, upperDigest, 0, false},
      {"a digest cut short", kURL, kDigest.substr(0, 63), 0, false},
      {"the URL with a slash more", kURL + "/", kDigest, 0, false},
      {"another service", "https://other.example", kDigest, 0, false},
  };
  const std::int64_t storedAt = o.now;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    o.now = storedAt + r.age;
    auto got = o.cache.lookup(r.url, r.digest);
    ASSERT_EQ(got.has_value(), r.hit);
    if (r.hit) {
      EXPECT_EQ(got->verdict, "malware");
      EXPECT_EQ(got->ransomwareScore, 0.1 + 0.2);  // the very same double
      EXPECT_EQ(got->confidence, 0.987654321);
      EXPECT_EQ(got->modelVersion, "m-7");
      EXPECT_EQ(got->answeredAt, storedAt);
    }
  }

  // A newer answer replaces the old one and starts its lifetime again; the
  // file keeps it for the next process.
  o.now = storedAt + 100;
  o.cache.store(kURL, kDigest, CachedVerdict{"benign", 0, 1, "", 0});
  Opened again(dir.file("v.db"), 10s);
  again.now = storedAt + 105;
  auto got = again.cache.lookup(kURL, kDigest);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->verdict, "benign");
  EXPECT_TRUE(o.warnings.empty() && again.warnings.empty());
#ifndef _WIN32
  EXPECT_EQ(fs::status(dir.file("v.db")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(VerdictCache, AFileItCannotUseLeavesItOffWithOneWarning) {
  const struct {
    const char* name;
    std::string content;
    bool movedAside;
  } rows[] = {
      {"text", "these are not the pages of a database\n", true},
      {"a database header and nothing else", std::string("SQLite format 3\0", 16) + std::string(84, '\xff'), true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Folder dir;
    const std::string path = dir.file("v.db");
    std::ofstream(path, std::ios::binary) << r.content;
    {
      Opened o(path);
      EXPECT_FALSE(o.cache.active());
      ASSERT_EQ(o.warnings.size(), 1u);
      EXPECT_NE(o.warnings[0].find(path), std::string::npos) << o.warnings[0];
      o.cache.store(kURL, kDigest, CachedVerdict{"benign", 0, 1, "", 0});
      EXPECT_FALSE(o.cache.lookup(kURL, kDigest));
      EXPECT_EQ(o.warnings.size(), 1u);
    }
    EXPECT_EQ(fs::exists(path + ".corrupt"), r.movedAside);
    // The next run starts a fresh file.
    Opened next(path);
    EXPECT_TRUE(next.cache.active());
    EXPECT_TRUE(next.warnings.empty());
  }
}

TEST(VerdictCache, PathBesideTheSettingsAndHours) {
  EXPECT_EQ(verdictCachePathBeside("brastow.json"), "brastow-verdicts.db");
  Folder dir;
  EXPECT_EQ(verdictCachePathBeside(dir.file("conf.json")), dir.file("brastow-verdicts.db"));
  const std::pair<const char*, std::int64_t> hours[] = {
      {"24", 24}, {"1", 1}, {"876000", 876000}, {"0", -1}, {"876001", -1}, {"-3", -1}, {"1.5", -1}, {"", -1}, {" 2", -1},
  };
  for (const auto& [text, want] : hours) {
    auto got = parseCacheHours(text);
    EXPECT_EQ(got ? got->count() : -1, want) << text;
  }
}

}  // namespace
}  // namespace brastow::scan
