/*
 * Cleans output lines and packs them, in order, into newline-joined posts. add() measures a line
 * once and queues it; next_post() takes from the front until a limit or a line marked alone stops
 * it. held_bytes_ follows the text still queued, without joining newlines.
 */
#include "runner/line_batcher.h"

#include "common/text.h"

namespace brenlo::runner {

namespace {

// {"line":""}, and room for the separators the serialiser might add.
constexpr size_t kJsonFrameBytes = 32;

bool is_marker(std::string_view line) { return line == kOutputDone || is_terminal_marker(line); }

}  // namespace

std::optional<std::string> output_line(std::string_view raw) {
  std::string text = sanitize_utf8(raw);
  text.resize(trim_right(text).size());
  if (text.empty()) return std::nullopt;
  return text;
}

// Bytes from 0x80 up count as one each, as unescaped UTF-8. A quote, an escape character and an
// "a" give 2 + 6 + 1 = 9.
size_t json_string_size(std::string_view text) {
  size_t size = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      size += 2;
    } else if (c < 0x20) {
      size += 6;  // \u00XX
    } else {
      size += 1;
    }
  }
  return size;
}

void LineBatcher::add(std::string_view raw) {
  std::optional<std::string> text = output_line(raw);
  if (!text) return;
  const size_t json = json_string_size(*text);
  // An oversized line is not cut: it goes out whole, as a post of its own.
  const bool alone = is_marker(*text) || text->size() > limits_.post_text_bytes ||
                     json + kJsonFrameBytes > limits_.post_json_bytes;
  held_bytes_ += text->size();
  lines_.push_back(Line{std::move(*text), json, alone});
}

std::optional<std::string> LineBatcher::next_post() {
  if (lines_.empty()) return std::nullopt;
  std::string post = std::move(lines_.front().text);
  size_t json = kJsonFrameBytes + lines_.front().json_size;
  const bool alone = lines_.front().alone;
  held_bytes_ -= post.size();
  lines_.pop_front();
  if (alone) return post;
  size_t count = 1;
  while (!lines_.empty() && count < limits_.post_lines) {
    const Line& next = lines_.front();
    // A joining newline costs 1 byte of text but 2 of JSON: "ab" and "cd" make 5 bytes of text and
    // 32 + 2 + 2 + 2 = 38 of JSON.
    if (next.alone || post.size() + 1 + next.text.size() > limits_.post_text_bytes ||
        json + 2 + next.json_size > limits_.post_json_bytes)
      break;
    post += '\n';
    post += next.text;
    json += 2 + next.json_size;
    held_bytes_ -= next.text.size();
    ++count;
    lines_.pop_front();
  }
  return post;
}

}  // namespace brenlo::runner
