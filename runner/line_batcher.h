// Grouping a program's output lines into posts to /submit_output: the lines
// waiting when a post can go out travel together, joined with "\n", within
// the size of one post; a control marker always travels alone. No thread of
// its own: the relay guards one batcher with its lock.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "common/protocol.h"

namespace brenlo::runner {

struct BatchLimits {
  size_t post_text_bytes = kMaxLineBytes;  // the joined text of one post
  size_t post_lines = 10'000;
  size_t post_json_bytes = kMaxLinePostBytes;  // the whole {"line": ...} body
  size_t held_bytes = 4 * kMaxLineBytes;     // lines waiting, before the reader waits
  size_t held_lines = 20'000;
};

// The line as it is posted: invalid UTF-8 replaced by U+FFFD, white space
// removed on the right; std::nullopt when nothing is left.
std::optional<std::string> output_line(std::string_view raw);

// The size of `text` as a JSON string without its quotes, as the posts
// write it (UTF-8 kept, control characters escaped).
size_t json_string_size(std::string_view text);

class LineBatcher {
 public:
  explicit LineBatcher(BatchLimits limits = {}) : limits_(limits) {}

  // Adds a line as read (without its line end); an empty one is dropped.
  void add(std::string_view raw);

  // The text of the next post, taken from the waiting lines in their order;
  // std::nullopt when none wait. A marker, and a line too large to share a
  // post, is a post of its own; other lines are joined while the post's
  // limits allow.
  std::optional<std::string> next_post();

  bool empty() const { return lines_.empty(); }
  // True when the reader should wait until posts have taken lines away.
  bool full() const { return held_bytes_ >= limits_.held_bytes || lines_.size() >= limits_.held_lines; }

 private:
  struct Line {
    std::string text;
    size_t json_size;
    bool alone;
  };
  BatchLimits limits_;
  std::deque<Line> lines_;
  size_t held_bytes_ = 0;
};

}  // namespace brenlo::runner
