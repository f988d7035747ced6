#include "server/http/connection_threads.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

namespace brenlo::server {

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

thread_local bool accepting_thread_job = false;

// Runs `fn` on the calling (accepting) thread.
void run_here(const std::function<void()>& fn) {
  accepting_thread_job = true;
  run_guarded(fn);
  accepting_thread_job = false;
}

}  // namespace

bool ConnectionThreads::on_accepting_thread() { return accepting_thread_job; }

void ConnectionThreads::enqueue(std::function<void()> fn) {
  bool spare;
  {
    MutexLock lock(mutex_);
    spare = active_ < max_threads_;
    if (spare) ++active_;
  }
  if (!spare) return run_here(fn);
  auto job = std::make_shared<std::function<void()>>(std::move(fn));
  auto done = [this] {
    MutexLock lock(mutex_);
    --active_;
    idle_.notify_all();  // under the lock: shutdown() may destroy us right after
  };
  try {
    std::thread([job, done] {
      run_guarded(*job);
      done();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread to be had: the connection is refused here rather than dropped.
    std::fprintf(stderr, "❌ Cannot start a thread for a connection: %s\n", e.what());
    run_here(*job);
    done();
  }
}

void ConnectionThreads::shutdown() {
  MutexLock lock(mutex_);
  while (active_ != 0) idle_.wait(mutex_);
}

}  // namespace brenlo::server
