#pragma once
// The threads of runPipeline (pipeline.hpp): included by it, not on its own.

#include <deque>
#include <exception>
#include <future>
#include <thread>
#include <vector>

#include "scan/blocking_queue.hpp"
#include "scan/step_failure.hpp"

namespace brastow::scan::pipeline_detail {

inline bool isEntry(const FileInfo* info, const support::Error* err) {
  return err != nullptr || info == nullptr || info->isDir();
}

// The steps with the pipeline's rule around them.
template <class R>
class Stages {
 public:
  Stages(const PipelineOptions& options, const PipelineSteps<R>& steps) : options_(options), steps_(steps) {}

  const PipelineSteps<R>& steps() const { return steps_; }
  unsigned jobs() const { return options_.jobs < 1 ? 1 : options_.jobs; }

  // `step`'s result, or the file's error row when it throws.
  template <class Step>
  R guarded(const std::string& path, Step&& step) const {
    return orFailure(std::forward<Step>(step), [&](const char* what) { return steps_.failed(path, what); });
  }

  // The whole examination of one file into `buffer`; the content read for
  // it is let go before it returns.
  R examine(const std::string& path, const FileInfo& info, ReadBuffer& buffer, LargeFileGate* gate) const {
    LargeFileGate::Pass pass(gate, info.size);
    R result =
        guarded(path, [&] { return steps_.examined(path, info, examineFile(path, info, buffer, options_.cache)); });
    buffer.shrink();
    return result;
  }

  // The examination of a file read ahead; its buffer is released.
  R examine(const std::string& path, const FileInfo& info, FileReadAhead& file, ReadAheadBuffers& buffers) const {
    R result = guarded(path, [&] {
      if (file.failure) return steps_.failed(path, file.failure->c_str());
      if (!file.ex.finished) classifyContent(file.ex, options_.cache, file.digest.get());
      file.digest.reset();
      return steps_.examined(path, info, std::move(file.ex));
    });
    file.digest.reset();
    file.ex = Examined();
    buffers.release(file);
    return result;
  }

  void prepare(R& result) const {
    if (steps_.prepare) steps_.prepare(result);
  }

 private:
  const PipelineOptions& options_;
  const PipelineSteps<R>& steps_;
};

// Readies and delivers the results in the order they are added, on a thread
// of its own (or, when none is to be had, as they are added).
template <class R>
class Deliverer {
 public:
  static constexpr std::size_t kWaiting = 16;

  explicit Deliverer(const Stages<R>& stages) : stages_(stages), queue_(kWaiting) {
    try {
      thread_ = std::thread([this] {
        while (std::optional<R> r = queue_.pop()) hand(std::move(*r));
      });
    } catch (const std::exception&) {
      // No thread to be had: results are delivered as they come.
    }
  }
  ~Deliverer() {
    queue_.close();
    if (thread_.joinable()) thread_.join();
  }
  Deliverer(const Deliverer&) = delete;
  Deliverer& operator=(const Deliverer&) = delete;

  void add(R result) {
    if (thread_.joinable()) {
      queue_.push(std::move(result));
    } else {
      hand(std::move(result));
    }
  }

 private:
  void hand(R result) {
    stages_.prepare(result);
    stages_.steps().deliver(std::move(result));
  }

  const Stages<R>& stages_;
  BlockingQueue<R> queue_;
  std::thread thread_;
};

// Examines files on a number of threads, each with its own read buffer.
template <class R>
class Jobs {
 public:
  Jobs(const Stages<R>& stages, std::size_t queued) : stages_(stages), queue_(queued) {
    try {
      for (unsigned i = 0; i < stages.jobs(); ++i) workers_.emplace_back([this] { work(); });
    } catch (const std::exception&) {
      // Fewer threads than asked for: the ones started do the work.
    }
  }
  ~Jobs() {
    queue_.close();
    for (std::thread& w : workers_) w.join();
  }
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  bool running() const { return !workers_.empty(); }
  // The file's result, readied, once a job has examined it.
  std::future<R> add(const std::string& path, const FileInfo& info) {
    auto job = std::make_unique<Job>(Job{path, info, {}});
    std::future<R> done = job->done.get_future();
    queue_.push(std::move(job));
    return done;
  }

 private:
  struct Job {
    std::string path;
    FileInfo info;
    std::promise<R> done;
  };

  void work() {
    ReadBuffer buffer = scanReadBuffer();
    while (std::optional<std::unique_ptr<Job>> job = queue_.pop()) {
      Job& j = **job;
      R result = stages_.examine(j.path, j.info, buffer, &gate_);
      stages_.prepare(result);
      j.done.set_value(std::move(result));
    }
  }

  const Stages<R>& stages_;
  BlockingQueue<std::unique_ptr<Job>> queue_;
  LargeFileGate gate_;
  std::vector<std::thread> workers_;
};

// Several jobs: the entries are fed here, and at most four results per job
// wait, in order, to be delivered here.
template <class R>
void runJobs(const Stages<R>& stages, Jobs<R>& jobs, std::size_t window, const PipelineSource& source) {
  std::deque<std::future<R>> pending;
  auto deliverFirst = [&] {
    stages.steps().deliver(pending.front().get());
    pending.pop_front();
  };
  source(
      [&](const std::string& path, const FileInfo* info, const support::Error* err) {
        if (isEntry(info, err)) {
          std::optional<R> result = stages.steps().entry(path, info, err);
          if (!result) return;
          stages.prepare(*result);
          std::promise<R> ready;
          ready.set_value(std::move(*result));
          pending.push_back(ready.get_future());
        } else {
          pending.push_back(jobs.add(path, *info));
        }
        while (pending.size() > window) deliverFirst();
      },
      [] { return false; });
  while (!pending.empty()) deliverFirst();
}

// One job, no thread to read ahead: each file is read and examined here,
// one after another.
template <class R>
void runInTurn(const Stages<R>& stages, const PipelineSource& source) {
  Deliverer<R> deliverer(stages);
  ReadBuffer buffer = scanReadBuffer();
  source(
      [&](const std::string& path, const FileInfo* info, const support::Error* err) {
        if (isEntry(info, err)) {
          if (std::optional<R> result = stages.steps().entry(path, info, err)) deliverer.add(std::move(*result));
        } else {
          deliverer.add(stages.examine(path, *info, buffer, nullptr));
        }
      },
      [] { return false; });
}

// One job: the source and each file's read run on a thread of their own,
// one file ahead of its examination here; an executable's digest starts as
// soon as it is read, so the digest of the next file runs while this one's
// statistics do. False when no thread is to be had.
template <class R>
bool runReadingAhead(const Stages<R>& stages, const PipelineSource& source) {
  struct Ahead {
    std::string path;
    FileInfo info;
    std::optional<R> entry;  // the result of an entry that is not a file
    FileReadAhead file;
  };
  // Entries that are not files, which hold no buffer, queued at most.
  constexpr std::size_t kQueued = 64;
  ReadAheadBuffers buffers;
  BlockingQueue<Ahead> queue(kQueued);
  auto feed = [&](const std::string& path, const FileInfo* info, const support::Error* err) {
    Ahead a;
    a.path = path;
    if (isEntry(info, err)) {
      a.entry = stages.steps().entry(path, info, err);
      if (!a.entry) return;
    } else {
      a.info = *info;
      std::optional<FileReadAhead> file = buffers.read(path, *info);
      if (!file) return;
      a.file = std::move(*file);
    }
    queue.push(std::move(a));
  };
  std::thread reader;
  try {
    reader = std::thread([&] {
      source(feed, [&] { return queue.stopped(); });
      queue.close();
    });
  } catch (const std::exception&) {
    return false;
  }
  // On the way out, early or not, the reader gives up and is waited for.
  struct Join {
    BlockingQueue<Ahead>& queue;
    ReadAheadBuffers& buffers;
    std::thread& reader;
    ~Join() {
      queue.stop();
      buffers.stop();
      reader.join();
    }
  } join{queue, buffers, reader};
  Deliverer<R> deliverer(stages);
  while (std::optional<Ahead> a = queue.pop()) {
    if (a->entry) {
      deliverer.add(std::move(*a->entry));
    } else {
      deliverer.add(stages.examine(a->path, a->info, a->file, buffers));
    }
  }
  return true;
}

}  // namespace brastow::scan::pipeline_detail

namespace brastow::scan {

template <class R>
void runPipeline(const PipelineOptions& options, const PipelineSteps<R>& steps, const PipelineSource& source) {
  const pipeline_detail::Stages<R> stages(options, steps);
  if (stages.jobs() > 1) {
    const std::size_t window = 4 * static_cast<std::size_t>(stages.jobs());
    pipeline_detail::Jobs<R> jobs(stages, window + 1);
    if (jobs.running()) {
      pipeline_detail::runJobs(stages, jobs, window, source);
      return;
    }
  } else if (pipeline_detail::runReadingAhead(stages, source)) {
    return;
  }
  pipeline_detail::runInTurn(stages, source);
}

}  // namespace brastow::scan
