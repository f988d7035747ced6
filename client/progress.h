// The client's progress bar: one line on standard error for a long step
// (packing, an upload, a download) with the bytes done of the total, the
// rate and the time left, redrawn in place ("\r") at most ten times a
// second. It is shown only when standard error is a terminal and the step
// moves more than kProgressThreshold bytes, so that pipes and logs get
// nothing extra. A bar that ends is finished with a newline; one left
// unfinished (an error, a cancellation) is wiped from its line, so that the
// next message starts on a clean line. One thread at a time uses a bar.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace brenlo::client {

// Steps that move no more than this stay silent.
inline constexpr uint64_t kProgressThreshold = uint64_t{4} << 20;
// The shortest time between two redraws, in seconds.
inline constexpr double kProgressRedrawSeconds = 0.1;

// "812 B", "1.5 KiB", "12.3 MiB", "2.0 GiB".
std::string byte_size_text(uint64_t bytes);

// Whole seconds as "0:04", "12:30" or "1:02:03".
std::string duration_text(double seconds);

// The text of one bar line, without "\r" or "\n". `total` 0 means unknown
// (only the bytes done and the rate are shown); `seconds` is the time since
// the step began. A finished line shows the time taken instead of the time
// left, e.g. "Uploading   45% [#####       ] 12.3 MiB / 27.0 MiB  4.1 MiB/s  0:04 left".
std::string progress_text(std::string_view label, uint64_t done, uint64_t total, double seconds, bool finished);

// Whether standard error is a terminal.
bool stderr_is_terminal();

class ProgressBar {
 public:
  // Monotonic seconds.
  using Clock = std::function<double()>;
  static double steady_seconds();

  // A bar that writes to `out` only when `show` is true (and the step is
  // large enough).
  ProgressBar(std::ostream& out, std::string label, bool show, Clock clock = steady_seconds);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  ~ProgressBar();

  // The step has moved `done` of `total` bytes (`total` 0: unknown).
  void update(uint64_t done, uint64_t total);

  // The step is over: the bar, if it was shown, is drawn a last time and
  // ended with a newline. Nothing more is drawn afterwards.
  void finish();

 private:
  void draw(bool finished);

  std::ostream& out_;
  std::string label_;
  bool show_;
  Clock clock_;
  double start_;
  double last_draw_ = 0;
  uint64_t done_ = 0;
  uint64_t total_ = 0;
  size_t drawn_width_ = 0;  // the length of the line on screen; 0 while nothing is drawn
  bool over_ = false;
};

}  // namespace brenlo::client
