/*
 * Keeps lines in order across two stores: a deque in memory and, behind it, a spill file whose
 * lines are newer than those in the deque. Once a line has spilled, later ones follow it into the
 * file until next_post() finds memory empty and refill() has brought the spilled lines back. The
 * count of spilled lines decides which store add() uses, so calls must not overlap.
 */
#include "runner/output/line_batcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

size_t json_string_size(std::string_view text) {
  size_t size = 0;
  // Bytes from 0x80 up count as one each, since UTF-8 is kept. For example "a", a tab and the byte
  // 0x01 make 1 + 2 + 6 = 9.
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

void LineBatcher::hold(std::string text) {
  const size_t json = json_string_size(text);
  const bool alone = is_marker(text) || text.size() > limits_.post_text_bytes ||
                     json + kJsonFrameBytes > limits_.post_json_bytes;
  held_bytes_ += text.size();
  lines_.push_back(Line{std::move(text), json, alone});
}

void LineBatcher::add(std::string_view raw) {
  std::optional<std::string> text = output_line(raw);
  if (!text) return;
  // Room in memory is not enough: while older lines are in the file, a line held here would
  // overtake them.
  if (spilled_lines_ == 0 && !memory_full()) {
    hold(std::move(*text));
  } else if (spill_end_ + text->size() + 1 > limits_.spill_bytes || !spill(*text)) {
    drop();
    return;
  }
  dropping_ = false;
}

bool LineBatcher::spill(std::string_view text) {
  if (spill_broken_) return false;
  if (!spill_fd_) {
    try {
      spill_path_ = TempPath(make_temp_file(".lines", spill_prefix_));
    } catch (const std::exception&) {
      spill_broken_ = true;
      return false;
    }
    spill_fd_ = FileDescriptor(::open(spill_path_.path().c_str(), O_RDWR | O_CLOEXEC));
    if (!spill_fd_) {
      spill_broken_ = true;
      return false;
    }
  }
  std::string record(text);
  record += '\n';
  // The ftruncate() in refill() leaves the file offset where it was, so without this seek the
  // first line after an emptying would land behind a gap of zero bytes.
  if (::lseek(spill_fd_.get(), static_cast<off_t>(spill_end_), SEEK_SET) < 0 ||
      write_fully(spill_fd_.get(), record.data(), record.size()) != 0) {
    // A part written is never read: reading stops at spill_end_.
    spill_broken_ = true;
    return false;
  }
  spill_end_ += record.size();
  ++spilled_lines_;
  return true;
}

void LineBatcher::drop() {
  ++dropped_;
  if (dropping_) return;
  dropping_ = true;
  const std::string_view line = kDroppedLinesLine;
  // Only the first line of a run gets this far. With lines in the file the notice has to follow
  // them; it is written there without the spill_bytes check, and if that fails refill() holds it
  // later.
  if (spilled_lines_ == 0) {
    hold(std::string(line));
  } else if (!dropped_line_due_ && !spill(line)) {
    dropped_line_due_ = true;  // held once the spilled lines are
  }
}

void LineBatcher::refill() {
  while (spilled_lines_ > 0 && !memory_full()) {
    size_t end = spill_buffer_.find('\n');
    while (end == std::string::npos && spill_read_ < spill_end_) {
      char chunk[64 * 1024];
      const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, spill_end_ - spill_read_));
      const ssize_t n = ::pread(spill_fd_.get(), chunk, want, static_cast<off_t>(spill_read_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      spill_read_ += static_cast<uint64_t>(n);
      // The bytes already buffered were searched and have no line end, so the search goes on with
      // the new ones.
      const size_t searched = spill_buffer_.size();
      spill_buffer_.append(chunk, static_cast<size_t>(n));
      end = spill_buffer_.find('\n', searched);
    }
    if (end == std::string::npos) {
      // The file cannot be read back: what it holds is lost.
      dropped_ += spilled_lines_;
      spilled_lines_ = 0;
      // When a notice is already due, the last block of this function holds it, so one stands for
      // both losses.
      if (!dropped_line_due_) hold(std::string(kDroppedLinesLine));
      spill_broken_ = true;
      break;
    }
    std::string text = spill_buffer_.substr(0, end);
    spill_buffer_.erase(0, end + 1);
    --spilled_lines_;
    hold(std::move(text));
  }
  if (spilled_lines_ == 0 && spill_fd_) {
    // Emptied: the file starts over.
    spill_buffer_.clear();
    spill_end_ = spill_read_ = 0;
    if (::ftruncate(spill_fd_.get(), 0) != 0) spill_broken_ = true;
  }
  if (spilled_lines_ == 0 && dropped_line_due_) {
    dropped_line_due_ = false;
    hold(std::string(kDroppedLinesLine));
  }
}

std::optional<std::string> LineBatcher::next_post() {
  if (lines_.empty()) refill();
  if (lines_.empty()) return std::nullopt;
  std::string post = std::move(lines_.front().text);
  size_t json = kJsonFrameBytes + lines_.front().json_size;
  const bool alone = lines_.front().alone;
  // Taken off now, while post is still this one line; the lines joined below are subtracted one by
  // one.
  held_bytes_ -= post.size();
  lines_.pop_front();
  if (alone) return post;
  size_t count = 1;
  while (count < limits_.post_lines) {
    if (lines_.empty()) refill();
    if (lines_.empty()) break;
    const Line& next = lines_.front();
    // A joining line end is one byte of text but two in JSON. Joining "ab" and "c" gives 2 + 1 + 1
    // = 4 bytes of text and 32 + 2 + 2 + 1 = 37 counted against the JSON limit.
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
