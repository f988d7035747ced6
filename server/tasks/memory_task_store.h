// The task store kept in memory alone: the queue, the records, each task's
// output lines and its life, gone when the store is. It keeps every rule of
// the TaskStore interface as FileTaskStore does (the conformance suite of
// server/tests/task_store_contract_test.cpp holds both to them), so that
// endpoints and the service can be tested without a disk, and a new store
// has a second one to be compared with. Nothing of it is a file: no
// restart, no sync, no full disk. Safe for concurrent use from any thread.
#pragma once

#include <deque>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"
#include "server/tasks/task_life_table.h"
#include "server/tasks/task_queue.h"
#include "server/tasks/task_store.h"
#include "server/tasks/taker_line.h"
#include "server/tasks/wakes.h"

namespace brenlo::server {

class MemoryTaskStore : public TaskStore {
 public:
  MemoryTaskStore() = default;

  using TaskStore::add_task;
  using TaskStore::read_output;
  using TaskStore::take_task;
  void add_task(const TaskRecord& task, const std::string& owner) override;
  std::optional<TaskRecord> take_task(const TaskFilter& may_take) override;
  void wait_for_task(std::shared_ptr<TaskWaiter> waiter, std::function<bool()> still_there) override;
  bool handout_current(const std::string& id, const std::string& handout) override;
  void mark_fetched(const std::string& id) override;
  std::vector<std::string> requeue_unfetched(std::chrono::milliseconds deadline) override;
  bool give_back(const std::string& id) override;
  size_t queued() const override;
  bool append_output(const std::string& id, const std::string& text,
                     std::optional<uint64_t> first_seq = std::nullopt) override;
  void note_output_lost(const std::string& id) override;
  OutputBatch read_output(const std::string& id, uint64_t cursor, size_t max_bytes) override;
  void wait_for_output(const std::string& id, uint64_t cursor, std::shared_ptr<Waiter> waiter) override;
  std::optional<TaskLife> life(const std::string& id) override;
  std::vector<std::pair<std::string, TaskLife>> lives_of(const std::string& owner) override;
  std::optional<size_t> ahead_of(const std::string& id) override;
  std::optional<TaskRecord> record(const std::string& id) override;
  void set_runner(const std::string& id, const std::string& runner) override;
  void set_exit_status(const std::string& id, int status) override;
  CancelResult cancel(const std::string& id, const std::string& ending) override;
  std::optional<bool> heartbeat(const std::string& id) override;
  std::vector<std::string> end_lost(std::chrono::milliseconds timeout, const std::string& ending) override;
  void write_behind() override {}
  bool answers_at_once() const override { return true; }
  void stop_waiting() override;

  // Takers waiting for a task now.
  size_t waiting() const;

 private:
  // A task's output entry.
  struct Output {
    std::string text;        // stored lines, each followed by "\n"
    bool done = false;       // a terminal marker was stored
    bool sealed = false;     // the server ended it: nothing more is taken
    bool incomplete = false; // output was lost (note_output_lost)
    uint64_t next_seq = 0;   // runner lines taken
    std::vector<std::pair<uint64_t, std::shared_ptr<Waiter>>> waiters;  // readers beyond their cursor
  };
  struct HandedOut {
    TaskRecord task;
    std::chrono::steady_clock::time_point at;
  };

  Output* output_of(const std::string& id) REQUIRES(mutex_);
  // Stores `text` (a post of the runner when `posted`), as OutputBoard::append.
  bool store_output(Output& output, const std::string& text, bool posted, std::optional<uint64_t> first_seq,
                    bool seal, bool& finished, Wakes& wakes) REQUIRES(mutex_);
  // Where the oldest queued task `may_take` accepts stands (TaskQueue).
  std::optional<size_t> first_for(const TaskFilter& may_take, const std::string& key = {}) REQUIRES(mutex_);
  TaskRecord hand_out(size_t at) REQUIRES(mutex_);
  // The longest waiting taker still there that may take `task`, claimed;
  // the gone ones found leave.
  std::optional<TakerLine::Place> open_waiter(const TaskRecord& task, Wakes& wakes) REQUIRES(mutex_);
  // To the claimed `taker`.
  void give(const TakerLine::Place& taker, TaskRecord task, Wakes& wakes) REQUIRES(mutex_);
  // The task ended: its environment's values are kept no longer.
  void forget_environment(const std::string& id) REQUIRES(mutex_);

  TaskLives lives_;  // in memory alone

  mutable Mutex mutex_;
  std::unordered_map<std::string, TaskRecord> records_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, Output> outputs_ GUARDED_BY(mutex_);
  TaskQueue queue_ GUARDED_BY(mutex_);
  TakerLine waiters_ GUARDED_BY(mutex_);
  std::list<HandedOut> handed_ GUARDED_BY(mutex_);  // not fetched yet, the oldest first
  bool stopped_ GUARDED_BY(mutex_) = false;
};

}  // namespace brenlo::server
