// The wait for a connection's next bytes on a thread that reads them
// itself (an upload read as it arrives, on its pool thread; the event loop
// watches its sockets instead). Belongs to the thread that waits.
#pragma once

#include <chrono>
#include <memory>

#include "server/http/limits.h"
#include "server/tasks/waiter.h"

namespace brenlo::server {

class Connection {
 public:
  Connection(int sock, const ServerLimits& limits) : sock_(sock), limits_(limits) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The request's next bytes by waiter (server/tasks/waiter.h): `waiter` is
  // woken with kArrived once bytes are there to read (or the peer has
  // ended, or the socket failed: the read then tells), with kDeadline when
  // `deadline` comes first. The calling thread drives it with poll(2), and
  // it is woken before this returns. A socket shut down by the stopping
  // service wakes it.
  void wait_for_bytes(const std::shared_ptr<Waiter>& waiter, std::chrono::steady_clock::time_point deadline) const;

 private:
  int sock_;
  const ServerLimits& limits_;
};

}  // namespace brenlo::server
