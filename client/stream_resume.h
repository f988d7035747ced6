// Following a task's output stream across dropped connections: a stream
// that breaks off (refused or reset connection, a body cut before its final
// chunk, a 5xx reply) is opened again with back-off for up to
// kReconnectSeconds since the last progress, asking for the line it stands
// at (GET /stream/<task_id>?from=N, N counting the records ended by "\n"
// received so far). A server that honours it says so with the header
// Brenlo-Stream-From; without the header the body starts at the first line
// and the records already received are skipped here. Either way every byte
// of the stream reaches the consumer once and in order, also when a
// connection broke off in the middle of a record. One thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/backoff.h"
#include "common/http_transport.h"

namespace brenlo::client {

inline constexpr double kReconnectSeconds = 300;
inline constexpr const char* kLostNotice = "🔌 Lost the connection to the server, reconnecting...";

// Where the consumer stands in the stream: the records ended by "\n" it got
// whole, and the bytes it got of the record after them.
struct StreamPosition {
  uint64_t records = 0;
  uint64_t partial_bytes = 0;

  void advance(std::string_view data);
};

// The part of a new connection's body that the consumer already has: the
// body starts at record `from`; `at` is where the consumer stands.
class StreamSkip {
 public:
  StreamSkip(uint64_t from, StreamPosition& at);
  // What of `data` is new.
  std::string_view take(std::string_view data);

 private:
  uint64_t records_ = 0;
  uint64_t bytes_ = 0;
};

class ResumingStream {
 public:
  // GET of `url` with the reply's head handed to `on_head` before its body
  // goes to `on_data` (HttpClient::get_streamed with a head); throws
  // HttpError for a request that did not complete.
  using Open = std::function<long(const std::string& url, const std::function<void(const HttpReply&)>& on_head,
                                  const std::function<bool(std::string_view)>& on_data)>;
  // Waits between attempts (wait_seconds in the program).
  using Wait = std::function<void(double seconds)>;

  ResumingStream(Open open, std::string url, Backoff backoff, Wait wait, std::function<void()> on_lost);

  // Reads the stream until its body ends whole or `on_data` returns false;
  // returns the last reply's status. `on_lost` is called once, at the first
  // drop. Throws HttpError (the last failure) once the back-off gives up,
  // and what `on_data` throws, unchanged.
  long read(const std::function<bool(std::string_view)>& on_data);

  const StreamPosition& position() const { return at_; }

 private:
  Open open_;
  std::string url_;
  Backoff backoff_;
  Wait wait_;
  std::function<void()> on_lost_;
  bool told_ = false;
  StreamPosition at_;
};

}  // namespace brenlo::client
