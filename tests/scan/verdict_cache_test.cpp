// The verdict cache's file on its own: keys, lifetime, and files it cannot use.
// Portable: the Windows build runs it too.

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scan/verdict_cache.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include "app/other_account.hpp"
#endif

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
  // The names in the folder, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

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

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs SQL on a database of another program's making.
void makeDatabase(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Another program's SQLite file named by mistake is neither used nor
// changed: not switched to WAL, not laid out, no journal made beside it.
TEST(VerdictCache, AnotherProgramsDatabaseIsLeftAsItIs) {
  const struct {
    const char* name;
    std::string sql;
  } rows[] = {
      {"another id", "PRAGMA application_id=287454020; CREATE TABLE t(x); INSERT INTO t VALUES(1)"},
      {"another id, WAL", "PRAGMA journal_mode=WAL; PRAGMA application_id=287454020; CREATE TABLE t(x)"},
      {"no id, a table", "CREATE TABLE t(x); INSERT INTO t VALUES(1)"},
      // One page, as an empty database: only what SQLite reads tells it apart.
      {"no id, only a view", "CREATE VIEW v AS SELECT 1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Folder dir;
    const std::string path = dir.file("theirs.db");
    makeDatabase(path, r.sql);
    const std::string before = bytesOf(path);
    const std::vector<std::string> names = dir.names();
    {
      Opened o(path);
      EXPECT_FALSE(o.cache.active());
      ASSERT_EQ(o.warnings.size(), 1u);
      EXPECT_EQ(o.warnings[0],
                "Verdict cache " + path + ": another program's database, left as it is; scanning without it");
      o.cache.store(kURL, kDigest, CachedVerdict{"benign", 0, 1, "", 0});
    }
    EXPECT_EQ(bytesOf(path), before);
    EXPECT_EQ(dir.names(), names);
  }
}

#ifndef _WIN32
// A cache file, or a journal beside it, that is not the user's own is not
// used, and is left as it was; the one warning names the file and why.
TEST(VerdictCache, AFileThatIsNotTheUsersOwnIsNotUsed) {
  const struct {
    const char* name;
    const char* planted;  // the name changed or made
    std::function<void(const Folder&)> plant;
    std::string why;      // the warning after "Verdict cache <path>: "
  } rows[] = {
      {"writable by all", "v.db", [](const Folder& d) { ::chmod(d.file("v.db").c_str(), 0666); },
       "it is writable by group or others (mode 0666)"},
      {"a WAL writable by the group", "v.db-wal",
       [](const Folder& d) {
         std::ofstream(d.file("v.db-wal"));
         ::chmod(d.file("v.db-wal").c_str(), 0660);
       },
       "{dir}/v.db-wal: it is writable by group or others (mode 0660)"},
      {"a link in place of the shared memory", "v.db-shm",
       [](const Folder& d) { EXPECT_EQ(::symlink(d.file("elsewhere").c_str(), d.file("v.db-shm").c_str()), 0); },
       "{dir}/v.db-shm: it is a symbolic link"},
      {"a link to the user's own cache", "v.db",
       [](const Folder& d) {
         fs::rename(d.file("v.db"), d.file("elsewhere"));
         EXPECT_EQ(::symlink(d.file("elsewhere").c_str(), d.file("v.db").c_str()), 0);
       },
       "it is a symbolic link"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Folder dir;
    const std::string path = dir.file("v.db");
    {
      Opened own(path);
      own.cache.store(kURL, kDigest, CachedVerdict{"malware", 1, 1, "", 0});
    }
    std::ofstream(dir.file("elsewhere"), std::ios::app);
    r.plant(dir);
    struct stat planted;
    ASSERT_EQ(::lstat(dir.file(r.planted).c_str(), &planted), 0);
    const std::string before = bytesOf(dir.file("elsewhere")) + bytesOf(path);
    const std::vector<std::string> names = dir.names();
    {
      Opened o(path);
      EXPECT_FALSE(o.cache.active());
      EXPECT_FALSE(o.cache.lookup(kURL, kDigest));
      std::string why = r.why;
      if (why.starts_with("{dir}")) why.replace(0, 5, dir.file("").substr(0, dir.file("").size() - 1));
      ASSERT_EQ(o.warnings.size(), 1u);
      EXPECT_EQ(o.warnings[0], "Verdict cache " + path + ": " + why + "; scanning without it");
    }
    struct stat after;
    ASSERT_EQ(::lstat(dir.file(r.planted).c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, planted.st_mode);
    EXPECT_EQ(bytesOf(dir.file("elsewhere")) + bytesOf(path), before);
    // Nothing was removed (an empty journal of the user's may be left).
    const std::vector<std::string> now = dir.names();
    EXPECT_TRUE(std::includes(now.begin(), now.end(), names.begin(), names.end()));
  }
}

// Another account plants a cache in a shared folder (the sticky bit lets it
// create names there but not remove the owner's): mode 0666, this program's
// application id, and "benign" for a file it knows to be malware. Or it
// plants only a WAL beside the owner's own cache.
TEST(VerdictCache, ACachePlantedByAnotherAccountIsNotUsed) {
  brastow::testing::OtherAccount other;
  if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
  brastow::testing::TempDir top;
  const std::string shared = brastow::testing::makeSharedFolder(top, "team");
  const std::string path = shared + "/brastow-verdicts.db";
  const std::string theirs = top / "theirs.db";
  {
    Opened made(theirs);
    made.cache.store(kURL, kDigest, CachedVerdict{"benign", 0, 1, "", 0});
  }
  ::chmod(theirs.c_str(), 0644);
  const std::string uid = std::to_string(other.uid());
  const struct {
    const char* name;
    std::function<bool()> plant;
    std::string why;
  } rows[] = {
      {"the cache, writable by all", [&] { return other.plant(theirs, path, "0666"); },
       "it is owned by another account (uid " + uid + ")"},
      {"the cache, its own", [&] { return other.plant(theirs, path, "0644"); },
       "it is owned by another account (uid " + uid + ")"},
      {"a WAL beside the owner's cache",
       [&] {
         bool made = Opened(path).cache.active();
         return made && other.run("touch " + path + "-wal");
       },
       path + "-wal: it is owned by another account (uid " + uid + ")"},
      {"a journal beside the owner's cache, to be rolled back into it",
       [&] {
         bool made = Opened(path).cache.active();
         return made && other.run("printf journal > " + path + "-journal");
       },
       path + "-journal: it is owned by another account (uid " + uid + ")"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(r.plant());
    const std::vector<std::string> names = [&] {
      std::vector<std::string> n;
      for (const auto& e : fs::directory_iterator(shared)) n.push_back(e.path().string() + ":" + bytesOf(e.path().string()));
      std::sort(n.begin(), n.end());
      return n;
    }();
    {
      Opened o(path);
      EXPECT_FALSE(o.cache.active());
      EXPECT_FALSE(o.cache.lookup(kURL, kDigest));
      o.cache.store(kURL, kDigest, CachedVerdict{"malware", 1, 1, "", 0});
      ASSERT_EQ(o.warnings.size(), 1u);
      EXPECT_EQ(o.warnings[0], "Verdict cache " + path + ": " + r.why + "; scanning without it");
    }
    std::vector<std::string> after;
    for (const auto& e : fs::directory_iterator(shared)) after.push_back(e.path().string() + ":" + bytesOf(e.path().string()));
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, names);
    // Removed as root: the sticky bit keeps the files apart, not root.
    for (const auto& e : fs::directory_iterator(shared)) fs::remove(e.path());
  }
}
#endif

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
