// brastow-features [-j N] PATH...: what a scan would send, without sending
// it. Each PATH is walked as a scan walks it, each file goes through the
// scan's own local steps, and one JSON object per file is printed on its own
// line: "path", "status" (ok, skipped or error), "detail", "sha256",
// "file_size" and "features" (the 2381 numbers, or null). "sha256" and
// "file_size" are those of the content when it was read whole, and empty and
// 0 otherwise (a file that is not an executable is only read as far as its
// first bytes).
//
// -j N examines N files at a time (default: one per processor); the lines
// come in the order of the arguments and of the walk all the same. Each job
// reads into its own buffer, which keeps at most 32 MiB between files, and
// only one job at a time reads a file that the walk found larger than that,
// so the memory of a run stays within the largest file plus 32 MiB per job
// (a link's own size is what the walk finds, so a link is not held back).
// Processors that the jobs leave over split the statistics of each file of
// 256 KiB or more between them (with -j 1 on eight processors, a large file's
// statistics run on seven threads beside its digest); the numbers are the
// same either way.

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "extractor/content_stats.hpp"
#include "scan/scan.hpp"
#include "support/json_writer.hpp"
#include "support/sha256.hpp"

namespace {

using brastow::scan::Examined;

std::string line(const std::string& path, const Examined& ex) {
  const bool ok = !ex.finished;
  std::string sha256;
  std::int64_t fileSize = 0;
  if (ex.extracted) {
    sha256 = ex.result.SHA256;
    fileSize = ex.result.FileSize;
  } else if (ex.read) {
    sha256 = brastow::support::Sha256Hex(ex.content.bytes());
    fileSize = static_cast<std::int64_t>(ex.content.size());
  }
  auto write = [&](const std::string& status, const std::string& detail, bool withFeatures) {
    brastow::support::JsonWriter w;
    w.beginObject().key("path").string(path).key("status").string(status).key("detail").string(detail);
    w.key("sha256").string(sha256).key("file_size").integer(fileSize).key("features");
    if (withFeatures) {
      w.numbers(ex.result.Features->ToSlice());
    } else {
      w.null();
    }
    w.endObject();
    return w.take();
  };
  auto text = ok ? write("ok", "", true) : write(ex.row.Status, ex.row.Detail, false);
  if (text) return std::move(*text);
  // A feature that is not a finite number cannot be written as JSON.
  return write("error", text.error().text(), false).value();
}

// Lets one job at a time hold a file larger than what a buffer keeps.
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

// One line of the output: a file's row, or a walk error for standard error.
struct Task {
  std::string path;
  brastow::scan::FileInfo info;
  bool walkError = false;
  std::string text;
  bool done = false;
};

std::string examine(const Task& t, brastow::scan::ReadBuffer& buffer, LargeFileGate* gate) {
  const bool large = gate != nullptr && t.info.size > static_cast<std::int64_t>(brastow::scan::ReadBuffer::kRetain);
  if (large) gate->enter();
  std::string out;
  try {
    out = line(t.path, brastow::scan::examineFile(t.path, t.info, buffer));
  } catch (const std::exception& e) {
    // Running out of memory on one file is that file's row, as in a scan.
    brastow::support::JsonWriter w;
    w.beginObject().key("path").string(t.path).key("status").string("error").key("detail").string(e.what());
    w.key("sha256").string("").key("file_size").integer(0).key("features").null().endObject();
    out = w.text();
  }
  buffer.shrink();
  if (large) gate->leave();
  out.push_back('\n');
  return out;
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
      std::string text = examine(*t, buffer, &gate_);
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

void print(const Task& t) {
  if (t.walkError) {
    // A scan passes over these without a row; here they are at least named.
    std::fflush(stdout);
    std::fprintf(stderr, "brastow-features: %s\n", t.text.c_str());
    return;
  }
  std::fwrite(t.text.data(), 1, t.text.size(), stdout);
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

}  // namespace

int main(int argc, char** argv) {
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  int first = 1;
  if (first < argc && std::strncmp(argv[first], "-j", 2) == 0) {
    const char* n = argv[first][2] != '\0' ? argv[first] + 2 : (first + 1 < argc ? argv[++first] : "");
    jobs = parseJobs(n);
    ++first;
  }
  if (first >= argc || jobs == 0) {
    std::fprintf(stderr, "usage: brastow-features [-j N] PATH...\n");
    return 2;
  }
  brastow::extractor::setContentScanThreads(scanThreadsFor(std::max(1u, std::thread::hardware_concurrency()) / jobs));
  static char outBuf[1 << 16];
  std::setvbuf(stdout, outBuf, _IOFBF, sizeof outBuf);
  int status = 0;

  // With one job everything runs here, one file after another.
  std::unique_ptr<Jobs> pool = jobs > 1 ? std::make_unique<Jobs>(jobs) : nullptr;
  brastow::scan::ReadBuffer buffer = jobs > 1 ? brastow::scan::ReadBuffer(0) : brastow::scan::scanReadBuffer();
  std::deque<std::shared_ptr<Task>> pending;
  const std::size_t window = 4 * static_cast<std::size_t>(jobs);
  auto printFirst = [&] {
    if (pool) pool->waitFor(*pending.front());
    print(*pending.front());
    pending.pop_front();
  };
  for (int i = first; i < argc; ++i) {
    brastow::scan::walk(argv[i], [&](const std::string& path, const brastow::scan::FileInfo* info,
                                    const brastow::support::Error* err) {
      auto t = std::make_shared<Task>();
      t->path = path;
      if (err != nullptr) {
        t->walkError = true;
        t->text = err->text();
        t->done = true;
        status = 1;
      } else if (info->isDir()) {
        return;
      } else {
        t->info = *info;
      }
      pending.push_back(t);
      if (!t->walkError) {
        if (pool) {
          pool->add(t);
        } else {
          t->text = examine(*t, buffer, nullptr);
          t->done = true;
        }
      }
      while (pending.size() > (pool ? window : 0)) printFirst();
    });
  }
  while (!pending.empty()) printFirst();
  std::fflush(stdout);
  return status;
}
