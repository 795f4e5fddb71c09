#pragma once
// The cache of the service's answers, kept in an SQLite file and keyed by
// (service base URL, SHA-256), so that a file whose bytes the same service
// has judged lately costs no request. Opt-in: without it every file is sent.
//
// The cache can only ever cost a request, never give a wrong row: any
// trouble with the file (not SQLite, damaged, locked, disk full, read-only)
// is told once on standard error and the cache is off for the rest of the
// run; a damaged file is also moved aside, so that the next run starts a
// fresh one. Nor is a file used that another account could have planted or
// may write: the file and its journals must be the user's own (see
// scan::Ownership), and a link is never followed. Another program's SQLite
// file is recognised before anything in it is changed, and left as it is.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace brastow::scan {

// The file's name, beside the settings file.
inline constexpr std::string_view kVerdictCacheFile = "brastow-verdicts.db";
inline constexpr std::chrono::hours kDefaultCacheLifetime{24};
// Longest lifetime that can be asked for (about a hundred years).
inline constexpr std::int64_t kMaxCacheHours = 876000;

// One stored answer.
struct CachedVerdict {
  std::string verdict;
  double ransomwareScore = 0;
  double confidence = 0;
  std::string modelVersion;
  std::int64_t answeredAt = 0;  // seconds since 1970, UTC
};

class VerdictCache {
 public:
  // Seconds since 1970 (the default reads the system clock).
  using WallClock = std::function<std::int64_t()>;
  // Where the one warning goes (the default writes a line to standard error).
  using Warn = std::function<void(const std::string& text)>;

  // Opens the file at `path`, creating it owner-only when it is missing.
  // Never fails: a file that cannot be used leaves the cache off.
  VerdictCache(std::string path, std::chrono::seconds lifetime, WallClock clock = {}, Warn warn = {});
  ~VerdictCache();
  VerdictCache(const VerdictCache&) = delete;
  VerdictCache& operator=(const VerdictCache&) = delete;

  // A fresh answer (younger than the lifetime) for exactly this digest at
  // exactly this service, or nothing.
  std::optional<CachedVerdict> lookup(std::string_view baseURL, std::string_view sha256);
  // Keeps an answer received now (its `answeredAt` is the clock's time, not
  // the argument's), replacing an older one for the same key; one
  // transaction, so a crash loses at most this answer.
  void store(std::string_view baseURL, std::string_view sha256, const CachedVerdict& answer);

  // False once the file could not be used.
  bool active() const;
  const std::string& path() const { return path_; }

 private:
  bool openFile();
  // Turns the cache off after `rc`, with one warning; a damaged file is
  // moved aside.
  void fail(int rc, std::string_view during);
  void closeDb();

  mutable std::mutex mu_;
  const std::string path_;
  const std::chrono::seconds lifetime_;
  WallClock clock_;
  Warn warn_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
};

// A lifetime in whole hours, 1 to kMaxCacheHours, written in plain decimal
// digits; anything else is nothing.
std::optional<std::chrono::hours> parseCacheHours(std::string_view text);

// The cache file that belongs beside the settings file at `settingsPath`.
std::string verdictCachePathBeside(const std::string& settingsPath);

}  // namespace brastow::scan
