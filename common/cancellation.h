// The program's one cancellation. The signals a program hands over (SIGINT
// and SIGTERM; the client also SIGPIPE) only set a flag and make a wake-up
// descriptor readable; every blocking wait (a child's output, an HTTP
// transfer, the pause between polls) watches both and ends by throwing
// Cancelled, so that all clean-up runs in ordinary code as the stack
// unwinds. Any thread may call every function here; the signal handler
// calls only cancel().
#pragma once

#include <chrono>
#include <initializer_list>

namespace brenlo {

// Thrown where a cancellation is noticed. Deliberately not derived from
// std::exception: a `catch (const std::exception&)` meant for errors lets it
// pass, and only a program's entry function catches it.
struct Cancelled {
  int signal_number = 0;  // the first signal that cancelled; 0 for cancel(0)
};

// Routes `signals` to cancel() (with SA_RESTART: the waits here do not
// rely on EINTR). Call before other threads start; safe to call again.
// Throws std::runtime_error when the wake-up descriptor cannot be made.
void install_cancel_signals(std::initializer_list<int> signals);

// Cancels the program: sets the flag (keeping the first signal number) and
// makes cancel_fd() readable. Async-signal-safe.
void cancel(int signal_number = 0);

// True once cancel() has run.
bool cancelled();

// Throws Cancelled once cancel() has run.
void throw_if_cancelled();

// A descriptor for poll() that is readable from cancel() on (and stays so).
int cancel_fd();

// Waits `duration`, or less when cancelled; false when cancelled.
bool sleep_unless_cancelled(std::chrono::milliseconds duration);

// Waits until cancel() has run.
void wait_for_cancel();

// Forgets a cancellation, for tests that cancel more than once.
void reset_cancel();

}  // namespace brenlo
