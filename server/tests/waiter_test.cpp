// The rules of a waiter (server/tasks/waiter.h) and of its blocking driver;
// how each store calls them back is in task_store_contract_test.cpp.
#include "server/tasks/waiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace brenlo::server {
namespace {

using namespace std::chrono_literals;

struct Calls {
  std::atomic<int> count{0};
  std::atomic<int> last{-1};
  Waiter::Callback callback() {
    return [this](WakeReason reason) {
      last = static_cast<int>(reason);
      ++count;
    };
  }
};

TEST(Waiter, IsCalledBackOnceByTheFirstWakeAndNeverAfterACancel) {
  Calls calls;
  Waiter waiter(calls.callback());
  EXPECT_TRUE(waiter.pending());
  EXPECT_TRUE(waiter.fire(WakeReason::kArrived));
  EXPECT_FALSE(waiter.fire(WakeReason::kStopped));
  EXPECT_FALSE(waiter.claim());
  EXPECT_FALSE(waiter.pending());
  EXPECT_FALSE(waiter.cancel());  // it ran
  EXPECT_EQ(calls.count.load(), 1);
  EXPECT_EQ(calls.last.load(), static_cast<int>(WakeReason::kArrived));

  Calls none;
  Waiter cancelled(none.callback());
  EXPECT_TRUE(cancelled.cancel());
  EXPECT_TRUE(cancelled.cancel());
  EXPECT_FALSE(cancelled.fire(WakeReason::kArrived));
  EXPECT_EQ(none.count.load(), 0);

  // A claim given back leaves it waiting.
  Calls later;
  Waiter given_back(later.callback());
  ASSERT_TRUE(given_back.claim());
  EXPECT_FALSE(given_back.pending());
  given_back.unclaim();
  EXPECT_TRUE(given_back.pending());
  EXPECT_TRUE(given_back.fire(WakeReason::kDeadline));
  EXPECT_EQ(later.last.load(), static_cast<int>(WakeReason::kDeadline));
}

TEST(Waiter, ACancelDuringTheCallbackReturnsOnlyOnceTheCallbackHasReturned) {
  std::atomic<bool> inside{false}, left{false};
  std::shared_ptr<Waiter> waiter;
  waiter = std::make_shared<Waiter>([&](WakeReason) {
    inside = true;
    EXPECT_FALSE(waiter->cancel());  // from within: at once
    std::this_thread::sleep_for(200ms);
    left = true;
  });
  std::thread source([&] { waiter->fire(WakeReason::kArrived); });
  while (!inside) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(waiter->cancel());
  EXPECT_TRUE(left);  // no callback still running once cancel() is back
  source.join();
}

TEST(Waiter, AClaimedWaiterIsCancelledOnlyAfterItsWakeOrItsClaimGivenBack) {
  Calls calls;
  Waiter waiter(calls.callback());
  ASSERT_TRUE(waiter.claim());
  auto cancel = std::async(std::launch::async, [&] { return waiter.cancel(); });
  EXPECT_EQ(cancel.wait_for(100ms), std::future_status::timeout);
  waiter.unclaim();
  ASSERT_EQ(cancel.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(cancel.get());
  EXPECT_EQ(calls.count.load(), 0);
}

// Wakes and cancels from several threads at once: the callback runs exactly
// when no cancel won, and never after a cancel has returned.
TEST(Waiter, WakesAndCancelsRacingCallBackExactlyOnceOrNever) {
  for (int round = 0; round < 2000; ++round) {
    std::atomic<int> calls{0};
    std::atomic<bool> cancel_returned{false};
    std::atomic<bool> late{false};
    auto waiter = std::make_shared<Waiter>([&](WakeReason) {
      if (cancel_returned) late = true;
      ++calls;
    });
    std::atomic<int> fired{0};
    bool cancelled = false;
    std::thread a([&] { fired += waiter->fire(WakeReason::kArrived); });
    std::thread b([&] { fired += waiter->fire(WakeReason::kStopped); });
    cancelled = waiter->cancel();
    cancel_returned = true;
    a.join();
    b.join();
    ASSERT_FALSE(late) << round;
    ASSERT_EQ(calls.load(), cancelled ? 0 : 1) << round;
    ASSERT_EQ(fired.load(), cancelled ? 0 : 1) << round;
  }
}

TEST(BlockingWait, ReturnsTheSourcesWakeOrFiresTheDeadlineOrTheTakersLeavingItself) {
  {
    BlockingWait blocking;
    auto waiter = blocking.make_waiter();
    std::thread source([waiter] {
      std::this_thread::sleep_for(50ms);
      waiter->fire(WakeReason::kArrived);
    });
    EXPECT_EQ(blocking.wait(*waiter, BlockingWait::Clock::now() + 20s), WakeReason::kArrived);
    source.join();
  }
  {
    std::atomic<int> reason{-1};
    BlockingWait blocking;
    auto waiter = std::make_shared<Waiter>([&](WakeReason r) { reason = static_cast<int>(r); });
    // A waiter not made by this driver is still ended at its deadline.
    EXPECT_EQ(blocking.wait(*waiter, BlockingWait::Clock::now() + 50ms), WakeReason::kDeadline);
    EXPECT_EQ(reason.load(), static_cast<int>(WakeReason::kDeadline));
    EXPECT_FALSE(waiter->fire(WakeReason::kArrived));
  }
  {
    BlockingWait blocking;
    auto waiter = blocking.make_waiter();
    std::atomic<bool> there{true};
    std::thread leave([&] {
      std::this_thread::sleep_for(50ms);
      there = false;
    });
    EXPECT_EQ(blocking.wait(*waiter, BlockingWait::Clock::now() + 20s, [&] { return there.load(); }, 10ms),
              WakeReason::kGone);
    leave.join();
  }
  {
    // The source's wake and the deadline at once: one of them, and the
    // callback done when wait() returns.
    for (int round = 0; round < 200; ++round) {
      BlockingWait blocking;
      auto waiter = blocking.make_waiter();
      std::thread source([waiter] { waiter->fire(WakeReason::kArrived); });
      const WakeReason reason = blocking.wait(*waiter, BlockingWait::Clock::now());
      EXPECT_TRUE(reason == WakeReason::kArrived || reason == WakeReason::kDeadline);
      source.join();
    }
  }
}

}  // namespace
}  // namespace brenlo::server
