// Removes finished tasks' work directories on a thread of its own, so that
// the runner asks for its next task at once instead of waiting while a tree
// of many small files goes. A directory still queued when the remover is
// destroyed is removed before the destructor returns; one left by a runner
// that was killed meanwhile is swept by the next runner (its name marks it
// as a runner's own). remove() may be called from any thread; failures are
// reported on the console.
#pragma once

#include <deque>
#include <filesystem>
#include <thread>

#include "common/mutex.h"

namespace brenlo::runner {

class WorkDirRemover {
 public:
  WorkDirRemover();
  ~WorkDirRemover();
  WorkDirRemover(const WorkDirRemover&) = delete;
  WorkDirRemover& operator=(const WorkDirRemover&) = delete;

  void remove(std::filesystem::path dir) EXCLUDES(mutex_);

 private:
  void run() EXCLUDES(mutex_);

  Mutex mutex_;
  CondVar wake_;
  std::deque<std::filesystem::path> queue_ GUARDED_BY(mutex_);
  bool quit_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

// Removes `dir` with remove_work_dir(), saying on the console when that fails.
void remove_work_dir_or_say(const std::filesystem::path& dir);

}  // namespace brenlo::runner
