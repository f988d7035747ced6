// The times of one task's phases on the runner (fetching its project,
// unpacking it, the run, packing and uploading the new files), for the line
// the console shows when the task ends. One thread uses a PhaseTimes.
#pragma once

#include <array>
#include <functional>
#include <string>

namespace brenlo::runner {

enum class TaskPhase { kFetch, kUnpack, kRun, kPack, kUpload };

class PhaseTimes {
 public:
  // Monotonic seconds.
  using Clock = std::function<double()>;
  static double steady_seconds();

  explicit PhaseTimes(Clock clock = steady_seconds);

  // Ends the phase under way, if any, and starts `phase`.
  void start(TaskPhase phase);
  // Ends the phase under way, if any.
  void stop();
  // A phase timed elsewhere.
  void set(TaskPhase phase, double seconds);

  // "⏱️ Task {id}: fetch 0.12 s, unpack 0.30 s, run 4.02 s, pack 0.05 s,
  // upload 0.01 s", in that order, naming only the phases that took place.
  std::string line(const std::string& task_id) const;

 private:
  static constexpr size_t kCount = 5;
  Clock clock_;
  std::array<double, kCount> seconds_{};
  std::array<bool, kCount> taken_{};
  int running_ = -1;
  double started_ = 0;
};

}  // namespace brenlo::runner
