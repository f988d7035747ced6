// Every bound that the HTTP service puts on what a peer may send or hold:
// body sizes per endpoint, form fields, header size and deadlines, idle
// time-outs and the number of connections. Plain data, read by the service's
// threads, set once before the service starts (tests shrink them).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace brenlo::server {

struct ServerLimits {
  // The longest time limit a task may have, seconds; a task without one
  // gets this one. None: no ceiling.
  std::optional<uint64_t> max_task_seconds;

  // Request bodies, by endpoint. Beyond them: 413, and the connection is closed
  // without reading the rest.
  uint64_t json_body_bytes = 64 * 1024;  // /get_task, and the body of any other small request
  // /submit_output: one full output line with its JSON escaping. Posting many
  // lines at once would need more (1 to 2 MiB of lines per post).
  uint64_t line_body_bytes = 4 * 1024 * 1024;
  uint64_t upload_body_bytes = uint64_t{16} * 1024 * 1024 * 1024;  // /submit, /submit_output_zip

  // Submissions by content (/submit_manifest, /submit_content). Beyond them:
  // 413, and no task. The manifest of a project, its members; the members of
  // one content upload and the contents of one member. Stored content that no
  // manifest has named for `content_keep` is removed.
  uint64_t manifest_bytes = 64 * 1024 * 1024;
  size_t manifest_members = 200 * 1000;
  size_t content_members = 200 * 1000;
  uint64_t content_blob_bytes = uint64_t{16} * 1024 * 1024 * 1024;
  std::chrono::hours content_keep{30 * 24};

  // Text fields of a "multipart/form-data" upload. Beyond them: 413.
  size_t form_fields = 64;
  size_t form_field_bytes = 64 * 1024;
  size_t form_total_field_bytes = 1024 * 1024;

  // The request line and headers. Beyond them: 431 and the connection closed.
  size_t header_bytes = 64 * 1024;
  size_t header_lines = 100;

  // Time for a request's line and headers once its first byte has come;
  // beyond it the connection is closed (408 when it can still be told).
  std::chrono::milliseconds header_deadline{30 * 1000};
  // Longest wait for the next byte of a body; beyond it the request fails and
  // the connection is closed.
  std::chrono::milliseconds body_idle{60 * 1000};
  // How long a kept-alive connection may wait for its next request (runners
  // poll every 2 seconds).
  std::chrono::milliseconds keep_alive_idle{20 * 1000};
  // Longest wait for a reader to take the next piece of a reply (a stream
  // whose reader stopped reading ends after it).
  std::chrono::milliseconds write_stall{30 * 1000};

  // When the server ends a connection it still reads (and drops) what the
  // peer sends, for at most this long and this much, so that the peer gets
  // the reply rather than a reset.
  std::chrono::milliseconds close_linger{1000};
  size_t close_linger_bytes = 1024 * 1024;

  // The longest that a /get_task asking "Prefer: wait=N" is held while no
  // task is queued (less when N is less).
  std::chrono::milliseconds poll_wait_cap{30 * 1000};
  // A handed-out task whose project archive is not fetched within this time
  // goes back to the head of the queue (its runner has vanished).
  std::chrono::milliseconds fetch_deadline{30 * 1000};

  // Connections served at once; the ones beyond get a 503 at once and are
  // closed (the server's --max-connections; its default is sized by the
  // open-file limit).
  size_t connections = 20000;

  // The front end's event-loop threads; 0: one per core the process may
  // run on (--threads).
  size_t loop_threads = 0;
};

}  // namespace brenlo::server
