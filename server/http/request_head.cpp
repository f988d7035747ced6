/*
 * Collects the bytes given to feed() into lines and judges each at its line feed: end_line()
 * checks the ending and control bytes, then check_header() the name and the headers that frame the
 * body. The first refusal, or the blank line after the headers, settles state_, and later bytes
 * change nothing. A judged line is cleared, while the size refusal keeps the partial one, which
 * mid_line() then reports.
 */
#include "server/http/request_head.h"

#include <string_view>

#include "common/text.h"

namespace brenlo::server {

namespace {

constexpr std::string_view kMalformed = "Malformed request header";

bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// The characters of a header name ("token" in HTTP's grammar).
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds 'A' (0x41) to 'a' (0x61); '@' becomes 0x60 and '[' 0x7b, both just
  // outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Without the blanks (space, tab) around it.
std::string_view trim_blanks(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

}  // namespace

RequestHead::State RequestHead::feed(char c) {
  if (state_ != State::kReading) return state_;
  if (++bytes_ > limits_->header_bytes) {
    refuse(431, "Request header too large");
    return state_;
  }
  if (c != '\n') {
    line_ += c;
    return state_;
  }
  end_line();
  line_.clear();
  return state_;
}

void RequestHead::end_line() {
  if (line_.empty() || line_.back() != '\r') return refuse(400, std::string(kMalformed));
  // With the final CR gone, one left inside the line is refused below as a control byte.
  line_.pop_back();
  for (unsigned char c : line_) {
    if (is_control(c)) return refuse(400, std::string(kMalformed));
  }
  if (lines_++ == 0) return;  // the request line: the library parses it
  if (line_.empty()) {
    if (content_length_ && has_transfer_encoding_) return refuse(400, "Content-Length with Transfer-Encoding");
    state_ = State::kComplete;
    return;
  }
  // lines_ counts the request line too, hence the + 1: with a limit of 100, the 100th header makes
  // it 101 and passes, the next is refused.
  if (lines_ > limits_->header_lines + 1) return refuse(431, "Request header too large");
  check_header(line_);
}

void RequestHead::check_header(const std::string& line) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return refuse(400, std::string(kMalformed));
  for (size_t i = 0; i < colon; ++i) {
    // Also refuses a line that continues the previous one (leading blank).
    if (!is_token_char(static_cast<unsigned char>(line[i]))) return refuse(400, std::string(kMalformed));
  }
  const std::string name = ascii_lower(line.substr(0, colon));
  const std::string value(trim_blanks(std::string_view(line).substr(colon + 1)));
  if (name == "content-length") {
    if (content_length_) return refuse(400, "Conflicting Content-Length");
    // Eighteen digits stay below 10^18, so std::stoull cannot overflow; signs and lists such as
    // "5, 5" are refused.
    if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos) {
      return refuse(400, "Invalid Content-Length");
    }
    content_length_ = std::stoull(value);
  } else if (name == "transfer-encoding") {
    if (has_transfer_encoding_) return refuse(400, "Conflicting Transfer-Encoding");
    has_transfer_encoding_ = true;
    chunked_ = ascii_lower(value) == "chunked";
  }
}

void RequestHead::refuse(int status, std::string error) {
  state_ = State::kRefused;
  status_ = status;
  error_ = std::move(error);
}

}  // namespace brenlo::server
