/*
 * Turns SIGINT and SIGTERM into a flag for checks and a readable pipe for poll(). The handler sets
 * the flag before it writes the byte, so a waiter woken by the pipe finds the flag set. Nothing
 * here reads the byte or clears the flag, so an interrupt stays visible to later waits.
 */
#include "runner/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace brenlo {

namespace {

std::atomic<bool> g_interrupted{false};
int g_pipe[2] = {-1, -1};

extern "C" void on_interrupt_signal(int) {
  // write() may change errno under the code that the signal broke into.
  int saved = errno;
  g_interrupted.store(true);
  if (g_pipe[1] >= 0) {
    char byte = 1;
    ssize_t ignored = ::write(g_pipe[1], &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

}  // namespace

void install_interrupt_handlers() {
  static_assert(std::atomic<bool>::is_always_lock_free);
  if (g_pipe[0] >= 0) return;
  // Non-blocking, so that a full pipe cannot hang the handler.
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_pipe[0] = g_pipe[1] = -1;
    throw std::runtime_error(std::string("cannot set up interrupt handling: ") + std::strerror(errno));
  }
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_interrupt_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // waits use interrupt_fd(), not EINTR
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool interrupted() { return g_interrupted.load(); }

void check_interrupt() {
  if (interrupted()) throw Interrupted();
}

int interrupt_fd() { return g_pipe[0]; }

bool sleep_unless_interrupted(std::chrono::milliseconds duration) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    if (interrupted()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    // Before the handlers are installed the count is 0 and poll() merely sleeps. After an early
    // wake-up the loop works out the time left afresh.
    struct pollfd watch = {interrupt_fd(), POLLIN, 0};
    ::poll(&watch, interrupt_fd() >= 0 ? 1 : 0, static_cast<int>(left.count()));
  }
}

}  // namespace brenlo
