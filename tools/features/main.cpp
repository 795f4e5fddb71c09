// brastow-features [-j N] [--password TEXT] PATH...: what a scan would send, without sending
// it. Each PATH is walked as a scan walks it, each file goes through the
// scan's own local steps, and one JSON object per file is printed on its own
// line: "path", "status" (ok, skipped or error), "detail", "sha256",
// "file_size" and "features" (the 2381 numbers, or null). "sha256" and
// "file_size" are those of the content when it was read whole, and empty and
// 0 otherwise (a file that is not an executable is only read as far as its
// first bytes). What the walk could not look at (a missing PATH, a folder it
// cannot list, an entry whose metadata it cannot read) has an error line of
// the same shape at its place, as a scan gives it a row, and makes the exit
// status 1; a kernel file system below a PATH has a skipped line and is not
// entered.
//
// A container (an archive, a compressed file, a disk image) is opened as the
// scan opens it: each executable member gets a line of its own before the
// container's, with "member" (its path inside each container, outermost
// first) after "path", and the container's line says what was read, as its
// row in a scan does. --password TEXT is tried on encrypted members. At most
// kMaxMemberLines executables of one file are examined (a line of 2,381
// numbers is some 25 KB, and the lines of a file are held until it is done);
// the container's line says when it stopped there.
//
// -j N examines N files at a time (default: one per processor); the lines
// come in the order of the arguments and of the walk all the same. Each job
// reads into its own buffer, which keeps at most 32 MiB between files, and
// only one job at a time reads a file that the walk found larger than that,
// so the memory of a run stays within the largest file plus 32 MiB per job
// (a link's own size is what the walk finds, so a link is not held back).
// With -j 1 the next file is read, and its digest started, while one is
// examined (see ReadAhead), within the same bound. Processors that the jobs
// leave over split the statistics of each file of 256 KiB or more between
// them (with -j 1 on eight processors, a large file's statistics run on seven
// threads beside its digest); the numbers are the same either way.

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brastow_version.hpp"
#include "extractor/content_stats.hpp"
#include "scan/scan.hpp"
#include "support/json_writer.hpp"
#include "support/sha256.hpp"

namespace {

using brastow::scan::Examined;

// What one line says, taken from the examination so that the content it
// read can be let go before the line is written out.
struct Row {
  std::string path;
  std::vector<std::string> member;  // a member's path inside its containers
  std::string memberLines;          // a container's: the lines of its members, before its own
  bool ok = false;
  std::string status, detail, sha256;
  std::int64_t fileSize = 0;
  std::unique_ptr<brastow::extractor::FeatureVector> features;
};

Row rowOf(const std::string& path, Examined ex) {
  Row r;
  r.path = path;
  r.ok = !ex.finished;
  if (ex.extracted) {
    r.sha256 = std::move(ex.result.SHA256);
    r.fileSize = ex.result.FileSize;
  } else if (ex.read) {
    r.sha256 = brastow::support::Sha256Hex(ex.content.bytes());
    r.fileSize = static_cast<std::int64_t>(ex.content.size());
  }
  if (r.ok) {
    r.features = std::move(ex.result.Features);
  } else {
    r.status = std::move(ex.row.Status);
    r.detail = std::move(ex.row.Detail);
  }
  return r;
}

std::string errorLine(const std::string& path, const std::string& detail) {
  brastow::support::JsonWriter w;
  w.beginObject().key("path").string(path).key("status").string("error").key("detail").string(detail);
  w.key("sha256").string("").key("file_size").integer(0).key("features").null().endObject();
  return w.text() + "\n";
}

// The row as one line of JSON, newline included.
std::string lineOf(const Row& r) {
  auto write = [&](const std::string& status, const std::string& detail, bool withFeatures) {
    brastow::support::JsonWriter w;
    w.beginObject().key("path").string(r.path);
    if (!r.member.empty()) {
      w.key("member").beginArray();
      for (const std::string& m : r.member) w.string(m);
      w.endArray();
    }
    w.key("status").string(status).key("detail").string(detail);
    w.key("sha256").string(r.sha256).key("file_size").integer(r.fileSize).key("features");
    if (withFeatures) {
      w.numbers(r.features->ToSlice());
    } else {
      w.null();
    }
    w.endObject();
    return w.take();
  };
  auto text = r.ok ? write("ok", "", true) : write(r.status, r.detail, false);
  if (!text) text = write("error", text.error().text(), false);
  std::string out = r.memberLines + std::move(*text);
  out.push_back('\n');
  return out;
}

constexpr std::uint64_t kMaxMemberLines = 1000;

// How containers are read: set once, before any file is examined.
brastow::container::ContainerOptions gContainers;

std::string lineText(const Row& row);

// The row of an examined file, with the lines of its members when it is a
// container.
Row rowWithMembers(const std::string& path, const brastow::scan::FileInfo& info, Examined ex) {
  if (ex.container == nullptr) return rowOf(path, std::move(ex));
  Examined file;
  file.row = ex.row;
  file.container = ex.container;
  Row own = rowOf(path, std::move(ex));
  std::uint64_t given = 0;
  bool stopped = false;
  const brastow::scan::ScanEntry row =
      brastow::scan::examineContainer(file, info, gContainers, nullptr, [&](Examined m) {
        if (given++ >= kMaxMemberLines) {
          stopped = true;
          return false;
        }
        std::vector<std::string> member = m.row.Member;
        Row r = rowOf(path, std::move(m));
        r.member = std::move(member);
        own.memberLines += lineText(r);
        return true;
      });
  own.ok = false;
  own.status = row.Status;
  own.detail = row.Detail;
  if (stopped) {
    own.status = "error";
    own.detail += " (limit reached: more than " + std::to_string(kMaxMemberLines) + " executables; the rest was not read)";
  }
  return own;
}

class LargeFileGate {
 public:
  void enter() {
    std::unique_lock<std::mutex> lock(mu_);
    free_.wait(lock, [&] { return !taken_; });
    taken_ = true;
  }
  void leave() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      taken_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable free_;
  bool taken_ = false;
};

// One line of the output: a file's row, or the line of what the walk could
// not look at or did not enter.
struct Task {
  std::string path;
  brastow::scan::FileInfo info;
  bool walkError = false;  // not a file: `text` is the line already
  std::string text;         // the line
  bool done = false;
  std::unique_ptr<Row> row;  // with -j 1: examined, its line still to be made
};

// The row of a file whose examination failed with `what`.
std::unique_ptr<Row> errorRow(const std::string& path, const char* what) {
  auto row = std::make_unique<Row>();
  row->path = path;
  row->status = "error";
  row->detail = what;
  return row;
}

// The file's row; the content read for it is let go before it returns.
std::unique_ptr<Row> examine(const Task& t, brastow::scan::ReadBuffer& buffer, LargeFileGate* gate) {
  const bool large = gate != nullptr && t.info.size > static_cast<std::int64_t>(brastow::scan::ReadBuffer::kRetain);
  if (large) gate->enter();
  std::unique_ptr<Row> row;
  try {
    row = std::make_unique<Row>(rowWithMembers(t.path, t.info, brastow::scan::examineFile(t.path, t.info, buffer)));
  } catch (const std::exception& e) {
    // Running out of memory on one file is that file's row, as in a scan.
    row = errorRow(t.path, e.what());
  }
  buffer.shrink();
  if (large) gate->leave();
  return row;
}

std::string lineText(const Row& row) {
  try {
    return lineOf(row);
  } catch (const std::exception& e) {
    return errorLine(row.path, e.what());
  }
}

// Examines the files on `jobs` threads and hands their lines back in the
// order they were given. At most a few lines per job wait to be printed.
class Jobs {
 public:
  explicit Jobs(unsigned jobs) {
    for (unsigned i = 0; i < jobs; ++i) workers_.emplace_back([this] { work(); });
  }
  ~Jobs() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    work_.notify_all();
    for (auto& w : workers_) w.join();
  }
  void add(std::shared_ptr<Task> t) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(t));
    work_.notify_one();
  }
  void waitFor(const Task& t) {
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [&] { return t.done; });
  }

 private:
  void work() {
    brastow::scan::ReadBuffer buffer = brastow::scan::scanReadBuffer();
    for (;;) {
      std::shared_ptr<Task> t;
      {
        std::unique_lock<std::mutex> lock(mu_);
        work_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;
        t = std::move(queue_.front());
        queue_.pop_front();
      }
      std::string text = lineText(*examine(*t, buffer, &gate_));
      {
        std::lock_guard<std::mutex> lock(mu_);
        t->text = std::move(text);
        t->done = true;
      }
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_, done_;
  std::deque<std::shared_ptr<Task>> queue_;
  bool closing_ = false;
  LargeFileGate gate_;
  std::vector<std::thread> workers_;
};

void print(const Task& t) { std::fwrite(t.text.data(), 1, t.text.size(), stdout); }

// The line of a walk entry that is not a file: none for a folder walked
// into, an error line for what the walk could not look at (and `status` 1),
// a skipped line for a folder not entered.
std::optional<std::string> walkLine(const std::string& path, const brastow::scan::FileInfo* info,
                                    const brastow::support::Error* err, int& status) {
  std::unique_ptr<Row> row;
  if (err != nullptr || info == nullptr) {
    row = errorRow(path, brastow::scan::walkErrorRow(path, err).Detail.c_str());
    status = 1;
  } else if (!info->notEntered.empty()) {
    row = errorRow(path, ("Not entered: " + info->notEntered).c_str());
    row->status = "skipped";
  } else {
    return std::nullopt;
  }
  return lineText(*row);
}

// With -j 1 the lines are made and printed on a thread of their own, in the
// order they come, while the next file is examined: 2,381 numbers in JSON
// take about as long as the statistics of a 100 KiB file. At most kAhead
// rows wait, each holding its vector.
class LineWriter {
 public:
  LineWriter() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::exception&) {
      // No thread to be had: lines are written as they come.
    }
  }
  ~LineWriter() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void add(std::shared_ptr<Task> t) {
    if (!thread_.joinable()) {
      write(*t);
      return;
    }
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return queue_.size() < kAhead; });
    queue_.push_back(std::move(t));
    changed_.notify_all();
  }

 private:
  static constexpr std::size_t kAhead = 16;

  static void write(Task& t) {
    if (t.row) {
      t.text = lineText(*t.row);
      t.row.reset();
    }
    print(t);
  }
  void run() {
    for (;;) {
      std::shared_ptr<Task> t;
      {
        std::unique_lock<std::mutex> lock(mu_);
        changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;
        t = std::move(queue_.front());
        queue_.pop_front();
      }
      changed_.notify_all();
      write(*t);
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Task>> queue_;
  bool closing_ = false;
  std::thread thread_;
};

// With -j 1 the walk and each file's read run on a thread of their own, one
// file ahead of its examination, and an executable's digest starts as soon as
// it is read: the digest of the next file runs while this one's statistics
// do. Two read buffers take turns. What is held beside the file being
// examined stays within 32 MiB: the file ahead, read (or digested, for a
// mapping) only up to kAheadUpTo while another is held, and what the first
// buffer keeps between files, kAheadUpTo too (the second keeps nothing).
class ReadAhead {
 public:
  struct Item {
    std::shared_ptr<Task> task;
    brastow::scan::Examined ex;
    // The digest of an executable's content, started as soon as it is read;
    // destroyed (which waits for it) before the content.
    std::unique_ptr<brastow::extractor::DigestTask> digest;
    int buffer = -1;  // the buffer holding the content, or -1
  };

  // A reader walking `roots`, or nullptr when no thread is to be had.
  static std::unique_ptr<ReadAhead> start(char** roots, int count) {
    auto reader = std::unique_ptr<ReadAhead>(new ReadAhead(roots, count));
    try {
      reader->thread_ = std::thread([r = reader.get()] { r->run(); });
    } catch (const std::exception&) {
      return nullptr;
    }
    return reader;
  }
  ~ReadAhead() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // The next item in the order of the walk; false once all are taken.
  bool next(Item& out) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return ended_ || !items_.empty(); });
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    changed_.notify_all();
    return true;
  }
  // The item's content is let go: its buffer may take the next file.
  void release(Item& item) {
    if (item.buffer < 0) return;
    buffers_[item.buffer].shrink();
    std::lock_guard<std::mutex> lock(mu_);
    free_[item.buffer] = true;
    item.buffer = -1;
    changed_.notify_all();
  }
  // 1 when the walk reported an error, 0 otherwise; once next() is false.
  int status() const { return status_; }

 private:
  static constexpr std::size_t kQueued = 64;  // walk errors queued at most
  static constexpr std::size_t kAheadUpTo = brastow::scan::ReadBuffer::kRetain / 2;
  static constexpr std::size_t kCapacity = static_cast<std::size_t>(brastow::scan::kMaxFileSize) + 1;

  ReadAhead(char** roots, int count)
      : roots_(roots),
        count_(count),
        buffers_{brastow::scan::ReadBuffer(kCapacity, kAheadUpTo), brastow::scan::ReadBuffer(kCapacity, 0)} {}

  void push(Item item) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return closing_ || items_.size() < kQueued; });
    items_.push_back(std::move(item));
    changed_.notify_all();
  }
  // A free buffer, and both (no other file held) for a large file; -1 when
  // closing.
  int takeBuffer(bool large) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return closing_ || (large ? free_[0] && free_[1] : free_[0] || free_[1]); });
    if (closing_) return -1;
    const int b = free_[0] ? 0 : 1;
    free_[b] = false;
    return b;
  }
  void run() {
    for (int i = 0; i < count_; ++i) {
      brastow::scan::walk(roots_[i], [&](const std::string& path, const brastow::scan::FileInfo* info,
                                         const brastow::support::Error* err) {
        Item item;
        item.task = std::make_shared<Task>();
        item.task->path = path;
        if (err != nullptr || info->isDir()) {
          auto line = walkLine(path, info, err, status_);
          if (!line) return;
          item.task->walkError = true;
          item.task->text = std::move(*line);
        } else {
          item.task->info = *info;
          const bool large = info->size > static_cast<std::int64_t>(kAheadUpTo);
          item.buffer = takeBuffer(large);
          if (item.buffer < 0) return;
          try {
            item.ex = brastow::scan::readForExamination(path, *info, buffers_[item.buffer]);
            const brastow::support::Bytes content = item.ex.content.bytes();
            if (!item.ex.finished && item.ex.read && content.size() <= kAheadUpTo &&
                brastow::scan::chooseExtractor(content) != nullptr)
              item.digest = std::make_unique<brastow::extractor::DigestTask>(content);
          } catch (const std::exception& e) {
            // Running out of memory on one file is that file's row, as in a scan.
            item.ex = brastow::scan::Examined();
            item.ex.finished = true;
            item.ex.row.Status = "error";
            item.ex.row.Detail = e.what();
          }
        }
        push(std::move(item));
      });
    }
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    changed_.notify_all();
  }

  char** roots_;
  int count_;
  brastow::scan::ReadBuffer buffers_[2];
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Item> items_;
  bool free_[2] = {true, true};
  bool ended_ = false, closing_ = false;
  int status_ = 0;  // written by the walk's thread, read after it ended
  std::thread thread_;
};

// The rows of -j 1: read ahead by `reader`, examined here, written by the
// writer. Returns the exit status.
int examineInTurn(ReadAhead& reader) {
  LineWriter writer;
  ReadAhead::Item item;
  while (reader.next(item)) {
    if (!item.task->walkError) {
      try {
        if (!item.ex.finished) brastow::scan::classifyContent(item.ex, nullptr, item.digest.get());
        item.digest.reset();
        item.task->row = std::make_unique<Row>(rowWithMembers(item.task->path, item.task->info, std::move(item.ex)));
      } catch (const std::exception& e) {
        item.task->row = errorRow(item.task->path, e.what());
      }
      item.digest.reset();
      item.ex = brastow::scan::Examined();
      reader.release(item);
    }
    writer.add(std::move(item.task));
  }
  return reader.status();
}

// The N of "-j N" or "-jN"; 0 when it is not a whole number from 1 up.
unsigned parseJobs(const char* text) {
  char* end = nullptr;
  const unsigned long n = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || n == 0 || n > 1024 || text[0] == '-') return 0;
  return static_cast<unsigned>(n);
}

// The threads that split a large file's statistics, for a job whose share of
// the processors is `share`. From three up, one processor of the share is left
// to the file's digest and the rest split the statistics. With two, the
// digest, about half as long as the statistics, would leave its processor
// idle for most of the file, so the statistics take three parts that the two
// processors share (one 100 MiB file on two processors: 2.6 times the digest
// unsplit, 2.0 in two parts, 1.7 in three or four).
unsigned scanThreadsFor(unsigned share) {
  if (share <= 1) return 1;
  return share == 2 ? 3 : share - 1;
}

const char kUsage[] =
    "usage: brastow-features [-j N] [--password TEXT] [--] PATH...\n"
    "Prints what a scan would send for each file under each PATH, without sending it:\n"
    "one JSON object per line with \"path\", \"status\" (ok, skipped or error), \"detail\",\n"
    "\"sha256\", \"file_size\" and \"features\" (the 2381 numbers, or null). The executable\n"
    "members of a container (an archive, a compressed file, a disk image) get lines of\n"
    "their own, with \"member\", before the container's.\n"
    "\n"
    "options:\n"
    "  -j N       examine N files at a time (default: one per processor); the lines\n"
    "             come in the order of the walk all the same\n"
    "  --password TEXT  tried on the encrypted members of containers\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "  --         the arguments after it are paths, even when they begin with -\n"
    "\n"
    "exit status: 0, or 1 when a PATH could not be walked, or 2 for a usage error\n";

int usageError(const std::string& text) {
  std::fprintf(stderr, "brastow-features: %s\nusage: brastow-features [-j N] [--password TEXT] [--] PATH... (--help for more)\n",
               text.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  int first = 1;
  // Options come before the paths; "--" ends them, and "-" alone is a path.
  for (; first < argc && argv[first][0] == '-' && argv[first][1] != '\0'; ++first) {
    const std::string a = argv[first];
    if (a == "--") {
      ++first;
      break;
    }
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (a == "--version") {
      std::printf("brastow-features %s\n", brastow::kVersion);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (a == "--password" || a.starts_with("--password=")) {
      if (a == "--password" && first + 1 >= argc) return usageError("--password takes a text");
      gContainers.password = a == "--password" ? std::string(argv[++first]) : a.substr(11);
      continue;
    }
    if (a.starts_with("-j")) {
      const char* n = a.size() > 2 ? argv[first] + 2 : (first + 1 < argc ? argv[++first] : "");
      jobs = parseJobs(n);
      if (jobs == 0) return usageError("-j takes a whole number from 1 to 1024");
      continue;
    }
    return usageError("unknown option " + a.substr(0, a.find('=')));
  }
  if (first >= argc) return usageError("no PATH to examine");
  brastow::extractor::setContentScanThreads(scanThreadsFor(std::max(1u, std::thread::hardware_concurrency()) / jobs));
  static char outBuf[1 << 16];
  std::setvbuf(stdout, outBuf, _IOFBF, sizeof outBuf);
  if (jobs == 1) {
    if (auto reader = ReadAhead::start(argv + first, argc - first)) {
      const int status = examineInTurn(*reader);
      std::fflush(stdout);
      return status;
    }
  }
  int status = 0;

  // With one job and no thread to read ahead, the files are walked, read and
  // examined here, one after another.
  std::unique_ptr<Jobs> pool = jobs > 1 ? std::make_unique<Jobs>(jobs) : nullptr;
  std::unique_ptr<LineWriter> writer = pool ? nullptr : std::make_unique<LineWriter>();
  brastow::scan::ReadBuffer buffer = jobs > 1 ? brastow::scan::ReadBuffer(0) : brastow::scan::scanReadBuffer();
  std::deque<std::shared_ptr<Task>> pending;
  const std::size_t window = 4 * static_cast<std::size_t>(jobs);
  auto printFirst = [&] {
    pool->waitFor(*pending.front());
    print(*pending.front());
    pending.pop_front();
  };
  for (int i = first; i < argc; ++i) {
    brastow::scan::walk(argv[i], [&](const std::string& path, const brastow::scan::FileInfo* info,
                                    const brastow::support::Error* err) {
      auto t = std::make_shared<Task>();
      t->path = path;
      if (err != nullptr || info->isDir()) {
        auto line = walkLine(path, info, err, status);
        if (!line) return;
        t->walkError = true;
        t->text = std::move(*line);
        t->done = true;
      } else {
        t->info = *info;
      }
      if (writer) {
        if (!t->walkError) t->row = examine(*t, buffer, nullptr);
        writer->add(std::move(t));
        return;
      }
      pending.push_back(t);
      if (!t->walkError) pool->add(t);
      while (pending.size() > window) printFirst();
    });
  }
  while (!pending.empty()) printFirst();
  writer.reset();
  std::fflush(stdout);
  return status;
}
