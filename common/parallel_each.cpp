#include "common/parallel_each.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brenlo {

void for_each_index(size_t count, size_t workers, const std::function<void(size_t, size_t)>& job) {
  if (workers > count) workers = count;
  if (workers <= 1) {
    for (size_t i = 0; i < count; ++i) job(0, i);
    return;
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  size_t failed_index = std::numeric_limits<size_t>::max();
  std::exception_ptr failure;
  auto work = [&](size_t worker) {
    for (;;) {
      if (failed.load(std::memory_order_relaxed)) return;
      size_t index = next.fetch_add(1, std::memory_order_relaxed);
      if (index >= count) return;
      try {
        job(worker, index);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        if (index < failed_index) {
          failed_index = index;
          failure = std::current_exception();
        }
        failed.store(true, std::memory_order_relaxed);
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  try {
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(work, w);
  } catch (...) {
    // No thread to be had: the threads there are, and this one, do it all.
  }
  work(0);
  for (std::thread& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace brenlo
