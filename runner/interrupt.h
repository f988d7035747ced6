// Interrupts of the runner (SIGINT, SIGTERM): the handler only notes them,
// and the code that waits (for output, for the pause between polls, for a
// request) notices, cleans up and lets the program end.
#pragma once

#include <chrono>
#include <stdexcept>

namespace brenlo {

// Thrown where an interrupt is noticed; the task's clean-up runs on the way
// out and no marker is sent.
class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("interrupted") {}
};

// Installs the handlers. Safe to call more than once.
void install_interrupt_handlers();

// True once SIGINT or SIGTERM has arrived.
bool interrupted();

// Throws Interrupted when an interrupt has arrived.
void check_interrupt();

// A file descriptor that becomes readable when an interrupt arrives, for
// poll(); -1 before the handlers are installed.
int interrupt_fd();

// Waits for `duration` or until an interrupt, whichever comes first.
// Returns false when interrupted.
bool sleep_unless_interrupted(std::chrono::milliseconds duration);

}  // namespace brenlo
