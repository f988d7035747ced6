// Telling running runners from dead ones on one machine. Each runner holds
// an exclusive flock on a lock file of its own, "<id>.lock" in the lock
// directory, for as long as it lives; the kernel lets go of it however the
// process ends. The file records the temporary directory where the runner
// keeps its work files, each named kWorkFilePrefix + id + "-...". A lock
// file that nobody holds is a runner that died without cleaning up.
// Linux-only (flock, getrandom). Called on the runner's main thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/disk/disk.h"
#include "common/file_descriptor.h"

namespace brenlo::runner {

// The name prefix of every work directory and project archive a runner
// makes in the temporary directory.
inline constexpr char kWorkFilePrefix[] = "brenlo-runner-";

// "~/.tarnwick/runners".
std::filesystem::path lock_directory();

class InstanceLock {
 public:
  // Claims a new random id in `dir` (made, mode 0700, if missing): the
  // lock file is written and locked under another name and then renamed,
  // so that no other runner ever sees it unlocked. Throws
  // std::runtime_error when it cannot.
  InstanceLock(const std::filesystem::path& dir, const std::filesystem::path& temp_dir, Disk& disk = real_disk());
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Removes the lock file.
  ~InstanceLock();

  const std::string& id() const { return id_; }
  // kWorkFilePrefix + id + "-".
  std::string file_prefix() const { return std::string(kWorkFilePrefix) + id_ + "-"; }

 private:
  std::string id_;
  std::filesystem::path file_;
  FileDescriptor fd_;
};

// A runner that is gone, its lock now held by the caller.
struct DeadInstance {
  std::string id;
  std::filesystem::path temp_dir;  // as its lock file recorded it
  std::filesystem::path lock_file;
  FileDescriptor lock;
};

// The runners of `dir` whose lock file nobody holds, each locked now so
// that no other runner sweeps it at the same time. Lock files left by a
// claim that never finished are removed.
std::vector<DeadInstance> dead_instances(const std::filesystem::path& dir);

// Removes a dead runner's lock file (while still holding it).
void release_dead(DeadInstance& dead);

}  // namespace brenlo::runner
