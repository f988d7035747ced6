// The server's HTTP front end, on an event loop (Boost.Asio, requests
// parsed by Boost.Beast after request_head.h has checked their heads): a
// fixed number of loop threads, each watching many connections, a
// connection a small state object with no thread of its own, also while
// it holds a long poll or a live stream. Long polls and streams are parked
// waiters (server/tasks/waiter.h) woken by callback; a deadline timer ends a
// poll with its empty reply. The endpoints that never block (marked so in
// the route table: the status, the metrics, opening a stream, a line that
// ends no task) run on the loop; the others and all other work that may
// block (disk writes that sync, archive assembly, the pieces of a file sent)
// run on a bounded worker pool; an upload is read as it arrives on a pool
// of its own. Beyond the connection cap a connection gets the fast 503
// "Server busy" reply and is closed.
//
// Threads: the constructor, bind() and for_each_connection_socket() on any
// thread before or while serve() runs; serve() on one thread (it runs the
// loops and returns once every connection has ended after
// close_listener()); close_listener() and shut_down_connections() from any
// thread, also before serve().
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "server/endpoints/task_endpoints.h"
#include "server/http/limits.h"
#include "server/service/console_writer.h"

namespace brenlo::server {

class HttpFront {
 public:
  // Serves the route table's endpoints with `context` (which outlives the
  // front end) within `limits`, logging to `console`.
  HttpFront(const ServerLimits& limits, const EndpointContext& context, Console console);
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Starts listening; port 0 picks a free one. The port, or 0 with the cause
  // in `error`.
  int bind(const std::string& host, int port, std::string& error);
  void serve();
  void close_listener();
  // Ends every connection being served (its socket shut down), and each
  // one accepted later.
  void shut_down_connections();
  // Calls `visit` with the socket of each connection being served, which
  // stays open until `visit` returns.
  void for_each_connection_socket(const std::function<void(int)>& visit);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// How many loop threads `limits` asks for: its `loop_threads`, or else the
// number of cores this process may run on.
size_t loop_thread_count(const ServerLimits& limits);

}  // namespace brenlo::server
