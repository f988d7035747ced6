// The digests of the files a project sent whole wrote into its work
// directory, made from its archive after the unpack rather than during it:
// hashing as the files are written would delay the container's start and,
// on a machine of few cores, compete with everything else the first run of
// a project does. They are made on threads at the idle scheduling class
// once the program has begun (start), taking only what the machine leaves
// unused, and the next task, which needs them to take the work directory
// over, waits for them in take(), hashing whatever is left at its own
// priority. Linux only (SCHED_IDLE).
// Constructed, started and taken on the runner's task thread (one thread at
// a time); the destructor stops the workers after the member in hand and
// removes the archive it holds.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_file.h"
#include "common/worker_count.h"
#include "runner/workspace/archive_readers.h"
#include "runner/workspace/work_dir.h"

namespace brenlo::runner {

class PendingDigests {
 public:
  // The digests of `members` of the archive, which this object holds (and
  // removes when done with it).
  PendingDigests(TempPath archive, std::vector<WrittenMember> members);
  ~PendingDigests();
  PendingDigests(const PendingDigests&) = delete;
  PendingDigests& operator=(const PendingDigests&) = delete;

  // Begins hashing on up to `workers` threads of the idle class. Once at
  // most; take() works without it.
  void start(size_t workers = worker_count());
  // The program has ended: what is left is hashed on threads of the
  // caller's priority too, without waiting for them, so that the next task
  // finds the digests made. Once at most.
  void hurry();
  // The digest of each member by path, once all are made (what no worker
  // has taken yet is hashed on the calling thread and, when there is much
  // of it, on threads of its priority beside); nothing when the archive
  // or a member could not be read. Once only.
  std::optional<std::map<std::string, std::string>> take();

 private:
  // Hashes members until none is left, on a reader of its own.
  void work() noexcept;
  // Threads of the caller's priority for what is left, as many as it is
  // worth beside the caller.
  void add_helpers();

  TempPath archive_;
  ArchiveReaders readers_;  // of archive_
  const std::vector<WrittenMember> members_;
  std::vector<std::string> digests_;  // by member; each written by the one thread that took it
  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  bool helped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace brenlo::runner
