/*
 * Hands each directory from remove() through a mutex-guarded queue to one worker thread, which
 * deletes them one after another in the order given. run() waits on wake_ until there is work or
 * quit_ is set; the destructor sets quit_, wakes the thread and joins it.
 */
#include "runner/workspace/work_dir_remover.h"

#include <system_error>
#include <utility>

#include "runner/console.h"
#include "runner/workspace/work_dir.h"

namespace brenlo::runner {

void remove_work_dir_or_say(const std::filesystem::path& dir) {
  std::error_code ec = remove_work_dir(dir);
  if (ec) say("❌ Clean-up failed: cannot remove " + dir.string() + ": " + ec.message());
}

WorkDirRemover::WorkDirRemover() : thread_([this] { run(); }) {}

WorkDirRemover::~WorkDirRemover() {
  {
    MutexLock lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void WorkDirRemover::remove(std::filesystem::path dir) {
  {
    MutexLock lock(mutex_);
    queue_.push_back(std::move(dir));
  }
  wake_.notify_all();
}

void WorkDirRemover::run() {
  MutexLock lock(mutex_);
  for (;;) {
    while (!quit_ && queue_.empty()) wake_.wait(mutex_);
    if (queue_.empty()) return;  // quit, with nothing left to remove
    std::filesystem::path dir = std::move(queue_.front());
    queue_.pop_front();
    // Deleting a tree may take long; without the lock held, remove() can go on queueing.
    lock.unlock();
    remove_work_dir_or_say(dir);
    lock.lock();
  }
}

}  // namespace brenlo::runner
