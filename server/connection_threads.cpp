#include "server/connection_threads.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

namespace brenlo {

namespace {

void run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "❌ Connection ended by an error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "❌ Connection ended by an unknown error\n");
  }
}

}  // namespace

void ConnectionThreads::enqueue(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++active_;
  }
  auto job = std::make_shared<std::function<void()>>(std::move(fn));
  auto body = [this, job] {
    run_guarded(*job);
    std::lock_guard<std::mutex> lock(mutex_);
    --active_;
    idle_.notify_all();  // under the lock: shutdown() may destroy us right after
  };
  try {
    std::thread(body).detach();
  } catch (const std::system_error& e) {
    // No thread to be had: serve the connection here rather than drop it.
    std::fprintf(stderr, "❌ Cannot start a thread for a connection: %s\n", e.what());
    body();
  }
}

void ConnectionThreads::shutdown() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return active_ == 0; });
}

size_t ConnectionThreads::active() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_;
}

}  // namespace brenlo
