/*
 * The Watcher's public calls run on the caller's thread and talk to an Engine whose own thread,
 * started here and joined on destruction, does the watching. Requests (requeue, examineAgain) are
 * put in the engine's lists under its mutex, then the system's wait is woken so the engine takes
 * them at once. next() takes settled files from the ready queue under the same mutex, waiting on
 * readyChanged.
 */
#include "scan/watcher_engine.hpp"

namespace brastow::scan {

Watcher::Watcher(WatchOptions options, std::function<void(const std::string&)> message)
    : engine_(std::make_unique<Engine>(std::move(options), std::move(message))) {
  engine_->thread = std::thread([e = engine_.get()] { e->run(); });
}

Watcher::~Watcher() {
  stop();
  if (engine_->thread.joinable()) engine_->thread.join();
}

void Watcher::stop() {
  engine_->stopping = true;
  engine_->system.wake();
  // Taken before notifying, so that a waiter that checked `stopping` just before it was set is
  // already waiting and does not miss the notify.
  std::lock_guard lock(engine_->mu);
  engine_->readyChanged.notify_all();
}

bool Watcher::next(WatchedFile& out) {
  for (;;) {
    const Next n = next(out, std::chrono::hours(24));
    if (n != Next::Timeout) return n == Next::File;
  }
}

Watcher::Next Watcher::next(WatchedFile& out, std::chrono::milliseconds timeout) {
  Engine& e = *engine_;
  std::unique_lock lock(e.mu);
  if (!e.readyChanged.wait_for(lock, timeout, [&] { return e.stopping || !e.ready.empty(); })) return Next::Timeout;
  if (e.stopping) return Next::Stopped;
  const bool wasFull = e.ready.size() >= kMaxReady;
  out = std::move(e.ready.front());
  e.ready.pop_front();
  // Own files sit at the front of `ready`; readyOwn counts them, so own files keep being inserted
  // after the last one.
  if (e.readyOwn > 0) --e.readyOwn;
  lock.unlock();
  // The engine stopped settling while the queue was full.
  if (wasFull) e.system.wake();
  return Next::File;
}

bool Watcher::examineAgain(const WatchedFile& file) {
  Engine& e = *engine_;
  if (file.quiet >= e.options.longestQuiet) return false;
  // With quiet 1 s and longestQuiet 30 s, the periods go 2, 4, 8, 16, 30 s, then false.
  const auto quiet = std::min(std::max(file.quiet * 2, e.options.quiet * 2), e.options.longestQuiet);
  {
    std::lock_guard lock(e.mu);
    e.again.push_back(Engine::Again{file, quiet});
  }
  e.system.wake();
  return true;
}

bool Watcher::waitForStop(std::chrono::milliseconds timeout) {
  Engine& e = *engine_;
  std::unique_lock lock(e.mu);
  return e.readyChanged.wait_for(lock, timeout, [&] { return e.stopping.load(); });
}

std::vector<WatchRootState> Watcher::roots() const {
  std::lock_guard lock(engine_->mu);
  return engine_->rootStates;
}

Watcher::Stats Watcher::stats() const {
  std::lock_guard lock(engine_->mu);
  return engine_->published;
}

void Watcher::requeue(const WatchedFile& file) {
  {
    std::lock_guard lock(engine_->mu);
    engine_->requeued.push_back(Engine::Requeued{file.rootIndex, file.info.inFolder, file.path});
  }
  engine_->system.wake();
}

void Watcher::holdEventsForTest(bool hold) {
  engine_->held = hold;
  engine_->system.wake();
}

}  // namespace brastow::scan
