// The task store kept in files in the task storage directory:
//   "<task_id>/task.json"  the task record, written whole and renamed into place;
//   "<task_id>/lines"      the output lines, and "<task_id>/done" once finished
//                          (see OutputBoard);
//   "<task_id>/state.json" the task's life (see TaskLives);
//   "queue.log"            the queue as a journal of "push <task_id> {task,
//                          life}" (at the end; the task's record and first
//                          life carried in the entry), "take <task_id>"
//                          (handed out) and "again <task_id>" (back at the
//                          head) lines, synced before a submission or a
//                          hand-out is answered, rewritten to the queued
//                          tasks alone ("push <task_id>") each time the
//                          store is opened (made with the first task).
// A submission waits for two syncs: the directory (the task's folder, and
// the archive the artifact store put beside it) and then the journal. The
// task's files are written without syncs; opening the store syncs them, or
// writes them again from the journal's entries where a crash took them,
// before it rewrites the journal.
// Which handed-out tasks have had their archive fetched is known only while
// the store is open.
// The project archive beside them is the artifact store's
// (server/content/file_artifact_store.h), kept there before add_task. One server at a time may use a directory: the store
// holds a lock on it while open. Safe for concurrent use from any thread.
#pragma once

#include <deque>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "server/tasks/durable_file.h"
#include "server/tasks/output_board.h"
#include "server/tasks/task_life_table.h"
#include "server/tasks/task_queue.h"
#include "server/tasks/task_store.h"
#include "server/tasks/taker_line.h"
#include "server/tasks/wakes.h"

namespace brenlo::server {

// Reads a task's environment file back into `task` (none when it is gone:
// the task has ended).
void read_environment(const std::filesystem::path& task_dir, TaskRecord& task);

class FileTaskStore : public TaskStore {
 public:
  // Opens the store in `task_dir` (which must exist), reading the queue back
  // and cutting what a crash left half-written. Throws std::runtime_error
  // when the directory cannot be used or another server holds it.
  // Every write and sync that a promise rests on goes through `disk`.
  explicit FileTaskStore(std::filesystem::path task_dir, OutputBoard::Options options = {},
                         Disk& disk = real_disk());
  // Writes what write_behind() would.
  ~FileTaskStore() override;

  using TaskStore::add_task;
  using TaskStore::read_output;
  using TaskStore::take_task;
  void add_task(const TaskRecord& task, const std::string& owner) override EXCLUDES(mutex_);
  std::optional<TaskRecord> take_task(const TaskFilter& may_take) override EXCLUDES(mutex_);
  void wait_for_task(std::shared_ptr<TaskWaiter> waiter, std::function<bool()> still_there) override EXCLUDES(mutex_);
  bool handout_current(const std::string& id, const std::string& handout) override;
  void mark_fetched(const std::string& id) override EXCLUDES(mutex_);
  std::vector<std::string> requeue_unfetched(std::chrono::milliseconds deadline) override EXCLUDES(mutex_);
  bool give_back(const std::string& id) override EXCLUDES(mutex_);
  size_t queued() const override EXCLUDES(mutex_);
  bool append_output(const std::string& id, const std::string& text,
                     std::optional<uint64_t> first_seq = std::nullopt) override;
  void note_output_lost(const std::string& id) override;
  OutputBatch read_output(const std::string& id, uint64_t cursor, size_t max_bytes) override;
  void wait_for_output(const std::string& id, uint64_t cursor, std::shared_ptr<Waiter> waiter) override;
  std::optional<TaskLife> life(const std::string& id) override;
  std::vector<std::pair<std::string, TaskLife>> lives_of(const std::string& owner) override;
  std::optional<size_t> ahead_of(const std::string& id) override EXCLUDES(mutex_);
  std::optional<TaskRecord> record(const std::string& id) override;
  void set_runner(const std::string& id, const std::string& runner) override;
  void set_exit_status(const std::string& id, int status) override;
  CancelResult cancel(const std::string& id, const std::string& ending) override EXCLUDES(mutex_);
  std::optional<bool> heartbeat(const std::string& id) override;
  std::vector<std::string> end_lost(std::chrono::milliseconds timeout, const std::string& ending) override;
  void write_behind() override;
  bool answers_at_once() const override { return true; }
  void stop_waiting() override EXCLUDES(mutex_);

  OutputBoard& board() { return board_; }
  // Takers waiting for a task now.
  size_t waiting() const EXCLUDES(mutex_);
  // Queued tasks dropped on opening because their record was missing or
  // unreadable, for the caller to report.
  const std::vector<std::string>& dropped() const { return dropped_; }

 private:
  // The journal's queue (`found`: whether there was a journal) read in.
  void load_queue(const std::vector<std::string>& queued, bool found) REQUIRES(mutex_);
  // Syncs the files of the tasks whose journal entries carry them, writing
  // again each one a crash took (see the layout above).
  void restore_carried(const std::vector<std::pair<std::string, Json>>& carried);
  void open_journal() REQUIRES(mutex_);
  // Mends what a crash left between a task's life and its output entry
  // (file_task_store_lives.cpp).
  void reconcile_lives() EXCLUDES(mutex_);
  // Ends the task's output with `ending` and takes nothing more from then on.
  void seal_output(const std::string& id, const std::string& ending);
  // The task ended: its environment file ("<id>/environment.json", mode
  // 0600) is removed.
  void forget_environment(const std::string& id);
  struct HandedOut {
    TaskRecord task;
    std::chrono::steady_clock::time_point at;
  };

  void append_journal(const std::string& entry) REQUIRES(mutex_);
  // Where the oldest queued task `may_take` accepts stands (TaskQueue).
  std::optional<size_t> first_for(const TaskFilter& may_take, const std::string& key = {}) REQUIRES(mutex_);
  TaskRecord hand_out(size_t at) REQUIRES(mutex_);
  // The longest waiting taker still there that may take `task`, claimed;
  // the others found gone leave the line (noted in `wakes`, to be woken).
  std::optional<TakerLine::Place> open_waiter(const TaskRecord& task, Wakes& wakes) REQUIRES(mutex_);
  // Hands `task` to the claimed `taker` (woken by `wakes`).
  void give(const TakerLine::Place& taker, TaskRecord task, Wakes& wakes) REQUIRES(mutex_);
  bool hand_to_waiter(TaskRecord& task, Wakes& wakes) REQUIRES(mutex_);

  const std::filesystem::path dir_;
  Disk& disk_;
  const std::filesystem::path journal_path_;
  FileDescriptor dir_lock_;
  std::vector<std::string> dropped_;
  OutputBoard board_;
  std::unique_ptr<TaskLives> lives_;  // read once the directory is locked

  // The lock of lives_ is taken with this one held, never the other way round.
  mutable Mutex mutex_;
  TaskQueue queue_ GUARDED_BY(mutex_);  // in the journal's order
  // None waits while a task it may take is queued.
  TakerLine waiters_ GUARDED_BY(mutex_);
  std::list<HandedOut> handed_ GUARDED_BY(mutex_);  // not fetched yet, the oldest hand-out first
  bool stopped_ GUARDED_BY(mutex_) = false;
  FileDescriptor journal_ GUARDED_BY(mutex_);
  uint64_t journal_size_ GUARDED_BY(mutex_) = 0;
};

// Removes every temporary file (common/temp_file.h: temp_name(), and the
// names of earlier versions) that an interrupted server left in the task
// storage directory and the folders of its content store
// ("content/<space>/" and the folders in it): uploads being received,
// blobs and archives being written, state files being replaced. Only
// names of that scheme are touched.
void remove_leftover_files(const std::filesystem::path& task_dir, Disk& disk = real_disk());

}  // namespace brenlo::server
