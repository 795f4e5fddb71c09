#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "extractor/work_pool.hpp"

namespace brastow::extractor {
namespace {

// Every index runs exactly once, whether the batch is alone, one of many
// started from several threads at once, or left to its destructor.
TEST(WorkPool, EveryIndexRunsOnce) {
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{300}}) {
    std::vector<std::atomic<int>> runs(count);
    runParallel(count, [&](std::size_t i) { runs[i].fetch_add(1); });
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << count << " " << i;
  }

  constexpr std::size_t kThreads = 8, kBatches = 50, kCount = 9;
  std::vector<std::atomic<int>> runs(kThreads * kBatches * kCount);
  {
    std::vector<std::jthread> callers;
    for (std::size_t t = 0; t < kThreads; ++t)
      callers.emplace_back([&, t] {
        for (std::size_t b = 0; b < kBatches; ++b) {
          const std::size_t base = (t * kBatches + b) * kCount;
          if (b % 2 == 0) {
            runParallel(kCount, [&, base](std::size_t i) { runs[base + i].fetch_add(1); });
          } else {
            WorkBatch batch(kCount, [&, base](std::size_t i) { runs[base + i].fetch_add(1); });
            batch.start(b % 3);  // asking for fewer threads than indexes, or none
          }  // the destructor waits for the rest
        }
      });
  }
  for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << i;
}

// A started batch runs on a pool thread while its own thread goes on; one
// that is never started runs on the thread that finishes it.
TEST(WorkPool, StartedBatchRunsBesideTheCaller) {
  std::atomic<bool> running{false}, release{false};
  std::thread::id ranOn;
  WorkBatch batch(1, [&](std::size_t) {
    ranOn = std::this_thread::get_id();
    running.store(true);
    while (!release.load()) std::this_thread::yield();
  });
  batch.start(1);
  // Until finish(), only a pool thread can be running the job.
  while (!running.load()) std::this_thread::yield();
  release.store(true);
  batch.finish();
  EXPECT_NE(ranOn, std::this_thread::get_id());

  std::thread::id unstartedOn;
  WorkBatch unstarted(1, [&](std::size_t) { unstartedOn = std::this_thread::get_id(); });
  unstarted.finish();
  EXPECT_EQ(unstartedOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace brastow::extractor
