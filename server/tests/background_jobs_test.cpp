/*
 * Checks how BackgroundJobs runs queued jobs, holds others until their key is released, and limits
 * both kinds to kMaxPending. The jobs record what ran, and drain() or wait_for() brings the test
 * thread level with them before it compares. Spinning jobs controlled by atomics keep a job in
 * hand for as long as a case needs.
 */
#include "server/service/background_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brenlo::server {
namespace {

TEST(BackgroundJobs, RunsEachJobInOrderOnItsThreadAndReportsFailures) {
  std::mutex mutex;
  std::vector<std::string> done;
  std::vector<std::string> reports;
  BackgroundJobs jobs([&](const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex);
    reports.push_back(message);
  });
  for (const char* name : {"a", "bad", "b", "c"}) {
    // Each job keeps its own string, as the loop variable has moved on or is gone by the time it
    // runs.
    ASSERT_TRUE(jobs.add([&, name = std::string(name)] {
      if (name == "bad") throw std::runtime_error("disk full");
      std::lock_guard<std::mutex> lock(mutex);
      done.push_back(name);
    }));
  }
  // A job that throws does not stop the ones behind it: "bad" is reported, and "b" and "c" still
  // run.
  jobs.drain();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(done, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(reports, (std::vector<std::string>{"disk full"}));
}

TEST(BackgroundJobs, RefusesJobsBeyondTheQueueAndStopsAfterTheOneInHand) {
  std::atomic<int> done{0};
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::thread releaser;
  {
    BackgroundJobs jobs(nullptr);
    auto slow = [&] {
      started = true;
      while (!release) std::this_thread::yield();
      ++done;
    };
    // Once started, this job no longer takes a place in the queue, so exactly kMaxPending more fit
    // and the next is refused. Without the wait below, that count would depend on timing.
    ASSERT_TRUE(jobs.add(slow));
    while (!started) std::this_thread::yield();
    for (size_t i = 0; i < BackgroundJobs::kMaxPending; ++i) EXPECT_TRUE(jobs.add(slow));
    EXPECT_FALSE(jobs.add(slow));
    // The delay lets the block end while the first job still spins. The destructor then drops the
    // queued jobs, so `done` stays at 1.
    releaser = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      release = true;
    });
  }  // the destructor waits for the job in hand only
  releaser.join();
  EXPECT_EQ(done, 1);
}

TEST(BackgroundJobs, AHeldJobRunsWhenReleasedAndTheOldestGoesBeyondTheBound) {
  std::mutex mutex;
  std::vector<std::string> done;
  BackgroundJobs jobs(nullptr);
  auto job = [&](std::string name) {
    return [&, name] {
      std::lock_guard<std::mutex> lock(mutex);
      done.push_back(name);
    };
  };
  jobs.add_after("t1", "space", job("t1"));
  jobs.add_after("t2", "space", job("t2"));
  // Returns although two jobs are held: drain() does not wait for those.
  jobs.drain();
  EXPECT_EQ(done, std::vector<std::string>{});  // held
  jobs.release("t2");
  // A key that nothing is held under is ignored.
  jobs.release("unknown");
  jobs.drain();
  EXPECT_EQ(done, std::vector<std::string>{"t2"});
  jobs.release("t2");  // once only
  // One more than the bound held: the oldest (t1) runs at once.
  for (size_t i = 0; i < BackgroundJobs::kMaxPending; ++i) jobs.add_after("more" + std::to_string(i), "", job("more"));
  jobs.drain();
  // The other "more" jobs are still held, and t2 did not run a second time.
  EXPECT_EQ(done, (std::vector<std::string>{"t2", "t1"}));
}

TEST(BackgroundJobs, WaitForWaitsForAReleasedJobOfItsTagButNotForAHeldOne) {
  std::atomic<bool> go{false};
  std::atomic<bool> ran{false};
  BackgroundJobs jobs(nullptr);
  jobs.add_after("t1", "space", [&] {
    while (!go) std::this_thread::yield();
    ran = true;
  });
  EXPECT_FALSE(jobs.wait_for("space", std::chrono::milliseconds(1)));  // held: the task still runs
  jobs.release("t1");
  EXPECT_FALSE(jobs.wait_for("space", std::chrono::milliseconds(20)));  // running, past the limit
  // False also when no job has the tag, so false alone does not mean that time ran out.
  EXPECT_FALSE(jobs.wait_for("other", std::chrono::milliseconds(1)));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    go = true;
  });
  EXPECT_TRUE(jobs.wait_for("space", std::chrono::seconds(10)));
  EXPECT_TRUE(ran);
  releaser.join();
}

}  // namespace
}  // namespace brenlo::server
