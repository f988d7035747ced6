// The task store in a PostgreSQL database, shared by every server started
// with the same database: tasks, their records, lives (state, owner,
// runner, heartbeats), the queue, hand-outs and their fetch deadlines, and
// each task's output lines with their sequence are rows there, so that any
// server of the service may serve any request and one may be replaced by
// another. Hand-outs are claimed oldest first with FOR UPDATE SKIP LOCKED,
// each task by exactly one taker. Takers and readers that wait are kept in
// this server's memory alone and hold no connection: a submission or a post
// here wakes them at once, one through another server by a notification
// (LISTEN/NOTIFY on one listening connection of this store), and every
// `recheck` they look again in case one was missed. A reader of this
// server is given the lines posted here lately from memory (the tail of
// each task being read), those posted through another server from the
// database by their place. Lost runners and
// unfetched hand-outs are dealt with by one server at a time (an advisory
// lock), on the database's clock. Safe for concurrent use from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "server/tasks/postgres/pg_connection.h"
#include "server/tasks/postgres/pg_write_behind.h"
#include "server/tasks/task_store.h"
#include "server/tasks/wakes.h"

namespace brenlo::server {

class PgTaskStore : public TaskStore {
 public:
  struct Options {
    size_t connections = 16;                     // at most this many borrowed at once
    size_t lazy_connections = 8;                 // and of those whose commits do not wait (PgCommit::kLazy)
    std::chrono::milliseconds recheck{5000};     // waiters look again this often
    std::function<void(const std::string&)> report;  // errors of the listener; may be empty
  };

  // Connects, makes the tables when absent (pg_schema.h) and starts the
  // listening thread. Throws PgError when the database cannot be reached
  // or holds tables of a newer version.
  explicit PgTaskStore(const std::string& conninfo) : PgTaskStore(conninfo, Options()) {}
  PgTaskStore(const std::string& conninfo, Options options);
  ~PgTaskStore() override;
  PgTaskStore(const PgTaskStore&) = delete;
  PgTaskStore& operator=(const PgTaskStore&) = delete;

  using TaskStore::add_task;
  using TaskStore::read_output;
  using TaskStore::take_task;
  void add_task(const TaskRecord& task, const std::string& owner) override;
  std::optional<TaskRecord> take_task(const TaskFilter& may_take) override;
  void wait_for_task(std::shared_ptr<TaskWaiter> waiter, std::function<bool()> still_there) override
      EXCLUDES(mutex_);
  bool handout_current(const std::string& id, const std::string& handout) override;
  void mark_fetched(const std::string& id) override;
  std::vector<std::string> requeue_unfetched(std::chrono::milliseconds deadline) override;
  bool give_back(const std::string& id) override;
  size_t queued() const override;
  bool append_output(const std::string& id, const std::string& text,
                     std::optional<uint64_t> first_seq = std::nullopt) override;
  void note_output_lost(const std::string& id) override;
  OutputBatch read_output(const std::string& id, uint64_t cursor, size_t max_bytes) override;
  void wait_for_output(const std::string& id, uint64_t cursor, std::shared_ptr<Waiter> waiter) override
      EXCLUDES(mutex_);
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
  void stop_waiting() override EXCLUDES(mutex_);

  // Takers of this server waiting for a task now.
  size_t waiting() const EXCLUDES(mutex_);
  // Whether the database answers now (a health check).
  bool healthy() override;
  bool run_alone(SharedDuty duty, const std::function<void()>& work) override;

 private:
  struct Taker {
    std::shared_ptr<TaskWaiter> waiter;
    std::function<bool()> still_there;
  };
  struct Reader {
    uint64_t cursor;
    std::shared_ptr<Waiter> waiter;
  };
  enum class Claim { kNone, kTaken, kGone };

  // Takes the oldest queued task `may_take` accepts, in one transaction;
  // with `still_there` false once one is found, takes none (kGone).
  Claim claim_task(const TaskFilter& may_take, const std::function<bool()>& still_there, TaskRecord& task);
  // Serves this server's waiting takers, the longest waiting first, from
  // the queue; runs again when asked meanwhile. Any thread, no lock held.
  void serve_takers() EXCLUDES(mutex_);
  // Wakes this server's readers of `id` that `bytes` (or its end) passes.
  void wake_readers(const std::string& id, uint64_t bytes, bool done) EXCLUDES(mutex_);
  void wake_readers_locked(const std::string& id, uint64_t bytes, bool done, Wakes& wakes) REQUIRES(mutex_);
  // Lines `body` stored here at `start` of the task's output: kept in the
  // task's tail while it is read, then its readers woken.
  void lines_stored(const std::string& id, uint64_t start, const std::string& body, bool done) EXCLUDES(mutex_);
  // Serves a read from the task's tail when it holds lines from `cursor`
  // on, or when `cursor` is its end and the end the latest read saw was
  // moved there by lines stored here since (nothing more, as far as this
  // server knows: lines through another server wake the reader); else the
  // database is read.
  std::optional<OutputBatch> read_tail(const std::string& id, uint64_t cursor, size_t max_bytes) EXCLUDES(mutex_);
  // Looks up the readers' tasks and wakes those with something new.
  void recheck_readers() EXCLUDES(mutex_);
  // Stores `text` in the task's output inside the transaction holding its
  // row: see OutputBoard::append. Sets `finished` when a terminal marker
  // finished the entry now, `bytes` and `done` to the entry's new end.
  struct Stored {
    bool taken = false;
    bool finished = false;
    bool marker_done = false;  // the finishing marker was "[TASK_DONE]" of a whole output
    uint64_t bytes = 0;
    bool done = false;
  };
  Stored store_text(PgConnection& conn, const std::string& id, const std::string& text, bool posted,
                    std::optional<uint64_t> first_seq, bool seal);
  // Ends `id` by the server (cancelled or lost) inside a transaction: its
  // output gets `ending` and takes nothing more.
  Stored end_task(PgConnection& conn, const std::string& id, const std::string& state, const std::string& ending);
  void listen_loop();
  void report(const std::string& message) const;

  const Options options_;
  mutable PgPool pool_;
  // For the lines in the middle of a run: one statement a transaction,
  // not waited for on the database's disk.
  mutable PgPool lazy_pool_;
  // Who runs a task: written behind the answer to the poll (a life read
  // here waits for it).
  PgWriteBehind writes_;

  mutable Mutex mutex_;
  std::deque<Taker> takers_ GUARDED_BY(mutex_);  // the longest waiting first
  std::unordered_map<std::string, std::vector<Reader>> readers_ GUARDED_BY(mutex_);
  // What the latest read of a task saw of its output's end, kept while no
  // wake for the task came since that read began: a reader that waits
  // from there needs no look of its own (wait_for_output).
  struct Fresh {
    uint64_t mark = 0;  // the read that began last
    bool seen = false;  // it has ended, and saw:
    uint64_t end = 0;
    bool done = false;
  };
  std::unordered_map<std::string, Fresh> fresh_ GUARDED_BY(mutex_);
  uint64_t marks_ GUARDED_BY(mutex_) = 0;
  // The latest lines this server stored of a task that is read: bytes
  // `start` .. `start + text.size()` of its output, as they are in the
  // database (a place once written never changes).
  struct Tail {
    uint64_t start = 0;
    std::string text;
  };
  static constexpr size_t kTailBytes = 32 * 1024;  // kept of each task
  static constexpr size_t kMostTails = 1024;       // tasks with a tail at once
  std::unordered_map<std::string, Tail> tails_ GUARDED_BY(mutex_);
  bool stopped_ GUARDED_BY(mutex_) = false;
  bool serving_ GUARDED_BY(mutex_) = false;      // a thread serves the takers
  bool serve_again_ GUARDED_BY(mutex_) = false;  // asked while it did

  std::atomic<bool> closing_{false};
  std::thread listener_;
};

}  // namespace brenlo::server
