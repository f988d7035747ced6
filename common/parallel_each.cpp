/*
 * Runs a job for a range of indices on the calling thread and extra threads, which take indices
 * from a shared atomic counter. A failure sets a flag that workers test before taking another
 * index, and the stored exception is rethrown after the join.
 */
#include "common/parallel_each.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace brenlo {

void for_each_index(size_t count, size_t workers, const std::function<void(size_t, size_t)>& job) {
  if (workers > count) workers = count;
  if (workers <= 1) {
    for (size_t i = 0; i < count; ++i) job(0, i);
    return;
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  // The failure of the lowest index, should any job throw.
  struct Failure {
    Mutex mutex;
    size_t index GUARDED_BY(mutex) = std::numeric_limits<size_t>::max();
    std::exception_ptr error GUARDED_BY(mutex);
  } failure;
  auto work = [&](size_t worker) {
    for (;;) {
      if (failed.load(std::memory_order_relaxed)) return;
      size_t index = next.fetch_add(1, std::memory_order_relaxed);
      if (index >= count) return;
      try {
        job(worker, index);
      } catch (...) {
        MutexLock lock(failure.mutex);
        // Indices go out in order and a taken one is always run, so every index below a failing
        // one does run: if 3 and 5 throw, 3 is reported whichever finishes first.
        if (index < failure.index) {
          failure.index = index;
          failure.error = std::current_exception();
        }
        failed.store(true, std::memory_order_relaxed);
      }
    }
  };
  std::vector<std::thread> threads;
  // Reserved before any thread starts, so growing the vector cannot throw while threads run.
  threads.reserve(workers - 1);
  try {
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(work, w);
  } catch (...) {
    // No thread to be had: the threads there are, and this one, do it all.
  }
  work(0);
  for (std::thread& t : threads) t.join();
  std::exception_ptr error;
  {
    MutexLock lock(failure.mutex);
    error = failure.error;
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace brenlo
