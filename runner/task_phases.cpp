/*
 * Adds up monotonic seconds per phase and prints the phases that took place. At most one phase
 * runs at a time, its index held in running_ (-1 for none), and start() closes the one before, so
 * a caller need not call stop() between phases.
 */
#include "runner/task_phases.h"

#include <chrono>
#include <cstdio>

namespace brenlo::runner {

namespace {

constexpr const char* kPhaseNames[] = {"fetch", "unpack", "run", "pack", "upload"};

}  // namespace

double PhaseTimes::steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

PhaseTimes::PhaseTimes(Clock clock) : clock_(std::move(clock)) {}

void PhaseTimes::start(TaskPhase phase) {
  stop();
  running_ = static_cast<int>(phase);
  taken_[running_] = true;
  started_ = clock_();
}

void PhaseTimes::stop() {
  if (running_ < 0) return;
  // Added, not assigned, so a phase entered twice reports its total: 1.5 s and then 0.5 s print as
  // 2.00 s.
  seconds_[running_] += clock_() - started_;
  running_ = -1;
}

void PhaseTimes::set(TaskPhase phase, double seconds) {
  seconds_[static_cast<size_t>(phase)] = seconds;
  taken_[static_cast<size_t>(phase)] = true;
}

std::string PhaseTimes::line(const std::string& task_id) const {
  std::string text = "⏱️ Task " + task_id + ":";
  const char* separator = " ";
  for (size_t i = 0; i < kCount; ++i) {
    if (!taken_[i]) continue;
    char figure[48];
    std::snprintf(figure, sizeof figure, "%s %.2f s", kPhaseNames[i], seconds_[i] > 0 ? seconds_[i] : 0.0);
    text += separator;
    text += figure;
    separator = ", ";
  }
  return text;
}

}  // namespace brenlo::runner
