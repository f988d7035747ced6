// Filling the content cache from a project archive that was downloaded
// whole, on a thread of its own once the task has run (entries written as
// its container starts would make it start slower), so that no task waits
// for it and the next run of the project finds its files cached.
// The archive is read through a handle the filler holds, so the task may
// delete the file. A fill that finds a member other than its digest says
// stops: the cache is only a speed-up. Used by the polling thread: start()
// and wait() wait for the fill before; the destructor stops the fill after
// the member in hand. A task that comes while a fill is under way stops it
// (its writes would slow the task's container as it starts): the task
// finds in the cache what is there already, and a task downloaded whole
// fills it again afterwards.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

#include "common/content_manifest.h"
#include "common/file_descriptor.h"
#include "runner/content/content_cache.h"

namespace brenlo::runner {

class CacheFiller {
 public:
  explicit CacheFiller(const ContentCache& cache) : cache_(cache) {}
  ~CacheFiller();
  CacheFiller(const CacheFiller&) = delete;
  CacheFiller& operator=(const CacheFiller&) = delete;

  // Adds the members of `list` at the indexes `members` to the cache, their
  // Deflate data read at their offsets in the archive open at `archive`.
  void start(MemberList list, std::vector<size_t> members, FileDescriptor archive);
  void wait();
  // Ends the fill after the member in hand (what it added stays).
  void stop();

 private:
  const ContentCache& cache_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace brenlo::runner
