/*
 * Builds the one descriptor a task's relay has to watch: the stop descriptor itself without a
 * limit, the timerfd when there is a limit but no stop descriptor, or an epoll set over both.
 * expired() compares clocks and leaves the descriptors alone, so asking it does not use up their
 * readiness.
 */
#include "runner/task_timer.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace brenlo::runner {

TaskTimer::TaskTimer(int stop_fd, std::optional<uint64_t> limit_seconds) : fd_(stop_fd) {
  if (!limit_seconds) return;
  // Taken before the timer is armed with the same length, so that once the timer fires the
  // deadline has passed too and expired() agrees with it.
  deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(*limit_seconds);
  timer_ = FileDescriptor(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!timer_) throw std::runtime_error(std::string("cannot make the task's timer: ") + std::strerror(errno));
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(*limit_seconds);
  if (::timerfd_settime(timer_.get(), 0, &when, nullptr) != 0)
    throw std::runtime_error(std::string("cannot set the task's timer: ") + std::strerror(errno));
  fd_ = timer_.get();
  if (stop_fd < 0) return;
  // Either of the two: an epoll set is readable when one of its members is.
  set_ = FileDescriptor(::epoll_create1(EPOLL_CLOEXEC));
  if (!set_) throw std::runtime_error(std::string("cannot make the task's timer: ") + std::strerror(errno));
  for (int fd : {timer_.get(), stop_fd}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(set_.get(), EPOLL_CTL_ADD, fd, &event) != 0)
      throw std::runtime_error(std::string("cannot make the task's timer: ") + std::strerror(errno));
  }
  fd_ = set_.get();
}

bool TaskTimer::expired() const { return deadline_ && std::chrono::steady_clock::now() >= *deadline_; }

}  // namespace brenlo::runner
