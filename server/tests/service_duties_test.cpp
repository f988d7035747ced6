/*
 * Runs duties on the thread of ServiceDuties with real, short intervals and watches them through
 * counters and flags. Covered are repetition, the report of a duty that throws, adding a duty
 * while the thread runs, and how stop() and the destructor end it.
 */
#include "server/service/service_duties.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace brenlo::server {
namespace {

using namespace std::chrono_literals;

// Waits (boundedly) until `done` says so.
template <class Done>
bool eventually(Done done) {
  // At most 1000 waits of 10 ms, about ten seconds, then one last look.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(ServiceDuties, EachDutyRunsAgainAndAgainOnTheThreadAndAFailureIsReportedAndRunAgain) {
  std::mutex mutex;
  std::vector<std::string> reports;
  std::atomic<int> quick{0}, failing{0}, slow{0};
  std::thread::id where;
  ServiceDuties duties([&](const std::string& line) {
    // Held here and where the test reads `reports`, as the two run on different threads.
    std::lock_guard<std::mutex> lock(mutex);
    reports.push_back(line);
  });
  duties.add_duty("counting", 10ms, [&] {
    where = std::this_thread::get_id();
    ++quick;
  });
  duties.add_duty("failing", 10ms, [&] {
    // Counted before the throw, so a count of 3 proves that the duty was run again after failing.
    ++failing;
    throw std::runtime_error("no room");
  });
  duties.add_duty("waiting long", std::chrono::hours(1), [&] { ++slow; });
  EXPECT_EQ(quick.load(), 0);  // nothing runs before start()
  duties.start();
  EXPECT_TRUE(eventually([&] { return quick >= 3 && failing >= 3; }));
  EXPECT_NE(where, std::this_thread::get_id());
  // A duty first runs after its interval, not at start().
  EXPECT_EQ(slow.load(), 0);
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), "❌ Error while failing: no room");
  }
  // One more, added while the thread runs.
  std::atomic<int> added{0};
  duties.add_duty("added", 10ms, [&] { ++added; });
  EXPECT_TRUE(eventually([&] { return added >= 2; }));
  duties.stop();
  std::this_thread::sleep_for(50ms);  // the duty in hand, if any, ends
  const int after = quick;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(quick.load(), after);
}

TEST(ServiceDuties, StopEndsAWaitForALateDutyAtOnceAndTheDestructorWaitsForTheOneInHand) {
  std::atomic<bool> in_hand{false}, finished{false};
  {
    ServiceDuties duties;
    duties.add_duty("slow", 10ms, [&] {
      in_hand = true;
      std::this_thread::sleep_for(200ms);
      finished = true;
    });
    duties.add_duty("late", std::chrono::hours(1), [] {});
    duties.start();
    ASSERT_TRUE(eventually([&] { return in_hand.load(); }));
  }
  // The closing brace ran the destructor in the middle of the 200 ms duty.
  EXPECT_TRUE(finished);
  const auto start = std::chrono::steady_clock::now();
  {
    ServiceDuties duties;
    duties.add_duty("late", std::chrono::hours(1), [] {});
    duties.start();
  }
  // Far below the hour the thread was waiting for, yet generous to a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
}  // namespace brenlo::server
