/*
 * Works out how long to wait after each failure and, separately, performs a wait that can be
 * cancelled. next() does not sleep: it returns the seconds and the caller does the waiting.
 */
#include "common/backoff.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "common/cancellation.h"
#include "common/mutex.h"

namespace brenlo {

double Backoff::steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Backoff::random_fraction() {
  // One engine for every thread.
  struct Shared {
    Mutex mutex;
    std::minstd_rand engine GUARDED_BY(mutex){std::random_device{}()};
  };
  static Shared shared;
  MutexLock lock(shared.mutex);
  return std::uniform_real_distribution<double>(0.0, 1.0)(shared.engine);
}

Backoff::Backoff(Limits limits, Clock clock, Random random)
    : limits_(limits), clock_(std::move(clock)), random_(std::move(random)), step_(limits.first_seconds) {}

std::optional<double> Backoff::next(double at_least) {
  const double now = clock_();
  if (!start_) start_ = now;
  // For a first step of 0.5 s the jitter gives 0.25 to 0.5 s; `at_least` is applied afterwards, so
  // it is never shortened.
  const double wait = std::max(at_least, step_ * (0.5 + 0.5 * random_()));
  // The wait itself counts: 115 s after the first failure, a wait of 6 s would end at 121 s and
  // exceeds a budget of 120.
  if (now + wait - *start_ > limits_.budget_seconds) return std::nullopt;
  step_ = std::min(step_ * 2, limits_.cap_seconds);
  return wait;
}

void Backoff::reset() {
  start_.reset();
  step_ = limits_.first_seconds;
}

void wait_seconds(double seconds, const std::function<void()>& tick) {
  using std::chrono::steady_clock, std::chrono::duration, std::chrono::duration_cast, std::chrono::ceil,
      std::chrono::milliseconds;
  const auto end = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds));
  for (;;) {
    throw_if_cancelled();
    const auto left = end - steady_clock::now();
    if (left <= steady_clock::duration::zero()) return;
    const auto slice = std::min<steady_clock::duration>(left, std::chrono::seconds(1));
    // Rounded up, because a remainder below a millisecond would otherwise become a sleep of zero
    // and spin until the end.
    if (!sleep_unless_cancelled(ceil<milliseconds>(slice))) throw_if_cancelled();
    if (tick) tick();
  }
}

}  // namespace brenlo
