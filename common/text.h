// Text helpers for output lines: Unicode white-space trimming, repair of
// invalid UTF-8, splitting a byte stream at the three line ends, and the
// canonical task identifier form; numbers and sizes as the programs print
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/protocol.h"

namespace brenlo {

// True for the 29 code points Unicode classes as white space.
bool is_unicode_space(char32_t c);

// Remove white space from the end, the start, or both ends of UTF-8 text.
// Bytes that are not valid UTF-8 are never treated as white space.
std::string_view trim_right(std::string_view text);
std::string_view trim_left(std::string_view text);
std::string_view trim(std::string_view text);

// Copy of `text` with the ASCII letters A to Z in lower case.
std::string ascii_lower(std::string_view text);

// Copy of `text` in which every byte that is not part of a valid UTF-8
// sequence is replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

// True when `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text);

// Exactly 36 characters: groups of 8, 4, 4, 4 and 12 lower-case hex digits
// joined by "-". Only such values may name a file.
bool is_task_id(std::string_view text);

// The length of the first piece when `text` is cut to at most `max` bytes
// (max >= 1): `max` itself, moved back by up to three bytes so that the cut
// does not fall inside a UTF-8 sequence. Text of at most `max` bytes is
// returned whole.
size_t utf8_cut(std::string_view text, size_t max);

// Splits a byte stream into lines ending at "\n", "\r\n" or a lone "\r".
// Lines are handed over without their terminator. A line longer than
// `max_line_bytes` is handed over in pieces of at most that size, cut by
// utf8_cut, so at most max_line_bytes + 1 bytes are ever held.
class LineSplitter {
 public:
  using Sink = std::function<void(std::string_view line)>;
  explicit LineSplitter(Sink sink, size_t max_line_bytes = kMaxLineBytes)
      : sink_(std::move(sink)), max_line_(max_line_bytes > 0 ? max_line_bytes : 1) {}

  void feed(std::string_view bytes);
  // End of the stream: hands over an unterminated last line, if any.
  void finish();

  // Bytes of the current, unfinished line held so far.
  size_t buffered() const { return pending_.size(); }

 private:
  Sink sink_;
  size_t max_line_;
  std::string pending_;
  bool after_cr_ = false;  // the previous byte ended a line with "\r"
};

// 2004 as "2,004".
std::string grouped_number(uint64_t n);
// A size in decimal units, as "812 B", "1.2 MB", "198 MB".
std::string decimal_size_text(uint64_t bytes);

}  // namespace brenlo
