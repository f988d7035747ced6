// What an endpoint is handed and what it hands back: a request reduced to
// the parts that the endpoints read, and a reply that says what to send,
// with no knowledge of the HTTP library (the HTTP adapter translates both
// ways). Both belong to the thread of their request; a reply's file or chunk
// source is then used by one thread at a time while the reply is sent, a
// parked reply's park() and resume() likewise.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/file_descriptor.h"
#include "common/json_file.h"
#include "server/http/form_upload.h"
#include "server/tasks/waiter.h"

namespace brenlo::server {

struct EndpointRequest {
  std::string id;            // the "<task_id>" segment of the path; empty when the route has none
  std::string content_type;  // the Content-Type header
  std::string_view body;     // the whole body, when read before the endpoint runs; valid during its call
  StreamedBody upload;       // the body as it arrives, for the routes that read it so
  std::optional<std::string> prefer;     // the Prefer header
  std::optional<std::string> line_seq;   // the Brenlo-Line-Seq header
  std::optional<std::string> handout;    // the Brenlo-Handout header
  std::optional<std::string> from;       // the "from" query parameter
  std::function<bool()> peer_connected;  // whether the requester is still there; empty when unknown
  std::string remote;                    // the requester's address; empty when unknown
  // The front end can park the request (EndpointReply::parked) instead of
  // holding a thread while it waits.
  bool may_park = false;
};

// A file sent as the body of a reply, piece by piece: a regular file on
// disk, or bytes held in memory (a store kept in memory). What it holds
// does not change while it is open.
class FileBody {
 public:
  // The regular file at `path`; nullptr when there is none. Throws when it
  // is there but cannot be opened.
  static std::shared_ptr<FileBody> open(const std::filesystem::path& path);
  // Bytes kept in memory, shared with whoever keeps them.
  static std::shared_ptr<FileBody> of_bytes(std::shared_ptr<const std::string> bytes);

  uint64_t size() const { return size_; }
  // Up to `length` bytes from `offset` on (at most a chunk's worth); empty
  // when the file shrank or broke.
  std::string_view read(uint64_t offset, size_t length);

  // What a reader of the whole (a ZIP reader, say) opens on its own: the
  // file's path, or the bytes; exactly one of them is set.
  const std::filesystem::path* path() const { return bytes_ ? nullptr : &path_; }
  const std::string* bytes() const { return bytes_.get(); }

 private:
  FileDescriptor fd_;
  std::filesystem::path path_;
  std::shared_ptr<const std::string> bytes_;
  uint64_t size_ = 0;
  std::vector<char> buffer_;
};

// One piece of a chunked reply and what comes after it.
struct Chunk {
  enum class Then { kMore, kEnd, kAbort };
  std::string text;  // empty: nothing new (the sender checks that the reader is still there)
  Then then = Then::kMore;
};

struct EndpointReply;

// A reply that waits for something (a task for a long poll) without a
// thread: the front end makes a waiter with its own callback and hands it to
// park(), which registers it with its source; the front end fires it at the
// deadline (kDeadline) and, once it is woken, asks resume() for the reply.
struct ParkedReply {
  std::function<std::shared_ptr<Waiter>(Waiter::Callback callback)> park;
  std::chrono::steady_clock::time_point deadline;
  std::function<EndpointReply(WakeReason reason)> resume;
};

struct EndpointReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type;  // empty: a reply without a body
  std::string body;
  std::shared_ptr<FileBody> file;  // when set, the body is this file
  std::function<Chunk()> chunks;   // when set, the body is chunked, each chunk from this
  // The same chunks without waiting (an empty kMore chunk: nothing new yet),
  // and the registration of a waiter woken once more may be there; set
  // together, beside `chunks`, by a source that may wait (a live stream).
  std::function<Chunk()> chunks_now;
  std::function<void(std::shared_ptr<Waiter> waiter)> when_more;
  // When set, nothing else is: the reply comes later (see ParkedReply).
  std::shared_ptr<ParkedReply> parked;
};

// The reply's JSON text, as every JSON reply writes it.
std::string json_text(const Json& value);
EndpointReply json_reply(int status, const Json& body);
// {"error": message}
EndpointReply error_reply(int status, const std::string& message);
// The JSON object of a request body; anything else (another content type,
// bad JSON, not an object) counts as {}.
Json json_body(const EndpointRequest& request);

}  // namespace brenlo::server
