#include "extractor/work_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace brastow::extractor {

// One pool per process, never destroyed: its threads wait for work until the
// process ends, so no exit path has to stop them first.
class WorkPool {
 public:
  static WorkPool& instance() {
    static WorkPool* pool = new WorkPool;
    return *pool;
  }

  void start(WorkBatch& b, std::size_t helpers) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(&b);
    // brastow-features runs at most 1024 jobs, each wanting at most its
    // digest and its parts at once; past the limit the waiting threads do
    // the work themselves.
    constexpr std::size_t kMaxThreads = 1024;
    b.wanted_ = std::min(helpers, b.count_);
    wanted_ += b.wanted_;
    // A thread counts as idle until it has taken an index, so the ones just
    // woken for an earlier batch are not counted twice.
    while (idle_ < wanted_ && threads_ < kMaxThreads) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (...) {
        break;  // no thread to be had: the batch's own thread runs it
      }
      ++threads_;
      ++idle_;
    }
    work_.notify_all();
  }

  void finish(WorkBatch& b) {
    std::unique_lock<std::mutex> lock(mu_);
    while (b.next_ < b.count_) {
      const std::size_t i = take(b, false);
      lock.unlock();
      b.job_(i);
      lock.lock();
      ++b.done_;
    }
    done_.wait(lock, [&b] { return b.done_ == b.count_; });
  }

 private:
  WorkPool() = default;

  // The next index of `b`, which leaves the queue once every index is
  // handed out. A pool thread taking one gives one of the help the batch
  // asked for; the batch's own thread taking one leaves less to help with.
  std::size_t take(WorkBatch& b, bool byPool) {
    const std::size_t i = b.next_++;
    const std::size_t left = b.count_ - b.next_;
    const std::size_t wanted = byPool && b.wanted_ > 0 ? b.wanted_ - 1 : b.wanted_;
    const std::size_t keep = std::min(wanted, left);
    wanted_ -= b.wanted_ - keep;
    b.wanted_ = keep;
    if (left == 0) queue_.erase(std::find(queue_.begin(), queue_.end(), &b));
    return i;
  }

  void serve() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      work_.wait(lock, [this] { return !queue_.empty(); });
      WorkBatch& b = *queue_.front();
      const std::size_t i = take(b, true);
      --idle_;
      lock.unlock();
      b.job_(i);
      lock.lock();
      ++idle_;
      // The batch's thread may return as soon as this is seen, so `b` is not
      // touched after it.
      if (++b.done_ == b.count_) done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_, done_;
  std::deque<WorkBatch*> queue_;
  std::size_t idle_ = 0;     // threads waiting for an index
  std::size_t wanted_ = 0;   // indexes that queued batches still want pool threads for
  std::size_t threads_ = 0;
};

WorkBatch::~WorkBatch() {
  if (started_ && !finished_) finish();
}

void WorkBatch::start(std::size_t helpers) {
  if (started_ || count_ == 0) return;
  started_ = true;
  WorkPool::instance().start(*this, helpers);
}

void WorkBatch::finish() {
  if (finished_) return;
  finished_ = true;
  if (!started_) {
    for (std::size_t i = next_; i < count_; ++i) job_(i);
    next_ = done_ = count_;
    return;
  }
  WorkPool::instance().finish(*this);
}

void runParallel(std::size_t count, const std::function<void(std::size_t)>& job) {
  WorkBatch batch(count, job);
  if (count > 1) batch.start(count - 1);
  batch.finish();
}

}  // namespace brastow::extractor
