/*
 * Checks that for_each_index hands out each index exactly once in a full run, and that a throwing
 * call ends the run early with the exception of the lowest failing index.
 */
#include "common/parallel_each.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brenlo {
namespace {

TEST(ForEachIndex, EveryIndexOnceOnAsManyWorkers) {
  std::vector<std::atomic<int>> seen(5000);
  for_each_index(seen.size(), 8, [&](size_t worker, size_t index) {
    ASSERT_LT(worker, 8u);
    ++seen[index];
  });
  for (const auto& n : seen) EXPECT_EQ(n.load(), 1);
}

TEST(ForEachIndex, AFailureStopsTheHandingOutAndTheLowestIsRethrown) {
  for (size_t workers : {1, 8}) {
    std::atomic<size_t> highest_begun{0};
    try {
      for_each_index(100000, workers, [&](size_t, size_t index) {
        size_t seen = highest_begun.load();
        // A failed exchange reloads seen, so the loop ends once index is stored or a larger one is
        // already there.
        while (index > seen && !highest_begun.compare_exchange_weak(seen, index)) {
        }
        if (index == 10 || index == 11) throw std::runtime_error("failed at " + std::to_string(index));
        // The pause keeps the workers from racing far ahead before 10 throws; the bound of 110
        // below relies on it.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "failed at 10");
    }
    // Only the indices already handed out when 10 failed were begun.
    EXPECT_LT(highest_begun.load(), 10u + 100u);
  }
}

}  // namespace
}  // namespace brenlo
