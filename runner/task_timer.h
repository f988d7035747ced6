// A task's time limit as a descriptor: readable once the limit is reached,
// or once the heartbeat's stop descriptor is (a cancel, the server's end of
// the task), so that the output relay ends on either. Made and read on the
// task thread. Linux-only (timerfd, epoll).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/file_descriptor.h"

namespace brenlo::runner {

class TaskTimer {
 public:
  // `stop_fd` may be -1; without a limit fd() is `stop_fd` itself.
  TaskTimer(int stop_fd, std::optional<uint64_t> limit_seconds);
  int fd() const { return fd_; }
  // Whether the limit has been reached.
  bool expired() const;

 private:
  int fd_ = -1;
  FileDescriptor timer_;
  FileDescriptor set_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace brenlo::runner
