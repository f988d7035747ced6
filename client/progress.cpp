/*
 * Turns byte counts and elapsed time into one status line and keeps that line redrawn in place on
 * a stream. progress_text builds the line from byte_size_text and duration_text; ProgressBar
 * decides when to draw it. update stores the counts and draws only past a size and a time limit,
 * finish draws once more and ends the line, and the destructor wipes a line left unfinished.
 * drawn_width_ links them: zero means that nothing is on screen.
 */
#include "client/progress.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace brenlo::client {

namespace {

constexpr size_t kLabelWidth = 11;  // "Downloading"
constexpr size_t kBarWidth = 12;
// Longer than any time left worth showing: a step that slow shows "--:--".
constexpr double kLongestShown = 100.0 * 3600;

std::string padded(std::string_view text, size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

}  // namespace

std::string byte_size_text(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // Moves up once the value would round to 1024.0 in its unit.
  while (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
    // 1048575 bytes are 1023.999 KiB, which would print as 1024.0, so they become 1.0 MiB.
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string duration_text(double seconds) {
  if (!(seconds >= 0)) seconds = 0;  // also NaN
  if (seconds >= kLongestShown) return "--:--";
  // Rounded before it is split, so that 59.6 becomes 60 and prints as 1:00, not 0:60.
  const long whole = std::lround(seconds);
  char text[32];
  if (whole >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  return text;
}

std::string progress_text(std::string_view label, uint64_t done, uint64_t total, double seconds, bool finished) {
  // Without both there is no rate, and the time left would be divided by zero.
  const bool timed = seconds > 0 && done > 0;
  const double rate = timed ? static_cast<double>(done) / seconds : 0;
  const std::string rate_text = timed ? byte_size_text(static_cast<uint64_t>(rate)) + "/s" : "-- B/s";
  std::string line = padded(label, kLabelWidth) + " ";
  if (total == 0) {
    line += byte_size_text(done) + "  " + rate_text;
  } else {
    // More done than announced would make total - shown wrap around and the bar overrun its width.
    const uint64_t shown = std::min(done, total);
    const double part = static_cast<double>(shown) / static_cast<double>(total);
    // Rounded down, so that 99.9% does not show as 100%; 12.3 of 27.0 gives 45% and 5 of the 12
    // marks.
    const int percent = static_cast<int>(std::floor(part * 100));
    const size_t filled = static_cast<size_t>(std::floor(part * kBarWidth));
    char percent_text[8];
    std::snprintf(percent_text, sizeof percent_text, "%3d%%", percent);
    line += std::string(percent_text) + " [" + std::string(filled, '#') + std::string(kBarWidth - filled, ' ') + "] " +
            byte_size_text(done) + " / " + byte_size_text(total) + "  " + rate_text;
    if (!finished) line += "  " + (timed ? duration_text(static_cast<double>(total - shown) / rate) : "--:--") + " left";
  }
  if (finished) line += "  in " + duration_text(seconds);
  return line;
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

double ProgressBar::steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The time runs from construction; clock_ must stay declared before start_, which calls it.
ProgressBar::ProgressBar(std::ostream& out, std::string label, bool show, Clock clock)
    : out_(out), label_(std::move(label)), show_(show), clock_(std::move(clock)), start_(clock_()) {}

ProgressBar::~ProgressBar() {
  if (over_ || drawn_width_ == 0) return;
  try {
    out_ << '\r' << std::string(drawn_width_, ' ') << '\r' << std::flush;
  } catch (...) {
    // a console that cannot be written to has nothing left to wipe
  }
}

void ProgressBar::update(uint64_t done, uint64_t total) {
  if (over_ || !show_) return;
  // Stored before the limits below, so that finish draws the last counts even when this call draws
  // nothing.
  done_ = done;
  total_ = total;
  const double now = clock_();
  if (drawn_width_ == 0) {
    const bool large = total > kProgressThreshold || (total == 0 && done > kProgressThreshold);
    if (!large) return;
  } else if (now - last_draw_ < kProgressRedrawSeconds) {
    return;
  }
  last_draw_ = now;
  draw(false);
}

void ProgressBar::finish() {
  if (over_) return;
  over_ = true;
  if (drawn_width_ == 0) return;
  draw(true);
  out_ << '\n' << std::flush;
}

void ProgressBar::draw(bool finished) {
  const std::string text = progress_text(label_, done_, total_, clock_() - start_, finished);
  out_ << '\r' << text;
  if (text.size() < drawn_width_) out_ << std::string(drawn_width_ - text.size(), ' ');
  // Never shrinks, so that a shorter line is padded over the longest one; at least 1, since 0
  // means nothing drawn.
  drawn_width_ = std::max({drawn_width_, text.size(), size_t{1}});
  out_ << std::flush;
}

}  // namespace brenlo::client
