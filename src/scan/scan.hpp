#pragma once
// The per-file steps of a scan: the walk of a directory tree, the local
// examination of one file (size, read, leading bytes, extractor) and the
// service exchange that completes its result row.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "container/container_reader.hpp"
#include "scan/exclude.hpp"
#include "scan/file_system.hpp"
#include "scan/verdict_cache.hpp"
#include "client/scan_client.hpp"
#include "extractor/extract.hpp"
#include "extractor/formats.hpp"
#include "support/error.hpp"

namespace brastow::scan {

// The largest file that is examined (100 MiB).
inline constexpr std::uint64_t kMaxFileSize = 104857600;
// The leading bytes that choose the extractor; a file with fewer is too small.
inline constexpr std::size_t kLeadingBytes = 4;

// One result row; the field names are also its JSON member names.
struct ScanEntry {
  std::string Path;
  std::string FileName;
  std::string Status;
  double Score = 0;
  std::string Detail;
  // For a member of a container: the path inside each container, from the
  // outermost inward (`Path` stays the file on disk). Empty for a file.
  std::vector<std::string> Member{};
};

// Called for every entry of the tree: `info` is its metadata read without
// following a link, or `err` says why the entry could not be examined.
using WalkFunc = std::function<void(const std::string& path, const FileInfo* info, const support::Error* err)>;

// Depth first, each directory before its contents, names in byte order, links
// never descended; `root` is used exactly as given, paths below it are joined
// and cleaned. A root that is itself a link to a folder, one that may be
// followed (followLink), is the one link followed: the folder it leads to is
// walked, its entries shown below the root as named. The paths handed on are for display; each entry's `info`
// carries the native path it was found under, which examineFile opens. A
// root whose metadata cannot be read, an entry whose metadata cannot be read
// (`info` null) and a directory whose names cannot be read (`info` set) get
// the error, and nothing below them is visited; a path past the platform's
// length limit is such an entry. A directory below the root that is the root
// of a kernel file system (kernelFileSystem) is handed on with
// `info->notEntered` set and is not entered; `root` itself always is. The
// walk keeps its own stack, so depth is bounded by the platform's path limit
// alone, not by the thread's stack; it holds the paths of the directory in
// hand and, for each directory on the way down, the names still to be
// visited in it. It always goes on, unless `stop`
// is given and answers true, which ends it before the next entry.
//
// With `exclude`, each entry below the root is matched by its path relative
// to the root, made of the names the walk descended (so a root such as
// "dist/./" or "/" changes nothing). An excluded entry goes to `excluded`
// instead of `fn`, after its metadata is read and before anything else: a
// folder is not listed, a file is never opened. An entry whose metadata
// cannot be read is excluded when it would be as a file or, failing that,
// as a folder, and is handed on as what decided. The root itself is never
// excluded.
using ExcludedFunc = std::function<void(const std::string& path, bool isDir)>;
void walk(const std::string& root, const WalkFunc& fn, const std::function<bool()>& stop = {},
          const ExcludeRules* exclude = nullptr, const ExcludedFunc& excluded = {});

// The row of what the walk could not look at: "error", with "Read error: "
// and the walk's error text.
ScanEntry walkErrorRow(const std::string& path, const support::Error* err);

// The answers of one run (an agent scan, a brastow-scan run) by digest, so
// that one content, as files or as members, costs one request. Bounded: at
// most kMaxAnswers digests, each about 120 bytes (the 32-byte digest, the
// answer with a verdict short enough to be held in place, the table's node
// and bucket): about 32 MiB at the very most, whatever the number of files, a
// run of a million included. Past that, new answers are not kept and their
// contents are sent again. One thread at a time.
class RunAnswers {
 public:
  static constexpr std::size_t kMaxAnswers = std::size_t{1} << 18;
  struct Answer {
    std::string verdict;
    double ransomwareScore = 0;
    double confidence = 0;
  };
  // `sha256` as 64 hexadecimal digits (anything else is never kept).
  const Answer* find(const std::string& sha256) const;
  void remember(const std::string& sha256, Answer a);
  std::size_t size() const { return answers_.size(); }

 private:
  using Digest = std::array<std::uint8_t, 32>;
  struct DigestHash {
    // Every byte counts, mixed: a table keyed by part of the digest would
    // turn quadratic on contents that share that part.
    std::size_t operator()(const Digest& d) const {
      std::uint64_t h = 0xcbf29ce484222325u;
      for (std::uint8_t b : d) h = (h ^ b) * 0x100000001b3u;
      return static_cast<std::size_t>(h ^ (h >> 32));
    }
  };
  static std::optional<Digest> parse(const std::string& hex);
  std::unordered_map<Digest, Answer, DigestHash> answers_;
};

// The verdict cache of a scan, for the service at `baseURL`.
struct ScanCache {
  VerdictCache* store = nullptr;  // none: every file is sent, as without a cache
  std::string baseURL;
  bool refresh = false;  // fresh entries are not used, new answers are stored
  // The run's answers: looked up after the store, kept after each answer.
  RunAnswers* answers = nullptr;
};

// What the local steps found out about one file.
struct Examined {
  ScanEntry row;            // Path and FileName always; the rest when finished
  bool finished = false;    // skipped or failed before any service exchange
  bool read = false;        // the whole content was read (a file that is not an
                            // executable is only read as far as its first bytes)
  FileBytes content;        // what was read
  bool extracted = false;   // an extractor ran: `result` holds its output
  extractor::PEResult result;
  bool cached = false;      // finished with the cache's answer: no extraction, no request
  bool answeredInRun = false;  // finished with an answer of this run: no extraction, no request
  // The content is a container (finished as "Not a PE/ELF/Mach-O file"
  // until its members are read): its entry in the format table.
  const extractor::ContentFormat* container = nullptr;
  // Finished as an error because another file, a link or a folder was in the
  // entry's place when it was opened: nothing of it was read.
  bool replaced = false;
  // The native path the content was read from (a link's: where it leads),
  // and which file that was (FileInfo::device, FileInfo::fileId).
  std::string native;
  std::uint64_t device = 0;
  std::uint64_t fileId = 0;
  // `content` is the whole file (it was short enough for the first read).
  bool contentWhole = false;
  // An executable with a zip appended (a self-extracting program): it has
  // its own row, and the zip's members theirs.
  const extractor::ContentFormat* appended = nullptr;
  // A zip end record was found in the tail of a file whose head is no
  // format of the table (a zip behind a prefix).
  bool zipAtEnd = false;
  // The container is one compressed stream whose head plainly holds nothing
  // to examine (container/stream_head.hpp): it needs no reader.
  bool nothingInside = false;
};

// The rows of a link that is not followed.
inline constexpr const char* kLinkToFolder = "Link to a folder, not followed";
std::string foreignLinkDetail(const LinkTarget& link);

// The read buffer of one scan: room for the largest file examined and the
// byte that shows it grew.
ReadBuffer scanReadBuffer();

// Size check, read of the leading bytes, small check, choice of extractor by
// them, read of the rest and extraction. A link is followed only as
// followLink allows: a link to a file is examined as that file's content
// under the link's path; one to a folder is "skipped" (kLinkToFolder), and
// one that may not be followed is "skipped" with whose it is. A regular file
// is opened without following a link, and must be the file found
// (Examined::replaced otherwise). Never throws; every failure is a
// finished row. The content is read into `buffer` and borrowed from it.
// With a cache, see classifyContent.
Examined examineFile(const std::string& path, const FileInfo& info, ReadBuffer& buffer,
                     const ScanCache* cache = nullptr);
// The same with a buffer of its own, which the content then owns.
Examined examineFile(const std::string& path, const FileInfo& info);
// The first half of examineFile: the size check and the read. A file skipped
// or not read is a finished row; otherwise classifyContent does the rest.
Examined readForExamination(const std::string& path, const FileInfo& info, ReadBuffer& buffer);

// The steps after the read, on `ex.content`: small check, choice of
// extractor by the leading bytes (a container is marked and finished as not
// an executable), extraction. With a cache (not refreshing),
// an executable's digest is looked up first: a fresh answer finishes the row
// as the service's answer would, and the extraction is not run; so does an
// answer of the run (ScanCache::answers), looked up next; otherwise the
// extraction takes the digest from the lookup. `digest`, when not null, is the
// digest of `ex.content` already under way, which both then use.
void classifyContent(Examined& ex, const ScanCache* cache = nullptr, extractor::DigestTask* digest = nullptr);

// The extractor for a content of at least four bytes, or nullptr when its
// leading bytes are none of PE, ELF or Mach-O.
using Extractor = extractor::PEResult (*)(support::Bytes);
Extractor chooseExtractor(support::Bytes content);

// The whole row of one file: examineFile, then askService. The buffer is
// shrunk before the exchange, which may wait a long time.
ScanEntry scanFile(const std::string& path, const FileInfo& info, client::Client& apiClient, ReadBuffer& buffer);
ScanEntry scanFile(const std::string& path, const FileInfo& info, client::Client& apiClient);

// The row of an examined file: a finished row as it is, otherwise the
// ScanRequest of its features sent through `apiClient` and the answer turned
// into the row; with a cache, the answer is also stored.
ScanEntry askService(Examined ex, client::Client& apiClient, const ScanCache* cache = nullptr);

// The row of a service answer: its verdict, its score, and the detail text.
ScanEntry answeredRow(ScanEntry row, const std::string& verdict, double ransomwareScore, double confidence);

// What a run over a tree tells its caller, and how it is stopped.
struct ScanTreeHooks {
  // A file is about to be examined.
  std::function<void(const std::string& path)> starting;
  // Its row, as soon as it is finished; `cached`: the answer came from the
  // verdict cache.
  std::function<void(ScanEntry row, bool cached)> finished;
  // Asked before each entry: true ends the run there (empty: never).
  std::function<bool()> stop;
  // The answers of the whole run, when it is more than this one tree (none:
  // the tree's own).
  RunAnswers* answers = nullptr;
  // How containers are read (none: the defaults).
  const container::ContainerOptions* containers = nullptr;
  // What the walk leaves alone (none: nothing), and where each entry it left
  // alone is told, as the walk tells it (see walk): it has no row.
  const ExcludeRules* exclude = nullptr;
  std::function<void(const std::string& path, bool isDir)> excluded;
  // Asked before each file: true once the run can no longer succeed (the
  // service refuses the key or cannot be reached: ServiceGuard). The walk
  // then goes on only to count the files on disk it would have examined,
  // each told to `notExamined`, with no row.
  std::function<bool()> ended;
  std::function<void(const std::string& path)> notExamined;
};

// A container's members, read by the unpacking child: each executable member
// examined as a file of the same bytes would be (Path the file on disk,
// Member its path inside, FileName its base name) and handed to `member`,
// which returns false to stop the reading (the content it borrows is valid
// for the call only); then the container's own row:
// "skipped" with what was read, or "error" with why not all of it was (damage,
// a limit, encryption, a failure of the reader). `file` is the container's
// examination (see Examined::container); the file the reader opens must be
// the one examined, and when another file or a link is there now, `replaced`
// (when given) is set and nothing was read.
using MemberFunc = std::function<bool(Examined member)>;
ScanEntry examineContainer(const Examined& file, const FileInfo& info, const container::ContainerOptions& options,
                           const ScanCache* cache, const MemberFunc& member, bool* replaced = nullptr);

// The same as scanFile for every row of one file: the file's own, and for a
// container those of its executable members first (each asked of the service,
// at most limits.maxExecutablesSent of them costing a request), each handed
// to `row` as it is finished. `cached`: answered without a request, by the
// store or by the run.
// With `replaced`, a file found replaced when it was opened
// (Examined::replaced) has no row: `replaced` is called instead.
using RowFunc = std::function<void(ScanEntry row, bool cached)>;
void scanFileRows(const std::string& path, const FileInfo& info, client::Client& apiClient, ReadBuffer& buffer,
                  const ScanCache* cache, const container::ContainerOptions& options, const RowFunc& row,
                  const std::function<void()>& replaced = {});

// scanFileRows, and when it fails in any way (running out of memory on one
// file included), the file's own "error" row with the failure's text unless
// its own row was given already: one file must not end a run over many, let
// alone the process.
void scanFileRowsOrFailure(const std::string& path, const FileInfo& info, client::Client& apiClient,
                           ReadBuffer& buffer, const ScanCache* cache, const container::ContainerOptions& options,
                           const RowFunc& row, const std::function<void()>& replaced = {});

// The scan of one tree: every file the walk yields, one after another in walk
// order, goes through scanFile with `apiClient`. A failure of any kind, even
// running out of memory, is that file's row; the run always goes on until the
// walk ends or `stop` says so. What the walk could not look at (a missing
// root, a folder it cannot list, an entry whose metadata it cannot read) is
// an "error" row (walkErrorRow), a kernel file system it did not enter a
// "skipped" row ("Not entered: kernel file system (proc)"), each at its place
// in walk order; `finished` gets them (not cached), `starting` does not, as
// nothing is examined. An excluded entry (ScanTreeHooks::exclude) gets no
// row, only a call of `excluded`. `cache`, when given, answers the files it
// knows (see classifyContent) and keeps the new answers.
void scanTree(const std::string& root, client::Client& apiClient, const ScanTreeHooks& hooks,
              const ScanCache* cache = nullptr);

// The progress messages of one scan. Posting never waits: a message that
// finds the queue full is dropped.
class ProgressQueue {
 public:
  explicit ProgressQueue(std::size_t capacity = 100) : capacity_(capacity) {}
  // False when the message was dropped.
  bool post(std::string message);
  std::optional<std::string> take();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> items_;
  std::size_t capacity_;
};

}  // namespace brastow::scan
