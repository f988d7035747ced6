// Where the server keeps its tasks: the queue of tasks waiting for a runner,
// the task records, each task's output entry (its stored lines and its
// finished flag) and each task's life (task_life_record.h: its state, times, owner
// and runner). The endpoints see only this interface, so that another
// backend (one shared by several servers, say) can take the place of the
// files in the task storage directory. Every method may be called from any
// request thread at once. Waiting goes through waiters (waiter.h): a
// taker or a reader registers one and is called back; take_task() and
// read_output() with a `wait` are the blocking form of the same.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/task_record.h"
#include "server/tasks/task_life_record.h"
#include "server/tasks/waiter.h"

namespace brenlo::server {

// What one reader gets from one look at a task's output.
struct OutputBatch {
  bool known = false;     // the task has an output entry
  bool finished = false;  // the entry is finished and `text` reaches its end
  std::string text;       // output from the cursor on: stored lines, each followed by "\n"
  uint64_t next = 0;      // the cursor after `text`
};

class TaskStore {
 public:
  virtual ~TaskStore() = default;

  // Keeps the record (its needs too: labels, arguments, environment, time
  // limit; the environment's values only while the task is open, in files
  // of mode 0600 where they are on disk, removed when the task ends),
  // creates the task's open, empty output entry and its
  // life (queued, owned by `owner`, a token_digest()), and puts the task at
  // the end of the queue. All of it survives a crash once this returns; the
  // entry exists before the task can be taken. A task taken from the queue
  // is running from then on; one queued again is queued again.
  virtual void add_task(const TaskRecord& task, const std::string& owner) = 0;
  void add_task(const TaskRecord& task) { add_task(task, std::string()); }

  // Takes the oldest queued task off the queue; std::nullopt when the queue
  // is empty. Never waits for a task to arrive. The task counts as handed
  // out until mark_fetched().
  // With `may_take`, the oldest queued task it accepts (the others stay
  // where they are: a task nobody may take never holds up those behind it).
  virtual std::optional<TaskRecord> take_task(const TaskFilter& may_take) = 0;
  std::optional<TaskRecord> take_task() { return take_task(TaskFilter()); }
  // The same, but with the queue empty waits up to `wait` for a task (or
  // until stop_waiting()). Waiters are served in the order they came: each
  // task that arrives goes to the one that has waited longest and for which
  // `still_there` (asked on the thread that brings the task, with no other
  // waiter served meanwhile) is true; one for which it is false gets no
  // task and returns std::nullopt. It blocks on wait_for_task()
  // (BlockingWait), asking `still_there` every 500 ms as well. With
  // `may_take` only the tasks it accepts, each arriving task going to the
  // longest waiting taker that accepts it.
  std::optional<TaskRecord> take_task(std::chrono::milliseconds wait, const std::function<bool()>& still_there,
                                      const TaskFilter& may_take = {});
  // The same by callback: with a task queued (one its `may_take` accepts),
  // the oldest is handed to `waiter` at once (its callback runs before this
  // returns); otherwise
  // (unless the store has stopped: kStopped at once) it waits in line. The
  // task is taken off the queue, its hand-out stored, and then the waiter
  // is woken (kArrived, the task in `waiter->task`); a waiter found not
  // `still_there` is woken with kGone and gets none. A cancelled waiter, or
  // one its driver fired at its deadline, leaves the line.
  virtual void wait_for_task(std::shared_ptr<TaskWaiter> waiter, std::function<bool()> still_there) = 0;
  // Whether a request of a runner that names the hand-out `handout` (its
  // "Brenlo-Handout" header: the "handout" token the task was handed out
  // with, `TaskRecord::handout` of a take) comes from the task's current
  // hand-out: false once the task was queued again or handed out anew since
  // (with another token). A request naming none (a runner of the original
  // protocol) and a hand-out the store has no token of (the file store's,
  // made before a restart) are taken as before, by the task's state alone.
  virtual bool handout_current(const std::string& id, const std::string& handout) = 0;
  // The runner of a handed-out task has come for its project archive.
  virtual void mark_fetched(const std::string& id) = 0;
  // Puts every task handed out more than `deadline` ago and not fetched
  // back at the head of the queue (the oldest hand-out first in line);
  // returns their identifiers.
  virtual std::vector<std::string> requeue_unfetched(std::chrono::milliseconds deadline) = 0;
  // A running task whose runner was stopped before the task's program
  // began (no output stored, no cancel asked) goes back to the head of the
  // queue, as one requeued (a waiting taker that may take it gets it at
  // once); true when it did. Any other task is left as it is.
  virtual bool give_back(const std::string& id) = 0;
  virtual size_t queued() const = 0;

  // Stores a posted text: an empty one is dropped; otherwise it is appended
  // as it is, followed by "\n", and one of its "\n"-separated lines that is a
  // terminal marker finishes the entry in the same step (and the task's life:
  // done or failed, cancelled when a cancel was asked). False when the task
  // has no output entry or the server has ended it (lost, cancelled).
  // The text is a post of the task's runner: with `first_seq` (its
  // "Brenlo-Line-Seq" header) lines taken before are skipped as repeats
  // (OutputBoard::append tells the count of runner lines).
  virtual bool append_output(const std::string& id, const std::string& text,
                             std::optional<uint64_t> first_seq = std::nullopt) = 0;

  // Output of the task could not be stored (its output archive, on a full
  // disk): its end then says so and the task fails (OutputBoard).
  virtual void note_output_lost(const std::string& id) = 0;

  // Output from `cursor` (0 at the first line) on, at most `max_bytes` of it.
  // When there is nothing new and the entry is open, waits up to `wait` for
  // more. `finished` is decided before the output is taken, so a finished
  // entry's terminal marker is always among what a reader receives.
  // Blocks on wait_for_output() (BlockingWait).
  OutputBatch read_output(const std::string& id, uint64_t cursor, std::chrono::milliseconds wait, size_t max_bytes);
  // The same without waiting.
  virtual OutputBatch read_output(const std::string& id, uint64_t cursor, size_t max_bytes) = 0;
  // Wakes `waiter` (kArrived) once the task's output has more than `cursor`
  // bytes or is finished, or the task has no output entry: at once when it
  // is so already; kStopped when the store stops (at once if it has).
  virtual void wait_for_output(const std::string& id, uint64_t cursor, std::shared_ptr<Waiter> waiter) = 0;

  // The task's life; std::nullopt for an unknown task or one of an earlier
  // version (which has none).
  virtual std::optional<TaskLife> life(const std::string& id) = 0;
  // The tasks of `owner` (a token_digest()) with their lives, newest first.
  virtual std::vector<std::pair<std::string, TaskLife>> lives_of(const std::string& owner) = 0;
  // How many queued tasks are before this one; std::nullopt when it is not
  // in the queue.
  virtual std::optional<size_t> ahead_of(const std::string& id) = 0;
  // The stored record; std::nullopt when there is none.
  virtual std::optional<TaskRecord> record(const std::string& id) = 0;
  // The name of the runner that took the task (the endpoint of the
  // hand-out tells it right after the take).
  virtual void set_runner(const std::string& id, const std::string& runner) = 0;
  // The exit status of the task's program, as its runner reports it; kept
  // only while the task runs (the report comes before the end marker) and
  // cleared when the task is queued again.
  virtual void set_exit_status(const std::string& id, int status) = 0;

  enum class CancelResult {
    kUnknown,     // no such task with a life
    kFinished,    // already ended; nothing changed
    kCancelling,  // running with heartbeats: its runner is told and ends it
    kCancelled,   // off the queue or ended now: its output ends with `ending`
  };
  // Cancels the task. A queued one leaves the queue; a queued one, or a
  // running one whose runner never sent a heartbeat, is ended at once: its
  // output gets `ending` (lines joined by "\n"), its state is "cancelled"
  // and later output is refused.
  virtual CancelResult cancel(const std::string& id, const std::string& ending) = 0;
  // A heartbeat from the runner of a running task: whether a cancel was
  // asked (true once it is cancelled); std::nullopt when the task is not
  // running (unknown, finished, lost).
  virtual std::optional<bool> heartbeat(const std::string& id) = 0;
  // Ends every running task whose runner has sent a heartbeat and then none
  // for `timeout`: its output gets `ending`, its state is "lost" and later
  // output is refused. Returns their identifiers.
  virtual std::vector<std::string> end_lost(std::chrono::milliseconds timeout, const std::string& ending) = 0;

  // Writes the lives' changes that were left for later (hand-outs,
  // requeues, ends by a terminal marker: a restart can tell them again from
  // the queue and the output). Called every so often from one thread.
  virtual void write_behind() = 0;

  // Wakes every waiting reader and taker and makes later reads and takes
  // return at once (used when the service stops).
  virtual void stop_waiting() = 0;

  // Whether the store answers now (a database that is reachable).
  virtual bool healthy() { return true; }

  // Whether its reads and its unsynced writes (output lines that end no
  // task) finish without waiting for another machine or for a disk sync:
  // true for the files and the memory, false for a database. The HTTP front
  // end runs the endpoints marked as never blocking (routes.h) on its loop
  // threads only with such a store.
  virtual bool answers_at_once() const { return false; }

  // The duties that each server of a service runs on what they share (the
  // task storage directory), but one server at a time.
  enum class SharedDuty { kContentSweep = 1 };
  // Runs `work` unless another server of the service runs `duty` now;
  // whether it ran. A store of one server runs it at once; the database
  // store holds an advisory lock (tried, not waited for) while it runs.
  virtual bool run_alone(SharedDuty duty, const std::function<void()>& work) {
    (void)duty;
    work();
    return true;
  }
};

}  // namespace brenlo::server
