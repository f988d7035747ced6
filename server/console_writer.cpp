/*
 * Gathers lines in pending_ and hands them to stdio in batches. The first line into an empty
 * buffer wakes the thread, which lets more arrive for kGather and then writes the lot through
 * write_out(); flush() calls the same method on the caller's thread.
 */
#include "server/console_writer.h"

#include <chrono>

namespace brenlo {

namespace {

// How long lines gather before they are written.
constexpr auto kGather = std::chrono::milliseconds(20);

}  // namespace

ConsoleWriter::ConsoleWriter(std::FILE* out) : out_(out), thread_([this] { run(); }) {}

ConsoleWriter::~ConsoleWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  // run() leaves without writing once stopping_ is set, so the remaining lines go out here.
  flush();
}

void ConsoleWriter::write_line(const std::string& line) {
  bool was_empty;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    was_empty = pending_.empty();
    pending_ += line;
    pending_ += '\n';
  }
  if (was_empty) wake_.notify_one();
}

void ConsoleWriter::flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  write_out(lock);
}

void ConsoleWriter::write_out(std::unique_lock<std::mutex>& lock) {
  std::string batch;
  batch.swap(pending_);
  std::lock_guard<std::mutex> write_lock(write_mutex_);
  lock.unlock();
  if (!batch.empty()) {
    std::fwrite(batch.data(), 1, batch.size(), out_);
    std::fflush(out_);
  }
  lock.lock();
}

void ConsoleWriter::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (stopping_) break;
    // New lines do not end this wait: lines queued 0, 5 and 15 ms into it share one write.
    wake_.wait_for(lock, kGather, [this] { return stopping_; });
    write_out(lock);
  }
}

}  // namespace brenlo
