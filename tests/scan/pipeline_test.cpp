// The pipeline's queue and its rule for a step that throws.

#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "scan/blocking_queue.hpp"
#include "scan/pipeline.hpp"

namespace brastow::scan {
namespace {

TEST(BlockingQueueTest, CloseHandsOutWhatIsQueuedThenEnds) {
  BlockingQueue<int> q(2);
  ASSERT_TRUE(q.push(1));
  ASSERT_TRUE(q.push(2));
  q.close();
  EXPECT_FALSE(q.push(3));
  EXPECT_EQ(q.pop(), std::optional<int>(1));
  EXPECT_EQ(q.pop(), std::optional<int>(2));
  EXPECT_EQ(q.pop(), std::nullopt);
}

TEST(BlockingQueueTest, CloseEndsAConsumerWaitingOnAnEmptyQueue) {
  BlockingQueue<int> q(1);
  std::optional<int> got = 7;
  std::thread consumer([&] { got = q.pop(); });
  q.close();
  consumer.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(BlockingQueueTest, StopFreesAProducerWaitingForRoomAndDropsTheQueue) {
  BlockingQueue<int> q(1);
  ASSERT_TRUE(q.push(1));
  bool pushed = true;
  // Waits for room that never comes, whether it is already waiting when the
  // queue stops or not.
  std::thread producer([&] { pushed = q.push(2); });
  q.stop();
  producer.join();
  EXPECT_FALSE(pushed);
  EXPECT_TRUE(q.stopped());
  EXPECT_EQ(q.pop(), std::nullopt);
}

TEST(BlockingQueueTest, AFullQueueWaitsForTheConsumer) {
  BlockingQueue<int> q(1);
  std::vector<int> got;
  std::thread consumer([&] {
    while (std::optional<int> v = q.pop()) got.push_back(*v);
  });
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(q.push(i));
  q.close();
  consumer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
}

// Entries whose examination throws, between ones that do not, come out as
// their error rows at their places, whatever the number of jobs.
TEST(PipelineTest, AStepThatThrowsIsThatFilesErrorRowInOrder) {
  struct Case {
    std::string path;
    std::string row;
  };
  const std::vector<Case> cases = {
      {"ok-1", "ok-1 examined"},
      {"throws", "throws failed: boom"},
      {"walk-error", "walk-error from the walk"},
      {"out-of-memory", "out-of-memory failed: std::bad_alloc"},
      {"throws-other", "throws-other failed: unknown failure"},
      {"ok-2", "ok-2 examined"},
  };
  PipelineSteps<std::string> steps;
  steps.entry = [](const std::string& path, const FileInfo*, const support::Error*) {
    return std::optional<std::string>(path + " from the walk");
  };
  steps.examined = [](const std::string& path, const FileInfo&, Examined) -> std::string {
    if (path == "throws") throw std::runtime_error("boom");
    if (path == "out-of-memory") throw std::bad_alloc();
    if (path == "throws-other") throw 42;
    return path + " examined";
  };
  steps.failed = [](const std::string& path, const char* what) { return path + " failed: " + what; };
  for (unsigned jobs : {1u, 3u}) {
    std::vector<std::string> delivered;
    steps.deliver = [&](std::string row) { delivered.push_back(std::move(row)); };
    PipelineOptions options;
    options.jobs = jobs;
    runPipeline<std::string>(options, steps, [&](const WalkFunc& feed, const std::function<bool()>&) {
      // Paths that are not there: each examination is a finished row that
      // the examined step turns into its own.
      FileInfo file;
      file.kind = FileInfo::Kind::Regular;
      const support::Error err("lstat walk-error: no such file or directory");
      for (const Case& c : cases) {
        const bool walkError = c.path == "walk-error";
        feed(c.path, walkError ? nullptr : &file, walkError ? &err : nullptr);
      }
    });
    ASSERT_EQ(delivered.size(), cases.size()) << jobs << " jobs";
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(delivered[i], cases[i].row) << jobs << " jobs";
  }
}

}  // namespace
}  // namespace brastow::scan
