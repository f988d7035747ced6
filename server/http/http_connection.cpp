#include "server/http/http_connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace brenlo::server {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds from now to `deadline`, for poll(2); 0 once it has passed.
int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 60 * 60 * 1000));
}

// Waits for `events` on `sock` until `deadline`; the events seen, 0 when none came in time.
short wait_for(int sock, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{sock, events, 0};
    int n = ::poll(&p, 1, ms_until(deadline));
    if (n > 0) return p.revents;
    if (n == 0 && Clock::now() >= deadline) return 0;
    if (n < 0 && errno != EINTR) return POLLERR;
  }
}

}  // namespace

void Connection::wait_for_bytes(const std::shared_ptr<Waiter>& waiter, Clock::time_point deadline) const {
  if (!waiter->pending()) return;
  const bool in_time = wait_for(sock_, POLLIN, deadline) != 0;
  waiter->fire(in_time ? WakeReason::kArrived : WakeReason::kDeadline);
}

}  // namespace brenlo::server
