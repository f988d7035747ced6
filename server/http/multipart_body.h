// The parts of a "multipart/form-data" body as it arrives: the boundary
// from the request's Content-Type, each part's head (its name and file
// name from Content-Disposition) and its bytes, handed on as they come
// through a StreamedBody (form_upload.h). Used on the thread that reads
// the body; pure parsing, no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/http/form_upload.h"

namespace brenlo::server {

// The boundary of a "multipart/form-data" Content-Type; std::nullopt for
// any other type or one without a boundary.
std::optional<std::string> form_boundary(std::string_view content_type);

// Splits a body into its parts. feed() takes the next bytes; it returns
// false once a handler stopped the read or the body is malformed (feed no
// more). finished() tells whether the closing boundary has come.
class MultipartParser {
 public:
  MultipartParser(std::string boundary, const PartHandler& on_part, const DataHandler& on_data);

  bool feed(const char* data, size_t size);
  bool finished() const { return state_ == State::kDone; }

 private:
  enum class State { kPreamble, kAfterBoundary, kHead, kData, kDone, kFailed };
  bool step();
  bool start_part(std::string_view head);

  std::string delimiter_;  // "\r\n--" + boundary
  const PartHandler& on_part_;
  const DataHandler& on_data_;
  State state_ = State::kPreamble;
  std::string buffer_;
};

// The body that `raw` (the body's bytes, as StreamedBody::data gives them)
// holds, with its parts split when `content_type` is a form's.
StreamedBody streamed_form(std::string_view content_type,
                           std::function<bool(const DataHandler& on_data)> raw);

}  // namespace brenlo::server
