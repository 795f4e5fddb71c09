#pragma once
// A bounded queue between threads: producers wait for room, consumers for an
// item. The bound is what keeps a fast producer (a walk, a read ahead) from
// holding more than a few results in memory, whatever the tree.
//
// Two ways to end it. close() is the normal end: nothing more is taken in,
// and what is queued is still handed out, after which pop gives nothing.
// stop() ends it at once: waiting pushes and pops return empty-handed and
// what was queued is dropped, so a producer that is being abandoned never
// blocks.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace brastow::scan {

template <class T>
class BlockingQueue {
 public:
  // `capacity` of at least 1: items held at most.
  explicit BlockingQueue(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Waits for room and queues `item`; false, the item dropped, once the
  // queue is closed or stopped.
  bool push(T item) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    notEmpty_.notify_one();
    return true;
  }

  // Waits for the oldest item and takes it; nothing once the queue is closed
  // and empty, or stopped.
  std::optional<T> pop() {
    std::optional<T> out;
    {
      std::unique_lock<std::mutex> lock(mu_);
      notEmpty_.wait(lock, [&] { return !items_.empty() || closed_; });
      if (items_.empty() || stopped_) return out;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    notFull_.notify_one();
    return out;
  }

  void close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  void stop() {
    std::deque<T> dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = stopped_ = true;
      dropped.swap(items_);
    }
    notFull_.notify_all();
    notEmpty_.notify_all();
    // `dropped` goes here, outside the lock: an item's destructor may wait
    // (a digest under way) or touch another queue.
  }

  bool stopped() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stopped_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;   // set by close() and by stop()
  bool stopped_ = false;  // set by stop()
};

}  // namespace brastow::scan
