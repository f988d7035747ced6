/*
 * Turns a signal or a call into a flag that stays set and a pipe that stays readable. cancel()
 * sets the flag and then writes a byte; waiters check the flag, poll the read end and check the
 * flag again. They leave the byte unread, so one write wakes every waiter, and only reset_cancel()
 * drains it.
 */
#include "common/cancellation.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace brenlo {

namespace {

std::atomic<bool> g_cancelled{false};
std::atomic<int> g_signal{0};
// The wake-up pipe; the write end is -1 until it exists.
std::atomic<int> g_read_end{-1};
std::atomic<int> g_write_end{-1};

// An atomic built on a lock could deadlock if the signal arrived while the interrupted thread held
// that lock.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

bool set_flags(int fd, int fd_flags, int status_flags) {
  int old_fd = ::fcntl(fd, F_GETFD);
  int old_status = ::fcntl(fd, F_GETFL);
  return old_fd >= 0 && old_status >= 0 && ::fcntl(fd, F_SETFD, old_fd | fd_flags) == 0 &&
         ::fcntl(fd, F_SETFL, old_status | status_flags) == 0;
}

void wake() {
  int fd = g_write_end.load();
  if (fd >= 0) {
    char byte = 1;
    ssize_t ignored = ::write(fd, &byte, 1);  // a full pipe is readable already
    (void)ignored;
  }
}

// Makes the pipe once: close-on-exec, and non-blocking so that neither the
// handler nor reset_cancel() can ever wait on it.
void ensure_pipe() {
  static std::once_flag once;
  // Static, because call_once does not repeat a set-up that returned: later callers must find the
  // same failure and throw as well.
  static std::string failure;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe(fds) != 0) {
      failure = std::string("cannot set up cancellation: ") + std::strerror(errno);
      return;
    }
    if (!set_flags(fds[0], FD_CLOEXEC, O_NONBLOCK) || !set_flags(fds[1], FD_CLOEXEC, O_NONBLOCK)) {
      failure = std::string("cannot set up cancellation: ") + std::strerror(errno);
      ::close(fds[0]);
      ::close(fds[1]);
      return;
    }
    g_read_end.store(fds[0]);
    // Published before the flag is checked, while cancel() sets the flag before it looks for this
    // descriptor. Whichever way the two interleave, at least one of them writes the byte.
    g_write_end.store(fds[1]);
    // A cancel() that came before the pipe did not wake anything.
    if (g_cancelled.load()) wake();
  });
  if (!failure.empty()) throw std::runtime_error(failure);
}

extern "C" void on_cancel_signal(int signal_number) {
  // The signal may land between a failed call and the reading of its errno, which the write in
  // cancel() could overwrite.
  int saved = errno;
  cancel(signal_number);
  errno = saved;
}

// Waits up to `timeout_ms` (-1: without limit) for cancel_fd().
void poll_cancel_fd(int timeout_ms) {
  struct pollfd watch = {cancel_fd(), POLLIN, 0};
  ::poll(&watch, 1, timeout_ms);  // EINTR: the caller looks again
}

}  // namespace

void install_cancel_signals(std::initializer_list<int> signals) {
  // Comes before the handlers are installed, since the handler itself cannot create the pipe:
  // call_once and strings are not async-signal-safe.
  ensure_pipe();
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_cancel_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal_number : signals) sigaction(signal_number, &action, nullptr);
}

void cancel(int signal_number) {
  if (signal_number != 0) {
    int none = 0;
    // Succeeds only while the stored number is 0, so a later signal does not replace the first. It
    // precedes the flag so that a thread seeing the flag also finds the number.
    g_signal.compare_exchange_strong(none, signal_number);
  }
  g_cancelled.store(true);
  wake();
}

bool cancelled() { return g_cancelled.load(); }

void throw_if_cancelled() {
  if (cancelled()) throw Cancelled{g_signal.load()};
}

int cancel_fd() {
  ensure_pipe();
  return g_read_end.load();
}

bool sleep_unless_cancelled(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    if (cancelled()) return false;
    // Rounded up, so that a last fraction of a millisecond is still waited for instead of ending
    // the sleep early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    // poll() takes an int of milliseconds; longer waits are made in pieces by the loop.
    poll_cancel_fd(static_cast<int>(std::min<long long>(left.count(), 1'000'000'000)));
  }
}

void wait_for_cancel() {
  while (!cancelled()) poll_cancel_fd(-1);
}

void reset_cancel() {
  g_cancelled.store(false);
  g_signal.store(0);
  char buffer[64];
  // The read end is non-blocking, so the loop ends with an error once the pipe is empty.
  while (::read(cancel_fd(), buffer, sizeof buffer) > 0) {
  }
}

}  // namespace brenlo
