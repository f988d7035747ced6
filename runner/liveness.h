// The runner's watchdog pings for systemd (WATCHDOG=1, systemd/service_notify.h):
// a thread of its own pings every `every` while the main thread shows
// signs of life. Between tasks that is a poll or a pause ending at least
// every kPollSilence (a poll is held 25 s, a slow network adds to that); a
// task may run silent for hours, so while one runs the pings go on. A
// polling loop that hangs stops the pings, and systemd restarts the runner.
// polled(), task_began() and task_ended() from the main thread; the pings
// from the object's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace brenlo::runner {

class Liveness {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kPollSilence{3};

  // Pings with `ping` every `every` from a thread of its own.
  Liveness(std::chrono::milliseconds every, std::function<void()> ping,
           std::chrono::milliseconds silence = kPollSilence);
  ~Liveness();
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;

  void polled(Clock::time_point now = Clock::now());
  void task_began();
  void task_ended(Clock::time_point now = Clock::now());

  // Whether a ping is due at `now`: a task runs, or the last sign of life
  // is less than the silence old.
  bool alive(Clock::time_point now) const;

 private:
  void loop();

  const std::chrono::milliseconds every_;
  const std::function<void()> ping_;
  const std::chrono::milliseconds silence_;
  std::atomic<Clock::rep> last_sign_;
  std::atomic<bool> in_task_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool quit_ = false;  // GUARDED_BY(mutex_)
  std::thread thread_;
};

}  // namespace brenlo::runner
