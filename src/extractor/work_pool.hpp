#pragma once
// Threads kept for the extraction's parallel steps: the parts of a large
// input's statistics and its digest. Starting a thread costs tens of
// microseconds, as much as scanning a few dozen kilobytes, and a run over
// many files would otherwise start a dozen per file; a pool keeps the ones it
// has started and starts another only when none is idle.
//
// A batch is a job and a count: job(i) runs once for each i < count, on the
// pool's threads or on the thread that waits for the batch, which takes every
// index no pool thread has taken yet. So a batch always finishes, even when
// every pool thread is busy elsewhere or none could be started. Jobs must not
// throw.

#include <cstddef>
#include <functional>
#include <utility>

namespace brastow::extractor {

class WorkBatch {
 public:
  WorkBatch(std::size_t count, std::function<void(std::size_t)> job) : job_(std::move(job)), count_(count) {}
  WorkBatch(const WorkBatch&) = delete;
  WorkBatch& operator=(const WorkBatch&) = delete;
  // Waits for the batch if it was started and not finished.
  ~WorkBatch();

  // Offers the batch to the pool, asking for up to `helpers` threads (more
  // are started, up to a limit, when fewer are idle).
  void start(std::size_t helpers);
  // Runs the indexes no pool thread has taken, then waits for the others.
  void finish();

 private:
  friend class WorkPool;
  std::function<void(std::size_t)> job_;
  std::size_t count_;
  std::size_t next_ = 0;  // the next index to hand out; guarded by the pool's lock
  std::size_t done_ = 0;  // indexes that have run; guarded by the pool's lock
  std::size_t wanted_ = 0;  // pool threads still asked for; guarded by the pool's lock
  bool started_ = false;
  bool finished_ = false;
};

// Runs job(i) for every i < count, on the calling thread and up to count - 1
// pool threads, and returns when all have run.
void runParallel(std::size_t count, const std::function<void(std::size_t)>& job);

}  // namespace brastow::extractor
