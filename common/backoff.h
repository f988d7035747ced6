// Waits between the attempts of a request that failed for a passing reason
// (a busy server, a dropped connection): exponential back-off with jitter
// within a time budget. The HTTP client uses it for busy replies, the
// client's stream for reconnecting. One thread uses an object; the wait
// may be called from any thread.
#pragma once

#include <functional>
#include <optional>

namespace brenlo {

class Backoff {
 public:
  struct Limits {
    double first_seconds = 0.5;  // the first step
    double cap_seconds = 10;     // steps double up to this
    double budget_seconds = 120; // no attempt begins later than this after the first failure
  };
  using Clock = std::function<double()>;   // monotonic seconds
  using Random = std::function<double()>;  // uniform in [0, 1)

  static double steady_seconds();
  static double random_fraction();

  explicit Backoff(Limits limits, Clock clock = steady_seconds, Random random = random_fraction);

  // An attempt failed: the wait before the next one, a random part of the
  // current step (between half and all of it) but at least `at_least`
  // seconds (a server's Retry-After). The step then doubles up to the cap.
  // std::nullopt once the next attempt would begin past the budget, counted
  // from the first failure since the last reset (the caller gives up).
  std::optional<double> next(double at_least = 0);

  // An attempt went well: the next failure starts a new budget.
  void reset();

  // Whether a failure has come since the last reset.
  bool failing() const { return start_.has_value(); }

 private:
  Limits limits_;
  Clock clock_;
  Random random_;
  double step_;
  std::optional<double> start_;
};

// Waits `seconds`, calling `tick` (when set) about once a second meanwhile.
// Throws Cancelled once the program is cancelled.
void wait_seconds(double seconds, const std::function<void()>& tick = {});

}  // namespace brenlo
