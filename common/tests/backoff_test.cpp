#include "common/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace brenlo {
namespace {

TEST(Backoff, StepsDoubleUpToTheCapWithJitterAndEndAtTheBudget) {
  double now = 100;
  double fraction = 1.0;  // the whole step
  Backoff backoff({0.5, 4, 20}, [&] { return now; }, [&] { return fraction; });
  std::vector<double> waits;
  while (std::optional<double> wait = backoff.next()) {
    waits.push_back(*wait);
    now += *wait;
  }
  EXPECT_EQ(waits, (std::vector<double>{0.5, 1.0, 2.0, 4.0, 4.0, 4.0, 4.0}));  // 19.5 s of the 20
  EXPECT_TRUE(backoff.failing());
}

TEST(Backoff, JitterTakesHalfTheStepAtLeastAndRetryAfterIsTheLeastWait) {
  double now = 0;
  double fraction = 0.0;
  Backoff backoff({2, 10, 120}, [&] { return now; }, [&] { return fraction; });
  EXPECT_EQ(backoff.next(), std::optional<double>(1.0));    // half of 2
  EXPECT_EQ(backoff.next(3), std::optional<double>(3.0));   // Retry-After 3 over half of 4
  EXPECT_EQ(backoff.next(200), std::nullopt);               // past the budget: give up
}

TEST(Backoff, ResetStartsANewBudgetFromTheFirstStep) {
  double now = 0;
  Backoff backoff({1, 10, 5}, [&] { return now; }, [] { return 0.999; });
  ASSERT_TRUE(backoff.next());
  now = 10;  // the budget of the first failure is long gone
  EXPECT_EQ(backoff.next(), std::nullopt);
  backoff.reset();
  EXPECT_FALSE(backoff.failing());
  std::optional<double> wait = backoff.next();
  ASSERT_TRUE(wait);
  EXPECT_LT(*wait, 1.0);
}

}  // namespace
}  // namespace brenlo
