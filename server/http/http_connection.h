// One accepted HTTP connection as the HTTP library reads and writes it: the
// library's stream over the socket, with the deadlines and bounds of
// ServerLimits applied (time for a request's head, its checked head lines,
// the body size of its endpoint, the idle time between requests, a reader
// that stalls), and the loop that serves its requests one after another.
// A Connection belongs to the thread that serves it; Connection::current()
// gives the handlers of that thread the connection of their request.
// With httplib_adapter.cpp, the only server file that includes the HTTP
// library (its Stream is the library's).
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/http/limits.h"
#include "server/http/request_head.h"
#include "server/tasks/waiter.h"

namespace brenlo::server {

class Connection : public httplib::Stream {
 public:
  Connection(int sock, const ServerLimits& limits);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

  // The request's next bytes by waiter (server/tasks/waiter.h): `waiter` is
  // woken with kArrived once bytes are there to read (or the peer has
  // ended, or the socket failed: the read then tells), with kDeadline when
  // `deadline` comes first. Here the calling thread drives it with poll(2),
  // and it is woken before this returns; an event loop would watch the
  // socket instead. A socket shut down by the stopping service wakes it.
  void wait_for_bytes(const std::shared_ptr<Waiter>& waiter, std::chrono::steady_clock::time_point deadline) const;

  // Waits, at most the keep-alive idle time, for the first byte of the next
  // request; false when the peer closed the connection or stayed silent.
  bool wait_for_request();
  // Starts the next request: its head is checked and timed from now.
  void begin_request();
  // The most that the current request's body may hold; more makes the read
  // fail with a 413 refusal.
  void set_body_limit(uint64_t bytes) { body_limit_ = bytes; }

  const RequestHead& head() const { return head_; }
  // The connection refused the current request (a bad or slow head, a body
  // too large or too slow): the status and message for its reply; 0 if not.
  int refused_status() const { return refused_status_; }
  const std::string& refused_error() const { return refused_error_; }

  // The reply to the current request is the last on this connection.
  void close_after_reply() { close_ = true; }
  // No further request can be read: asked for, refused, or a body left unread.
  bool must_close() const;

  // Ends the connection: says that no more comes, reads (boundedly) what the
  // peer still sends so that it sees the reply rather than a reset, closes.
  void close();

  // The connection served on the calling thread, or nullptr.
  static Connection* current();

 private:
  enum class Fill { kData, kEnd, kTimeout };
  Fill fill(std::chrono::steady_clock::time_point deadline);
  // At the start of a header line: a Range header is renamed before the
  // library sees it (see the source).
  void hide_range_header();
  // Reads on, within the head's deadline, until `n` bytes are buffered or
  // the buffered bytes end a line.
  void look_ahead(size_t n);
  void refuse(int status, std::string error);
  ssize_t take_injected(char* ptr, size_t size);

  int sock_;
  const ServerLimits& limits_;
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool reading_head_ = false;
  bool at_header_line_ = false;  // the next byte of the head starts a header line
  std::chrono::steady_clock::time_point head_deadline_;
  RequestHead head_;
  uint64_t body_read_ = 0;
  uint64_t body_limit_ = 0;
  std::string injected_;  // ends a line cut by a refusal, for the library
  int refused_status_ = 0;
  std::string refused_error_;
  bool close_ = false;
  bool peer_ended_ = false;
};

// Serves the requests of the connection on `sock` one after another with
// `process` (the library's processing of one request), until the connection
// ends or `running` turns false; then calls `before_close` and closes `sock`.
void serve_connection(int sock, const ServerLimits& limits, const std::function<bool()>& running,
                      const std::function<bool(httplib::Stream&, bool& connection_closed)>& process,
                      const std::function<void()>& before_close);

// Sends `reply` (a whole HTTP reply) on a connection that is not served and
// closes it; `wait` false: the calling thread must not wait for the peer.
void refuse_connection(int sock, const std::string& reply, const ServerLimits& limits, bool wait);

}  // namespace brenlo::server
