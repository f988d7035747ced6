// Checks the head of one HTTP request (request line and header lines) byte by
// byte, as the connection hands it to the HTTP library, which would otherwise
// skip lines it cannot parse and take the last of several Content-Length
// headers. Refuses malformed lines, control bytes, duplicate or conflicting
// Content-Length and heads beyond the size limits. Used by one connection's
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "server/http/limits.h"

namespace brenlo::server {

class RequestHead {
 public:
  enum class State { kReading, kComplete, kRefused };

  explicit RequestHead(const ServerLimits& limits) : limits_(&limits) {}

  // Takes the next byte of the head.
  State feed(char c);
  State state() const { return state_; }
  // The line in progress is unfinished (a refusal in the middle of a line).
  bool mid_line() const { return !line_.empty(); }

  // When refused: the status and message of the reply.
  int status() const { return status_; }
  const std::string& error() const { return error_; }

  // When complete: what the head says about the body.
  std::optional<uint64_t> content_length() const { return content_length_; }
  bool chunked() const { return chunked_; }

 private:
  void end_line();
  void check_header(const std::string& line);
  void refuse(int status, std::string error);

  const ServerLimits* limits_;
  State state_ = State::kReading;
  std::string line_;
  size_t bytes_ = 0;
  size_t lines_ = 0;
  int status_ = 0;
  std::string error_;
  std::optional<uint64_t> content_length_;
  bool has_transfer_encoding_ = false;
  bool chunked_ = false;
};

}  // namespace brenlo::server
