/*
 * Turns a multipart form body that arrives in pieces of any size into calls to two handlers, one
 * for a part's head and one for its bytes. streamed_form() takes the boundary from the
 * Content-Type and sets up a parser for a run over the raw body. feed() appends to one buffer, and
 * step() consumes it from the front as a state machine: preamble, boundary, head, data, then the
 * next boundary or the end. Part bytes are passed on as they come, so the buffer need not hold a
 * whole part. A handler that returns false ends the parse for good.
 */
#include "server/http/multipart_body.h"

#include <strings.h>

#include <cstring>
#include <utility>

#include "common/text.h"

namespace brenlo::server {

namespace {

// At most this much of a part's head, the lines before its bytes.
constexpr size_t kPartHeadBytes = 16 * 1024;

// The value of `key` ("name", "filename") among the parameters of a
// Content-Disposition header, unquoted; empty when it has none.
std::string disposition_parameter(std::string_view header, std::string_view key) {
  size_t at = 0;
  while ((at = header.find(';', at)) != std::string_view::npos) {
    ++at;
    while (at < header.size() && (header[at] == ' ' || header[at] == '\t')) ++at;
    // The size test comes first because it keeps both the comparison and the look at the byte
    // after the key inside the header. That byte must be '=', so a search for "name" does not stop
    // at "names=x".
    if (header.size() - at <= key.size() || ::strncasecmp(header.data() + at, key.data(), key.size()) != 0 ||
        header[at + key.size()] != '=') {
      continue;
    }
    size_t value = at + key.size() + 1;
    if (value < header.size() && header[value] == '"') {
      size_t end = header.find('"', value + 1);
      if (end == std::string_view::npos) end = header.size();
      return std::string(header.substr(value + 1, end - value - 1));
    }
    size_t end = header.find(';', value);
    if (end == std::string_view::npos) end = header.size();
    return std::string(trim(header.substr(value, end - value)));
  }
  return {};
}

}  // namespace

std::optional<std::string> form_boundary(std::string_view content_type) {
  const std::string type = ascii_lower(trim(content_type.substr(0, content_type.find(';'))));
  if (type != "multipart/form-data") return std::nullopt;
  // The search ignores letter case, but the value is cut from the original text, since a boundary
  // must match the body byte for byte.
  const std::string lower = ascii_lower(std::string(content_type));
  size_t at = lower.find("boundary=");
  if (at == std::string::npos) return std::nullopt;
  std::string_view value = content_type.substr(at + 9);
  if (!value.empty() && value.front() == '"') {
    value.remove_prefix(1);
    value = value.substr(0, value.find('"'));
  } else {
    value = trim(value.substr(0, value.find(';')));
  }
  if (value.empty() || value.size() > 200) return std::nullopt;
  return std::string(value);
}

// The line break before a boundary belongs to the delimiter, so it is not given out as part data.
// Both handlers are kept by reference and must outlive the parser.
MultipartParser::MultipartParser(std::string boundary, const PartHandler& on_part, const DataHandler& on_data)
    : delimiter_("\r\n--" + std::move(boundary)), on_part_(on_part), on_data_(on_data) {}

bool MultipartParser::feed(const char* data, size_t size) {
  if (state_ == State::kFailed) return false;
  if (state_ == State::kDone) return true;  // an epilogue is dropped
  buffer_.append(data, size);
  while (step()) {
  }
  return state_ != State::kFailed;
}

// One step on the buffered bytes; false when more bytes are needed (or
// the parse ended).
bool MultipartParser::step() {
  switch (state_) {
    case State::kPreamble: {
      // The first boundary may open the body, without the CRLF before it.
      const std::string_view first = std::string_view(delimiter_).substr(2);
      size_t at = buffer_.find(first);
      if (at == std::string::npos) {
        // Nothing is dropped while the boundary is missing, so one split across two feeds is still
        // found; the limit bounds that wait.
        if (buffer_.size() > kPartHeadBytes) state_ = State::kFailed;
        return false;
      }
      buffer_.erase(0, at + first.size());
      state_ = State::kAfterBoundary;
      return true;
    }
    case State::kAfterBoundary: {
      // Two bytes are needed to tell the closing "--" from the end of an ordinary boundary line.
      if (buffer_.size() < 2) return false;
      if (buffer_.compare(0, 2, "--") == 0) {
        state_ = State::kDone;
        buffer_.clear();
        return false;
      }
      // Spaces may follow a boundary before its line ends.
      size_t eol = buffer_.find("\r\n");
      if (eol == std::string::npos) {
        if (buffer_.size() > kPartHeadBytes) state_ = State::kFailed;
        return false;
      }
      buffer_.erase(0, eol + 2);
      state_ = State::kHead;
      return true;
    }
    case State::kHead: {
      size_t end = buffer_.find("\r\n\r\n");
      if (end == std::string::npos) {
        // A part without headers starts its bytes at once.
        if (buffer_.compare(0, 2, "\r\n") == 0) {
          buffer_.erase(0, 2);
          if (!start_part({})) return false;
          state_ = State::kData;
          return true;
        }
        if (buffer_.size() > kPartHeadBytes) state_ = State::kFailed;
        return false;
      }
      // The last header line keeps its CRLF here; the erase below also removes the blank line.
      std::string head = buffer_.substr(0, end + 2);
      buffer_.erase(0, end + 4);
      if (!start_part(head)) return false;
      state_ = State::kData;
      return true;
    }
    case State::kData: {
      size_t at = buffer_.find(delimiter_);
      if (at == std::string::npos) {
        // Keep what may be the start of the delimiter.
        if (buffer_.size() >= delimiter_.size()) {
          // The last bytes, one fewer than the delimiter has, may begin a delimiter that the next
          // feed completes. With boundary "XY" the delimiter has 6 bytes, so of 10 buffered bytes
          // 5 are given out and 5 stay.
          const size_t give = buffer_.size() - (delimiter_.size() - 1);
          if (!on_data_(buffer_.data(), give)) {
            state_ = State::kFailed;
            return false;
          }
          buffer_.erase(0, give);
        }
        return false;
      }
      // An empty part has its delimiter at 0 and makes no data call.
      if (at > 0 && !on_data_(buffer_.data(), at)) {
        state_ = State::kFailed;
        return false;
      }
      buffer_.erase(0, at + delimiter_.size());
      state_ = State::kAfterBoundary;
      return true;
    }
    case State::kDone:
    case State::kFailed:
      return false;
  }
  return false;
}

// If Content-Disposition is repeated, the last one wins. A part without it still reaches the
// handler, with the name fields as FormPart starts them.
bool MultipartParser::start_part(std::string_view head) {
  FormPart part;
  size_t at = 0;
  while (at < head.size()) {
    size_t eol = head.find("\r\n", at);
    if (eol == std::string_view::npos) eol = head.size();
    std::string_view line = head.substr(at, eol - at);
    at = eol + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (ascii_lower(trim(line.substr(0, colon))) != "content-disposition") continue;
    std::string_view value = line.substr(colon + 1);
    part.name = disposition_parameter(value, "name");
    part.filename = disposition_parameter(value, "filename");
  }
  if (!on_part_(part)) {
    state_ = State::kFailed;
    return false;
  }
  return true;
}

StreamedBody streamed_form(std::string_view content_type, std::function<bool(const DataHandler& on_data)> raw) {
  StreamedBody body;
  const std::optional<std::string> boundary = form_boundary(content_type);
  body.multipart = boundary.has_value();
  body.data = raw;
  // The reader and the boundary are captured by value, so this can run after streamed_form() has
  // returned.
  body.parts = [raw, boundary = boundary.value_or(std::string())](const PartHandler& on_part,
                                                                  const DataHandler& on_data) {
    MultipartParser parser(boundary, on_part, on_data);
    const bool read = raw([&parser](const char* data, size_t size) { return parser.feed(data, size); });
    // A body that ends before its closing boundary counts as failed, even when the read itself
    // succeeded.
    return read && parser.finished();
  };
  return body;
}

}  // namespace brenlo::server
