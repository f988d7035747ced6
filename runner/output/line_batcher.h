// Grouping a program's output lines into posts to /submit_output: the lines
// waiting when a post can go out travel together, joined with "\n", within
// the size of one post; a control marker always travels alone. Lines wait
// in memory up to a bound; past it (the relay lets the reader go on only
// while the server cannot be reached) in a spill file in the runner's
// temporary directory, up to a bound of its own; past that they are
// dropped, and kDroppedLinesLine takes their place. No thread of its own:
// the relay guards one batcher with its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_descriptor.h"
#include "common/protocol.h"
#include "common/temp_file.h"

namespace brenlo::runner {

struct BatchLimits {
  size_t post_text_bytes = kMaxLineBytes;  // the joined text of one post
  size_t post_lines = 10'000;
  size_t post_json_bytes = kMaxLinePostBytes;  // the whole {"line": ...} body
  size_t held_bytes = 4 * kMaxLineBytes;     // lines waiting, before the reader waits
  size_t held_lines = 20'000;
  uint64_t spill_bytes = uint64_t{256} << 20;  // the spill file, lines and their ends
};

// Stands, in order, where lines were dropped because even the spill file
// was full.
inline constexpr std::string_view kDroppedLinesLine =
    "[RUNNER ERROR] Output lines were dropped: the server could not be reached";

// The line as it is posted: invalid UTF-8 replaced by U+FFFD, white space
// removed on the right; std::nullopt when nothing is left.
std::optional<std::string> output_line(std::string_view raw);

// The size of `text` as a JSON string without its quotes, as the posts
// write it (UTF-8 kept, control characters escaped).
size_t json_string_size(std::string_view text);

class LineBatcher {
 public:
  // A spill file's name begins with `spill_prefix`; it is made when first
  // needed and removed with the batcher.
  explicit LineBatcher(BatchLimits limits = {}, std::string spill_prefix = "brenlo-")
      : limits_(limits), spill_prefix_(std::move(spill_prefix)) {}

  // Adds a line as read (without its line end); an empty one is dropped.
  // It waits in memory while no line waits in the spill file and memory is
  // not full, else in the spill file while that has room (and can be
  // written), else it is dropped (kDroppedLinesLine stands for a run of
  // dropped lines).
  void add(std::string_view raw);

  // The text of the next post, taken from the waiting lines in their order;
  // std::nullopt when none wait. A marker, and a line too large to share a
  // post, is a post of its own; other lines are joined while the post's
  // limits allow.
  std::optional<std::string> next_post();

  bool empty() const { return lines_.empty() && spilled_lines_ == 0; }
  // True when a reader that may wait should wait until posts have taken
  // lines away: memory is full, or lines wait in the spill file.
  bool full() const { return memory_full() || spilled_lines_ > 0; }

  uint64_t spilled_lines() const { return spilled_lines_; }
  uint64_t dropped_lines() const { return dropped_; }

 private:
  struct Line {
    std::string text;
    size_t json_size;
    bool alone;
  };
  bool memory_full() const { return held_bytes_ >= limits_.held_bytes || lines_.size() >= limits_.held_lines; }
  void hold(std::string text);
  // Appends a line to the spill file; false when it cannot.
  bool spill(std::string_view text);
  // Moves lines from the spill file to memory while memory has room.
  void refill();
  void drop();

  BatchLimits limits_;
  std::string spill_prefix_;
  std::deque<Line> lines_;
  size_t held_bytes_ = 0;
  TempPath spill_path_;
  FileDescriptor spill_fd_;
  bool spill_broken_ = false;   // the file could not be made or written: no more spilling
  uint64_t spill_end_ = 0;      // bytes written to the spill file
  uint64_t spill_read_ = 0;     // bytes of it moved to memory
  uint64_t spilled_lines_ = 0;  // lines in it not yet moved
  std::string spill_buffer_;    // read from spill_read_ on, not yet a whole line
  bool dropping_ = false;       // the last line was dropped
  bool dropped_line_due_ = false;  // kDroppedLinesLine follows the spilled lines
  uint64_t dropped_ = 0;
};

}  // namespace brenlo::runner
