#pragma once
// The run over many files that a front end (brastow-features, a folder
// watcher, brastow-scan) drives: entries come in from a source, in the order
// of a walk or of the changes seen, each file is read and examined, and the
// results go out to the front end in the order the entries came, whatever
// the number of jobs. The front end says what a result is (a row, a line)
// and what is done with it; the pipeline owns the threads, the read buffers
// and the bounds on what is held.
//
// Memory stays within the largest file plus 32 MiB per job. With several
// jobs, each reads into its own buffer, which keeps at most 32 MiB between
// files, and only one job at a time reads a file the source found larger than
// that (a link's own size is what a walk finds, so a link is not held back);
// at most four results per job wait to be delivered. With one job the next
// file is read, and its digest started, while one is examined, and the
// results are readied and delivered on a thread of their own, at most 16
// waiting (see ReadAheadBuffers for the bound). A failure of any kind on one
// file is that file's result (step_failure.hpp); the run goes on.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "extractor/content_stats.hpp"
#include "scan/scan.hpp"

namespace brastow::scan {

struct PipelineOptions {
  unsigned jobs = 1;                 // files examined at a time, from 1 up
  const ScanCache* cache = nullptr;  // see classifyContent
};

// What the front end makes of the entries, and where the results go. R is
// its result for one entry, movable.
template <class R>
struct PipelineSteps {
  // The result of an entry that is not a file: what the source could not
  // look at (`err`, or no `info`), or a folder (nothing for one walked into).
  // Runs on the thread that feeds.
  std::function<std::optional<R>(const std::string& path, const FileInfo* info, const support::Error* err)> entry;
  // The result of a file once read and examined (a finished examination
  // too); on the examining thread, and it may throw.
  std::function<R(const std::string& path, const FileInfo& info, Examined ex)> examined;
  // The result of a file whose handling threw `what`: its error row.
  std::function<R(const std::string& path, const char* what)> failed;
  // Optional: readies a result for delivery (its text made, its bulk let
  // go) before it waits, off the delivering thread when there are jobs.
  // Must not throw.
  std::function<void(R&)> prepare;
  // Takes the results one at a time, in order, on one thread. Must not throw.
  std::function<void(R)> deliver;
};

// Hands every entry to `feed`, as a walk does (WalkFunc), and returns when
// there are no more; `stopped` turns true when the pipeline gives up early
// (entries fed then are dropped), for a walk's `stop`.
using PipelineSource = std::function<void(const WalkFunc& feed, const std::function<bool()>& stopped)>;

// The threads that split a large file's statistics when `jobs` files are
// examined at a time on this machine's processors, for
// extractor::setContentScanThreads.
unsigned contentScanThreadsFor(unsigned jobs);

// Lets one file larger than what a read buffer keeps be read at a time.
class LargeFileGate {
 public:
  // Held while a file of `size` bytes is read and examined; passes at once
  // when the gate is null or the file is not large.
  class Pass {
   public:
    Pass(LargeFileGate* gate, std::int64_t size);
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    LargeFileGate* gate_ = nullptr;
  };

 private:
  std::mutex mu_;
  std::condition_variable free_;
  bool taken_ = false;
};

// A file read ahead of its examination.
struct FileReadAhead {
  Examined ex;
  // The digest of an executable's content, started as soon as it is read;
  // declared after `ex`, so it is destroyed (which waits for it) first.
  std::unique_ptr<extractor::DigestTask> digest;
  std::optional<std::string> failure;  // what the read threw
  int buffer = -1;                     // the buffer holding the content, or -1
};

// The two read buffers of one job that reads ahead, taking turns: one file
// is examined while the next is read into the other buffer and digested.
// What is held beside the file being examined stays within 32 MiB: the file
// ahead, read (or digested, for a mapping) only up to kAheadUpTo while
// another is held, and what the first buffer keeps between files, kAheadUpTo
// too (the second keeps nothing). A file larger than that waits for both.
class ReadAheadBuffers {
 public:
  static constexpr std::size_t kAheadUpTo = ReadBuffer::kRetain / 2;
  ReadAheadBuffers();
  // Waits for a buffer and reads the file into it; nothing once stopped.
  std::optional<FileReadAhead> read(const std::string& path, const FileInfo& info);
  // The file's content is let go: its buffer may take the next file.
  void release(FileReadAhead& file);
  // Waiting reads give up.
  void stop();

 private:
  int take(bool large);

  ReadBuffer buffers_[2];
  std::mutex mu_;
  std::condition_variable changed_;
  bool free_[2] = {true, true};
  bool stopped_ = false;
};

// Feeds the entries of `source` through `steps` (see the top of this file)
// and returns once every result is delivered.
template <class R>
void runPipeline(const PipelineOptions& options, const PipelineSteps<R>& steps, const PipelineSource& source);

}  // namespace brastow::scan

#include "scan/pipeline_run.hpp"
