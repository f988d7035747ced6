// Telling the runner's operator that the server refuses its token: a
// refused poll (401 or 403) is said at once on standard error, and again
// once a minute for as long as the polls stay refused, so that a runner left
// with a wrong token does not poll on in silence; the first poll accepted
// after a refusal says so once. Used by the polling (main) thread alone.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace brenlo::runner {

class RefusalNotice {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kRepeat{60};

  // `tell` writes one line (standard error when none is given).
  explicit RefusalNotice(std::string server, std::function<void(const std::string&)> tell = {});

  // A poll ended: `status` is its reply's (0 when none came, which changes
  // nothing).
  void polled(long status, Clock::time_point now = Clock::now());

 private:
  const std::string server_;
  std::function<void(const std::string&)> tell_;
  std::optional<Clock::time_point> told_at_;  // the last notice of the refusal, while refused
};

}  // namespace brenlo::runner
