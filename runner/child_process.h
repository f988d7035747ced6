// A program started directly (no shell) with its standard output and
// standard error merged into one pipe that the runner reads: the real
// Process, through which the `docker` client is run. Linux-only (pipe2,
// posix_spawn_file_actions_addclosefrom_np). Not thread-safe: the task thread owns the
// object; while the relay's reader thread is in read_output, no other
// thread may use it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "runner/process.h"

namespace brenlo::runner {

class ChildProcess : public Process {
 public:
  // Starts argv[0], looked up on PATH, with the runner's environment and
  // working directory, standard input from /dev/null and in a process group
  // of its own (a Ctrl-C at the runner's terminal reaches the runner only).
  // Throws std::runtime_error when it cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Stops the process first if it still runs.
  ~ChildProcess() override;

  // Waits for output; returns the number of bytes read, 0 at its end or
  // once `wake_fd` (if not -1) is readable: the caller's signal to stop
  // reading. Throws Cancelled when the runner is cancelled meanwhile.
  // While one thread reads, no other may use the object.
  size_t read_output(char* buffer, size_t size, int wake_fd = -1) override;

  // Waits for the exit and returns the exit status (128 + the signal's
  // number when a signal ended it). Throws Cancelled.
  int wait() override;

  // Asks a running process to end: SIGTERM (the docker client hands it on
  // to the container), after `grace` SIGINT (a Python program as the
  // container's first process ignores SIGTERM, not SIGINT), after another
  // `grace` times three SIGKILL. Output is read and dropped meanwhile.
  // Returns false when it took SIGKILL.
  bool stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000)) override;

  bool running() const override { return pid_ > 0 && !exited_; }

 private:
  // Drains output and polls for the exit until `deadline`; true if exited.
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  bool reap(bool block);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// Starts each program as a ChildProcess.
class ChildProcessLauncher : public ProcessLauncher {
 public:
  std::unique_ptr<Process> start(const std::vector<std::string>& argv) override {
    return std::make_unique<ChildProcess>(argv);
  }
};

}  // namespace brenlo::runner
