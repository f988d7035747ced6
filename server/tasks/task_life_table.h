// The lives of all tasks this server has taken (see task_life_record.h), in memory
// and in each task's "state.json", read back when the store opens. The task
// store moves a task from state to state here, while holding its own lock
// where the change goes with one of the queue; every change is made in
// memory first and written by persist() afterwards, outside that lock: a
// state file is written whole to a temporary name, synced and renamed, and
// writes of one task follow each other, each with its newest state.
// Tasks of earlier versions have no state file and are not known here.
// Safe for concurrent use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/disk/disk.h"
#include "common/mutex.h"
#include "server/tasks/task_life_record.h"

namespace brenlo::server {

class TaskLives {
 public:
  using Clock = std::chrono::steady_clock;

  // Reads every "<task_id>/state.json" below `task_dir`; an unreadable one
  // is skipped (its task is then one of those without a state file).
  explicit TaskLives(std::filesystem::path task_dir, Disk& disk = real_disk());
  // Lives kept in memory alone (MemoryTaskStore): persist() writes nothing.
  TaskLives() = default;

  // A new queued task, submitted now by the owner of `owner` (a digest).
  void add(const std::string& id, const std::string& owner) EXCLUDES(mutex_);
  // Drops a task that could not be stored whole (add() came first).
  void forget(const std::string& id) EXCLUDES(mutex_);
  // Handed out to a runner, or back in the queue. started() returns the
  // new hand-out's token (a fresh random identifier; empty when the task
  // was not queued), kept in memory alone.
  std::string started(const std::string& id) EXCLUDES(mutex_);
  void requeued(const std::string& id) EXCLUDES(mutex_);
  void set_runner(const std::string& id, const std::string& runner) EXCLUDES(mutex_);
  // Kept while the task runs only.
  void set_exit_status(const std::string& id, int status) EXCLUDES(mutex_);

  std::optional<TaskLife> get(const std::string& id) const EXCLUDES(mutex_);
  // The tasks of `owner`, newest first.
  std::vector<std::pair<std::string, TaskLife>> owned_by(const std::string& owner) const EXCLUDES(mutex_);
  // Every known task whose state is `state`.
  std::vector<std::string> in_state(TaskState state) const EXCLUDES(mutex_);

  // A cancel of a task that is not in the queue (a queued one is
  // cancelled with cancelled()).
  enum class CancelStep {
    kUnknown,   // no state file
    kFinished,  // already ended: nothing changes
    kAsked,     // running with heartbeats: its runner is told
    kEndNow,    // running without heartbeats: now cancelled, the caller ends its output
  };
  CancelStep cancel_running(const std::string& id) EXCLUDES(mutex_);
  // Ended by the server as cancelled (a queued task, or one of kEndNow).
  void cancelled(const std::string& id) EXCLUDES(mutex_);

  // A heartbeat from the task's runner: whether a cancel was asked (true
  // for a task already ended as cancelled); std::nullopt when the task is
  // neither running nor cancelled. `first` tells whether it
  // was the first (the state then needs writing).
  std::optional<bool> heartbeat(const std::string& id, bool& first, Clock::time_point now = Clock::now())
      EXCLUDES(mutex_);
  // Whether the runner's output is still taken: not once the server has
  // ended the task (lost, or cancelled).
  bool accepts_output(const std::string& id) const EXCLUDES(mutex_);
  // See TaskStore::handout_current: false once the task is queued again or
  // handed out with another token; true for an empty `handout` and for a
  // task whose hand-out has no token here (handed out before a restart).
  bool handout_current(const std::string& id, const std::string& handout) const EXCLUDES(mutex_);
  // A terminal marker was stored: done, or failed (cancelled when a cancel
  // was asked). Only a queued or running task changes.
  void finished(const std::string& id, bool done) EXCLUDES(mutex_);
  // Marks lost, and returns, every running task whose runner has sent a
  // heartbeat but none for `timeout`.
  std::vector<std::string> take_lost(std::chrono::milliseconds timeout, Clock::time_point now = Clock::now())
      EXCLUDES(mutex_);

  // Writes the task's state file as it is now, whole and synced, in place
  // of the old one. Only a `durable` write also syncs the directory, so
  // that the change itself outlives a power loss; the others are changes
  // that the store can tell again from the queue journal and the output
  // (a hand-out, a requeue, a terminal marker), and a power loss leaves the
  // old file, whole. Throws std::runtime_error.
  void persist(const std::string& id, bool durable = true) EXCLUDES(mutex_);
  // Notes a change that the store can tell again (see persist): it is
  // written by the next write_behind(), off the request's path.
  void mark_unwritten(const std::string& id) EXCLUDES(mutex_);
  // Writes every change noted so far (not durable). Throws on the first
  // file that cannot be written; the rest stay noted.
  void write_behind() EXCLUDES(mutex_);

 private:
  struct Entry {
    TaskLife life;
    Clock::time_point last_beat{};
    uint64_t order = 0;  // submissions in their order (those read back first, by time)
    std::string handout;  // the token of its latest hand-out; kept after it ends
    // Held while the task's state file is written; taken before mutex_.
    std::shared_ptr<Mutex> writing = std::make_shared<Mutex>();
  };
  void load() REQUIRES(mutex_);
  void finish(Entry& entry, TaskState state) REQUIRES(mutex_);

  const std::filesystem::path dir_;
  Disk* disk_ = &real_disk();
  mutable Mutex mutex_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mutex_);
  uint64_t next_order_ GUARDED_BY(mutex_) = 0;
  std::vector<std::string> unwritten_ GUARDED_BY(mutex_);  // noted by mark_unwritten(), in order
};

// The name of a task's state file inside its directory.
inline constexpr char kStateFile[] = "state.json";

}  // namespace brenlo::server
