// One connection of the event-loop front end (http_front.h) as a state
// object: it reads a request's head and checks it (request_head.h), parses
// it (Boost.Beast), reads a small body whole, serves an endpoint that never
// blocks at once and hands any other to the worker pool, and sends its
// reply; a long poll or a live stream waits as a
// parked waiter, a slow reader is sent only what it takes. Every handler of
// a connection runs on its loop's thread; work handed to a pool posts its
// result back to that loop. An upload is read by its pool thread while the
// loop leaves the connection alone.
// FrontShared is what the connections of one front end share: the limits,
// the endpoints' context, the pools, the count of open connections and the
// sockets being served (any thread).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>
#include <unordered_set>

#include "common/mutex.h"
#include "server/endpoints/task_endpoints.h"
#include "server/http/limits.h"
#include "server/http/worker_pool.h"
#include "server/service/console_writer.h"

namespace brenlo::server {

class FrontShared {
 public:
  FrontShared(const ServerLimits& limits, const EndpointContext& context, Console console)
      : limits(limits),
        context(context),
        endpoints_on_loop(context.store.answers_at_once()),
        console_(std::move(console)) {}
  virtual ~FrontShared() = default;

  // Serves `socket` (just accepted) on `loop`, or refuses it with the busy
  // reply when the cap is reached. On `loop`'s thread.
  void start_connection(boost::asio::io_context& loop, boost::asio::ip::tcp::socket socket);

  // Shuts down the socket of every connection, and of each one that
  // starts from now on.
  void shut_down_connections();
  void for_each_connection_socket(const std::function<void(int)>& visit);
  size_t open_connections() const { return open_.load(); }

  // Called by a connection as it ends (after it left the count).
  virtual void connection_ended() {}

  const ServerLimits& limits;
  const EndpointContext& context;
  // Whether the endpoints that never block (routes.h) run on the loops.
  const bool endpoints_on_loop;
  const Console& console() const { return console_; }
  WorkerPool* workers = nullptr;
  WorkerPool* uploads = nullptr;

  // For LoopConnection: the sockets being served. A socket leaves the set
  // before it is closed, under the lock that shut_down_connections() holds,
  // so that no number is shut down after its reuse.
  void track(int sock);
  void untrack(int sock);
  void left() {
    --open_;
    connection_ended();
  }

 protected:
  Console console_;

 private:
  std::atomic<size_t> open_{0};
  Mutex sockets_mutex_;
  std::unordered_set<int> sockets_ GUARDED_BY(sockets_mutex_);
  bool shut_down_ GUARDED_BY(sockets_mutex_) = false;
};

}  // namespace brenlo::server
