// What the runner asks of a program it starts (the `docker` client): its
// merged output, its exit status and a way to stop it. execute_task gets
// its programs from a ProcessLauncher so that a test can stand in for
// Docker; ChildProcess is the real one. An object is used by the task
// thread, except that the relay's reader thread calls read_output while
// the task thread leaves the object alone.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace brenlo::runner {

class Process {
 public:
  virtual ~Process() = default;  // stops the program first if it still runs

  // Waits for output; returns the number of bytes read, 0 at its end or
  // once `wake_fd` (if not -1) is readable: the caller's signal to stop
  // reading. Throws Cancelled when the runner is cancelled meanwhile.
  virtual size_t read_output(char* buffer, size_t size, int wake_fd = -1) = 0;

  // Waits for the exit and returns the exit status (128 + the signal's
  // number when a signal ended it). Throws Cancelled.
  virtual int wait() = 0;

  // Asks a running program to end, harder after each `grace`; returns
  // false when it had to be killed.
  virtual bool stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000)) = 0;

  virtual bool running() const = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;

  // Starts argv[0] with the arguments that follow. Throws
  // std::runtime_error when it cannot be started.
  virtual std::unique_ptr<Process> start(const std::vector<std::string>& argv) = 0;
};

}  // namespace brenlo::runner
