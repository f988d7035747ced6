#include "server/http/http_front.h"

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/mutex.h"
#include "server/http/loop_connection.h"
#include "server/http/worker_pool.h"

namespace brenlo::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Workers for the endpoints: enough that a few slow ones (a synced write, an
// archive assembled) hold up none of the others.
size_t worker_count(size_t loops) { return std::clamp<size_t>(4 * loops, 8, 32); }
// Uploads read as they arrive, each holding a worker while it lasts.
constexpr size_t kUploadWorkers = 16;

}  // namespace

size_t loop_thread_count(const ServerLimits& limits) {
  if (limits.loop_threads > 0) return limits.loop_threads;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

class HttpFront::Impl : public FrontShared {
 public:
  Impl(const ServerLimits& limits, const EndpointContext& context, Console console)
      : FrontShared(limits, context, std::move(console)),
        loops_count_(loop_thread_count(limits)),
        workers_(worker_count(loops_count_), console_.error),
        uploads_(kUploadWorkers, console_.error) {
    workers = &workers_;
    uploads = &uploads_;
    for (size_t i = 0; i < loops_count_; ++i) {
      loops_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(asio::make_work_guard(*loops_.back()));
    }
    acceptor_ = std::make_unique<tcp::acceptor>(*loops_[0]);
  }

  ~Impl() {
    workers_.stop();
    uploads_.stop();
  }

  int bind(const std::string& host, int port, std::string& error) {
    boost::system::error_code ec;
    auto fail = [&](const boost::system::error_code& cause) {
      error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + cause.message();
      boost::system::error_code ignored;
      acceptor_->close(ignored);
      return 0;
    };
    const asio::ip::address address = asio::ip::make_address(host, ec);
    if (ec) {
      // A name rather than an address.
      tcp::resolver resolver(*loops_[0]);
      auto found = resolver.resolve(host, std::to_string(port), ec);
      if (ec || found.empty()) return fail(ec ? ec : asio::error::host_not_found);
      return open_at(found.begin()->endpoint(), fail);
    }
    return open_at(tcp::endpoint(address, static_cast<unsigned short>(port)), fail);
  }

  void serve() {
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      if (listener_closed_) return;
      serving_ = true;
    }
    accept_next();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < loops_.size(); ++i) {
      threads.emplace_back([this, i] { run_loop(*loops_[i]); });
    }
    {
      std::unique_lock<std::mutex> lock(state_mutex_);
      ended_.wait(lock, [this] { return listener_closed_ && open_connections() == 0; });
    }
    // Refused connections still lingering are closed with their loop.
    for (auto& guard : guards_) guard.reset();
    for (auto& loop : loops_) loop->stop();
    for (std::thread& thread : threads) thread.join();
  }

  void close_listener() {
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      if (listener_closed_) return;
      listener_closed_ = true;
    }
    asio::post(*loops_[0], [this] {
      boost::system::error_code ignored;
      acceptor_->close(ignored);
    });
    ended_.notify_all();
  }

  void connection_ended() override {
    std::lock_guard<std::mutex> lock(state_mutex_);
    ended_.notify_all();
  }

 private:
  template <class Fail>
  int open_at(const tcp::endpoint& endpoint, Fail& fail) {
    boost::system::error_code ec;
    acceptor_->open(endpoint.protocol(), ec);
    if (ec) return fail(ec);
    // Only SO_REUSEADDR: never SO_REUSEPORT, which would let a second
    // server share a port already in use.
    acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
    acceptor_->bind(endpoint, ec);
    if (ec) return fail(ec);
    // Many clients connecting at once would otherwise wait for SYN retries.
    acceptor_->listen(SOMAXCONN, ec);
    if (ec) return fail(ec);
    return acceptor_->local_endpoint().port();
  }

  void run_loop(asio::io_context& loop) {
    for (;;) {
      try {
        loop.run();
        return;
      } catch (const std::exception& e) {
        if (console_.error) console_.error(std::string("❌ Connection ended by an error: ") + e.what());
      }
    }
  }

  void accept_next() {
    asio::io_context& target = *loops_[next_loop_++ % loops_.size()];
    acceptor_->async_accept(target, [this, &target](const boost::system::error_code& ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor_->is_open()) return;
      if (ec) {
        // Out of file descriptors, say: try again shortly rather than spin.
        auto pause = std::make_shared<asio::steady_timer>(*loops_[0], std::chrono::milliseconds(50));
        pause->async_wait([this, pause](const boost::system::error_code&) {
          if (acceptor_->is_open()) accept_next();
        });
        return;
      }
      start_connection(target, std::move(socket));
      accept_next();
    });
  }

  // Declared so that the loops (and the connections their handlers still
  // hold) go before what a connection touches as it ends.
  std::mutex state_mutex_;
  std::condition_variable ended_;
  bool listener_closed_ = false;  // GUARDED_BY(state_mutex_)
  bool serving_ = false;          // GUARDED_BY(state_mutex_)

  const size_t loops_count_;
  WorkerPool workers_;
  WorkerPool uploads_;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::unique_ptr<tcp::acceptor> acceptor_;  // used on the first loop's thread
  size_t next_loop_ = 0;                     // the first loop's thread
};

HttpFront::HttpFront(const ServerLimits& limits, const EndpointContext& context, Console console)
    : impl_(std::make_unique<Impl>(limits, context, std::move(console))) {}

HttpFront::~HttpFront() = default;

int HttpFront::bind(const std::string& host, int port, std::string& error) { return impl_->bind(host, port, error); }

void HttpFront::serve() { impl_->serve(); }

void HttpFront::close_listener() { impl_->close_listener(); }

void HttpFront::shut_down_connections() { impl_->shut_down_connections(); }

void HttpFront::for_each_connection_socket(const std::function<void(int)>& visit) {
  impl_->for_each_connection_socket(visit);
}

}  // namespace brenlo::server
