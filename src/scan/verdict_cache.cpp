#include "scan/verdict_cache.hpp"

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>
#include <thread>

#include "scan/file_system.hpp"
#include "scan/sqlite_guard.hpp"

namespace brastow::scan {

namespace {

// Marks a file as this program's cache ("BVRC"): another program's SQLite
// file named by mistake is left as it is, neither used nor moved aside.
constexpr int kApplicationId = 0x42565243;
// How long a write waits for another process's write before the cache is
// given up for the run.
constexpr int kBusyTimeoutMs = 5000;

// The fixed first part of every SQLite file, which holds its application id.
constexpr std::size_t kHeaderBytes = 100;
constexpr const char* kForeign = "another program's database, left as it is";

std::uint32_t bigEndian(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | b[at + i];
  return v;
}

// Whether a file's first bytes show a sound SQLite header that is not this
// program's. This program's file is empty until it is laid out, and is laid
// out, id and table together, before it is switched to WAL; so a header
// without the id is another program's when it is in WAL mode or has more
// than the one page of an empty database. Anything else (no header, a
// damaged one, an empty database) is left for SQLite to judge.
bool foreignHeader(std::span<const std::uint8_t, kHeaderBytes> h, std::uint64_t fileSize) {
  static constexpr char kMagic[] = "SQLite format 3";  // with its NUL, 16 bytes
  if (std::memcmp(h.data(), kMagic, sizeof kMagic) != 0) return false;
  const std::uint32_t rawPageSize = bigEndian(h, 16, 2);
  const std::uint32_t pageSize = rawPageSize == 1 ? 65536 : rawPageSize;
  if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) return false;
  const std::uint32_t appId = bigEndian(h, 68, 4);
  if (appId == static_cast<std::uint32_t>(kApplicationId)) return false;
  if (appId != 0) return true;
  const bool wal = h[18] == 2 || h[19] == 2;
  return wal || fileSize > pageSize;
}

bool isBusy(int rc) { return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED; }

// Runs `step` again while another process holds the file, for at most the
// busy budget. Switching a new file to WAL and the first look at a file that
// another process is laying out can be refused at once, without SQLite's busy
// handler being asked: it does not wait where waiting could deadlock.
template <typename Step>
int retryWhileBusy(Step step) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    const int rc = step();
    if (!isBusy(rc) || std::chrono::steady_clock::now() >= until) return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

constexpr const char* kCreate =
    "CREATE TABLE verdicts ("
    " service TEXT NOT NULL,"
    " sha256 BLOB NOT NULL,"
    " verdict TEXT NOT NULL,"
    " ransomware_score REAL NOT NULL,"
    " confidence REAL NOT NULL,"
    " model_version TEXT NOT NULL,"
    " answered_at INTEGER NOT NULL,"
    " PRIMARY KEY (service, sha256)) WITHOUT ROWID";
constexpr const char* kSelect =
    "SELECT service, sha256, verdict, ransomware_score, confidence, model_version, answered_at"
    " FROM verdicts WHERE service = ?1 AND sha256 = ?2";
constexpr const char* kUpsert =
    "INSERT INTO verdicts (service, sha256, verdict, ransomware_score, confidence, model_version, answered_at)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
    " ON CONFLICT (service, sha256) DO UPDATE SET verdict = excluded.verdict,"
    " ransomware_score = excluded.ransomware_score, confidence = excluded.confidence,"
    " model_version = excluded.model_version, answered_at = excluded.answered_at";

using Digest = std::array<unsigned char, 32>;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The 32 bytes of a digest in the extractors' form (64 lower-case hex
// digits); anything else is no digest and is neither looked up nor stored.
std::optional<Digest> parseDigest(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i) {
    const int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    d[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return d;
}

std::int64_t systemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void warnOnStderr(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

bool isDamage(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::string columnText(sqlite3_stmt* st, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
}

bool columnNumber(sqlite3_stmt* st, int col, double& out) {
  const int type = sqlite3_column_type(st, col);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return false;
  out = sqlite3_column_double(st, col);
  return std::isfinite(out);
}

}  // namespace

VerdictCache::VerdictCache(std::string path, std::chrono::seconds lifetime, WallClock clock, Warn warn)
    : path_(std::move(path)),
      lifetime_(lifetime),
      clock_(clock ? std::move(clock) : WallClock(systemSeconds)),
      warn_(warn ? std::move(warn) : Warn(warnOnStderr)) {
  std::lock_guard<std::mutex> lock(mu_);
  (void)openFile();
}

VerdictCache::~VerdictCache() {
  std::lock_guard<std::mutex> lock(mu_);
  closeDb();
}

bool VerdictCache::active() const {
  std::lock_guard<std::mutex> lock(mu_);
  return db_ != nullptr;
}

void VerdictCache::closeDb() {
  sqlite3_finalize(select_);
  sqlite3_finalize(upsert_);
  select_ = upsert_ = nullptr;
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

bool VerdictCache::openFile() {
  auto notUsed = [&](const std::string& why) {
    warn_("Verdict cache " + path_ + ": " + why + "; scanning without it");
    return false;
  };
  if (auto guarded = guardSqliteOpens(); !guarded) return notUsed(guarded.error().text());
  (void)takeSqliteRefusal();  // one left by an earlier open is not this one's
  // Created here rather than by SQLite, which would make it readable by all.
  if (auto made = createOwnerOnlyIfMissing(path_); !made) return notUsed(made.error().text());

  // A file another account planted, or one it may write, could answer
  // "benign" for anything and would receive every answer of this user's:
  // neither the file nor any journal beside it is used unless it is the
  // user's own. That is checked on the descriptors SQLite opens
  // (guardSqliteOpens), not on a name looked at beforehand, which could be
  // swapped in between; and no descriptor of ours is opened on these files,
  // since closing it would drop the locks SQLite holds on them.
  if (const int rc = sqlite3_open_v2(path_.c_str(), &db_,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
      rc != SQLITE_OK) {
    fail(rc, "open");
    return false;
  }
  // Told by its header alone, another program's database is left before
  // SQLite reads it as a database, which could roll back its journal or open
  // its WAL. The header is read through SQLite's own descriptor, the one
  // that was checked.
  std::array<std::uint8_t, kHeaderBytes> header{};
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr) {
    closeDb();
    return notUsed("SQLite did not give the opened file");
  }
  // A file shorter than the header reads as zeros after its end.
  if (const int rc = file->pMethods->xRead(file, header.data(), static_cast<int>(header.size()), 0);
      rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) {
    fail(rc, "open");
    return false;
  }
  sqlite3_int64 fileSize = 0;
  if (const int rc = file->pMethods->xFileSize(file, &fileSize); rc != SQLITE_OK) {
    fail(rc, "open");
    return false;
  }
  if (foreignHeader(header, static_cast<std::uint64_t>(fileSize))) {
    closeDb();
    return notUsed(kForeign);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // Closing must not write into a file that turns out to be another's.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);

  // Claimed and laid out in one transaction, so that of two processes that
  // find the same new file, one lays it out and the other sees it done. It
  // comes before anything is changed: another program's file is only read.
  std::int64_t appId = -1, tables = -1;
  int rc = retryWhileBusy([&] {
    appId = tables = -1;
    int r = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (r == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      r = sqlite3_prepare_v2(db_,
                             "SELECT (SELECT application_id FROM pragma_application_id),"
                             " (SELECT count(*) FROM sqlite_schema)",
                             -1, &st, nullptr);
      if (r == SQLITE_OK && (r = sqlite3_step(st)) == SQLITE_ROW) {
        appId = sqlite3_column_int64(st, 0);
        tables = sqlite3_column_int64(st, 1);
        r = SQLITE_OK;
      }
      sqlite3_finalize(st);
    }
    if (r == SQLITE_OK && appId == 0 && tables == 0) {
      r = sqlite3_exec(db_, kCreate, nullptr, nullptr, nullptr);
      if (r == SQLITE_OK)
        r = sqlite3_exec(db_, ("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str(), nullptr, nullptr,
                         nullptr);
    }
    if (r == SQLITE_OK) r = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    // A refused step leaves no half-open transaction behind for the next try.
    if (r != SQLITE_OK && sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return r;
  });
  if (rc != SQLITE_OK) {
    fail(rc, "open");
    return false;
  }
  // This program's files carry its id from the transaction that made their
  // table; one with tables but no id is another program's too.
  if (appId != kApplicationId && (appId != 0 || tables != 0)) {
    closeDb();
    return notUsed(kForeign);
  }

  // WAL lets the agent and brastow-scan read and write one file at once;
  // NORMAL syncing keeps every committed answer through a crash of the process.
  if (rc = retryWhileBusy([&] {
        return sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
      });
      rc != SQLITE_OK) {
    fail(rc, "open");
    return false;
  }
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);

  // A damaged page is found now rather than by some later look-up, and a
  // file cut short shows here as pages that are not there.
  sqlite3_stmt* check = nullptr;
  bool ok = false;
  rc = retryWhileBusy([&] {
    int r = sqlite3_prepare_v2(db_, "PRAGMA quick_check(1)", -1, &check, nullptr);
    if (r == SQLITE_OK && (r = sqlite3_step(check)) == SQLITE_ROW) {
      ok = columnText(check, 0) == "ok";
      r = SQLITE_OK;
    }
    sqlite3_finalize(check);
    check = nullptr;
    return r;
  });
  if (rc == SQLITE_OK && !ok) rc = SQLITE_CORRUPT;
  if (rc == SQLITE_OK) rc = sqlite3_prepare_v3(db_, kSelect, -1, SQLITE_PREPARE_PERSISTENT, &select_, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_prepare_v3(db_, kUpsert, -1, SQLITE_PREPARE_PERSISTENT, &upsert_, nullptr);
  if (rc != SQLITE_OK) {
    fail(rc, "open");
    return false;
  }
  return true;
}

void VerdictCache::fail(int rc, std::string_view during) {
  // sqlite3_open_v2 gives the primary code only.
  const int detail = db_ != nullptr ? sqlite3_extended_errcode(db_) : rc;
  std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  if (why.empty() || why == "not an error") why = sqlite3_errstr(rc);
  closeDb();
  std::string text = "Verdict cache " + path_ + ": " + std::string(during) + ": " + why;
  // SQLite says only that it could not open a file it was refused; the
  // refusal says which file and why.
  if (const SqliteRefusal refused = takeSqliteRefusal(); !refused.file.empty()) {
    // SQLite names the file by its absolute path; it is shown as the cache
    // was named.
    std::string shown = refused.file + ": ";
    const std::string name = lastElement(path_);
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      const std::string tail = name + suffix;
      const std::string& f = refused.file;
      if (f.size() > tail.size() && f.ends_with(tail) &&
          (f[f.size() - tail.size() - 1] == '/' || f[f.size() - tail.size() - 1] == '\\')) {
        shown = *suffix == '\0' ? std::string() : path_ + suffix + ": ";
        break;
      }
    }
    text = "Verdict cache " + path_ + ": " + shown + refused.why;
  } else if (detail == SQLITE_CANTOPEN_SYMLINK) {
    text = "Verdict cache " + path_ + ": it is a symbolic link";
  }
  if (isDamage(rc)) {
    // Moved aside rather than repaired: nothing read from a damaged file can
    // be trusted, and the next run starts a fresh one. Its journal goes with
    // it, so that a new file is never rolled forward by an old journal.
    const std::string aside = path_ + ".corrupt";
    if (auto moved = renameReplacing(path_, aside); moved) {
      (void)removeFileIfPresent(aside + "-wal");
      (void)renameReplacing(path_ + "-wal", aside + "-wal");
      (void)removeFileIfPresent(path_ + "-shm");
      text += "; moved it to " + aside;
    } else {
      text += "; could not move it aside: " + moved.error().text();
    }
  }
  warn_(text + "; scanning without it");
}

std::optional<CachedVerdict> VerdictCache::lookup(std::string_view baseURL, std::string_view sha256) {
  const auto digest = parseDigest(sha256);
  if (!digest) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return std::nullopt;
  sqlite3_stmt* st = select_;
  sqlite3_bind_text(st, 1, baseURL.data(), static_cast<int>(baseURL.size()), SQLITE_STATIC);
  sqlite3_bind_blob(st, 2, digest->data(), static_cast<int>(digest->size()), SQLITE_STATIC);
  const int rc = sqlite3_step(st);
  std::optional<CachedVerdict> found;
  bool sound = false;
  if (rc == SQLITE_ROW) {
    CachedVerdict v;
    // The key read back must be the key asked for: an answer is only ever
    // given for its own digest at its own service.
    const bool sameKey =
        sqlite3_column_type(st, 0) == SQLITE_TEXT && columnText(st, 0) == baseURL &&
        sqlite3_column_type(st, 1) == SQLITE_BLOB && sqlite3_column_bytes(st, 1) == static_cast<int>(digest->size()) &&
        std::memcmp(sqlite3_column_blob(st, 1), digest->data(), digest->size()) == 0;
    sound = sameKey && sqlite3_column_type(st, 2) == SQLITE_TEXT && columnNumber(st, 3, v.ransomwareScore) &&
            columnNumber(st, 4, v.confidence) && sqlite3_column_type(st, 6) == SQLITE_INTEGER;
    if (sound) {
      v.verdict = columnText(st, 2);
      v.modelVersion = columnText(st, 5);
      v.answeredAt = sqlite3_column_int64(st, 6);
      const std::int64_t now = clock_();
      // An answer from the future (the clock was set back) is not trusted to
      // be fresh.
      if (v.answeredAt <= now && now - v.answeredAt < lifetime_.count()) found = std::move(v);
    }
  }
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(rc, "look-up");
  return found;
}

void VerdictCache::store(std::string_view baseURL, std::string_view sha256, const CachedVerdict& answer) {
  const auto digest = parseDigest(sha256);
  if (!digest || !std::isfinite(answer.ransomwareScore) || !std::isfinite(answer.confidence)) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return;
  sqlite3_stmt* st = upsert_;
  sqlite3_bind_text(st, 1, baseURL.data(), static_cast<int>(baseURL.size()), SQLITE_STATIC);
  sqlite3_bind_blob(st, 2, digest->data(), static_cast<int>(digest->size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 3, answer.verdict.data(), static_cast<int>(answer.verdict.size()), SQLITE_STATIC);
  sqlite3_bind_double(st, 4, answer.ransomwareScore);
  sqlite3_bind_double(st, 5, answer.confidence);
  sqlite3_bind_text(st, 6, answer.modelVersion.data(), static_cast<int>(answer.modelVersion.size()), SQLITE_STATIC);
  sqlite3_bind_int64(st, 7, clock_());
  // One statement outside any open transaction is a transaction of its own.
  const int rc = sqlite3_step(st);
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (rc != SQLITE_DONE) fail(rc, "store");
}

std::optional<std::chrono::hours> parseCacheHours(std::string_view text) {
  if (text.empty() || text.size() > 7) return std::nullopt;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > kMaxCacheHours) return std::nullopt;
  return std::chrono::hours(n);
}

std::string verdictCachePathBeside(const std::string& settingsPath) {
  const std::string name = lastElement(settingsPath);
  std::string dir = settingsPath;
  if (name != "." && dir.size() >= name.size() && dir.compare(dir.size() - name.size(), name.size(), name) == 0)
    dir.resize(dir.size() - name.size());
  else
    dir.clear();
  return dir + std::string(kVerdictCacheFile);
}

}  // namespace brastow::scan
