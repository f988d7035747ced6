// The runner's watchdog pings: due while a task runs or the polling loop
// showed life lately, and sent from the object's own thread.
#include "runner/liveness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace brenlo::runner {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;

TEST(Liveness, DueWhileATaskRunsOrAPollCameLately) {
  Liveness liveness(hours(1), [] {}, minutes(3));
  const auto t0 = Liveness::Clock::now();
  liveness.polled(t0);
  EXPECT_TRUE(liveness.alive(t0 + minutes(2)));
  EXPECT_FALSE(liveness.alive(t0 + minutes(4)));  // a polling loop that hangs
  liveness.task_began();
  EXPECT_TRUE(liveness.alive(t0 + hours(5)));  // a task may print nothing for hours
  liveness.task_ended(t0 + hours(5));
  EXPECT_TRUE(liveness.alive(t0 + hours(5) + minutes(1)));
  EXPECT_FALSE(liveness.alive(t0 + hours(5) + minutes(4)));
}

TEST(Liveness, PingsFromItsThreadUntilDestroyed) {
  std::atomic<int> pings{0};
  {
    Liveness liveness(milliseconds(5), [&] { ++pings; });
    const auto deadline = Liveness::Clock::now() + std::chrono::seconds(10);
    while (pings < 3 && Liveness::Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_GE(pings.load(), 3);
  const int after = pings;
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(pings.load(), after);
}

}  // namespace
}  // namespace brenlo::runner
