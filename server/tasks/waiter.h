// Waiting by callback. A Waiter is one wait, registered with what it waits
// on: the task store for a task to take (TaskWaiter), the task store or
// output board for new lines of a task, a connection for a request's next
// bytes (Connection::wait_for_bytes). The source calls it back once: when
// what it waits for is there, or when the source stops; whoever keeps the
// time calls it at its deadline. Condition variables are its first driver
// (BlockingWait: a request's thread registers a waiter and waits for it, as
// the endpoints always have); a database's notifications or an event
// loop's timers can call the same waiters without a thread for each.
//
// The rules:
// - The callback runs at most once, on the thread that wakes the waiter:
//   the source's (the request that brought the task or the lines, the
//   thread that stops the store), or the one that keeps the deadline
//   (BlockingWait's waiting thread, an event loop's timer). A source runs
//   it with none of its own locks held, so it may call the source again;
//   it must neither block nor throw.
// - A source that has what the waiter wants already (or has stopped) runs
//   it at once, on the registering thread, before the registration returns.
// - cancel() returns true when the callback has not run and never will;
//   false when it ran or runs now, and then returns once it has returned
//   (at once when called from the callback itself). No callback runs after
//   cancel() returns.
// - A task handed to a TaskWaiter is taken (handed out) before its
//   callback runs, so a cancel that comes too late (false) loses no task:
//   it is in `task`.
// Any thread may call any method.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/mutex.h"
#include "common/task_record.h"

namespace brenlo::server {

enum class WakeReason {
  kArrived,   // what it waited for is there (a task in `task`; lines: look again)
  kDeadline,  // its time passed
  kStopped,   // the source stops waiting (the service stops)
  kGone,      // the source found its taker no longer there (still_there false)
};

class Waiter {
 public:
  using Callback = std::function<void(WakeReason)>;
  explicit Waiter(Callback callback) : callback_(std::move(callback)) {}
  virtual ~Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // For whoever wakes it: claims it for one wake, then wake() runs the
  // callback; false when another wake or a cancel came first. A source
  // claims under its own lock and wakes after letting it go. A claim that
  // cannot be carried out is given back with unclaim().
  bool claim() EXCLUDES(mutex_);
  void wake(WakeReason reason) EXCLUDES(mutex_);
  void unclaim() EXCLUDES(mutex_);
  // claim() and wake() in one.
  bool fire(WakeReason reason);

  bool cancel() EXCLUDES(mutex_);
  // Neither claimed nor cancelled yet.
  bool pending() const EXCLUDES(mutex_);

 private:
  enum class State { kWaiting, kClaimed, kWoken, kCancelled };
  mutable Mutex mutex_;
  CondVar settled_;                                  // the state left kClaimed
  State state_ GUARDED_BY(mutex_) = State::kWaiting;
  std::thread::id waking_ GUARDED_BY(mutex_);        // the thread running the callback
  Callback callback_ GUARDED_BY(mutex_);             // run once, then dropped
};

// A taker's wait: the store puts the task it hands out in `task` before
// the callback runs (kArrived); with any other reason it stays empty.
// Which tasks a taker may have (a runner's labels and what it understands);
// empty: any task.
using TaskFilter = std::function<bool(const TaskRecord& task)>;

class TaskWaiter : public Waiter {
 public:
  using Waiter::Waiter;
  std::optional<TaskRecord> task;  // written by the store before wake(), read after it
  // Set before the waiter is registered, never after: the store hands it
  // only a task this accepts, passing it over for the others.
  TaskFilter may_take;
  // Set with may_take: waiters of one key have filters that accept the
  // same tasks, so that the store asks one of them for all (taker_line.h,
  // task_queue.h). Empty: its filter is asked on its own.
  std::string filter_key;
};

// The condition-variable driver: makes a waiter whose callback wakes the
// thread that then waits in wait(). One wait per BlockingWait, on one thread.
class BlockingWait {
 public:
  using Clock = std::chrono::steady_clock;

  template <class W = Waiter>
  std::shared_ptr<W> make_waiter() {
    return std::make_shared<W>([this](WakeReason reason) { note(reason); });
  }
  // Waits until `waiter` (made by make_waiter()) is woken, or until
  // `deadline`, when it fires the waiter itself (kDeadline; with
  // `still_there` asked every `check` and false, kGone). Returns the
  // reason of the one wake; its callback has returned by then.
  WakeReason wait(Waiter& waiter, Clock::time_point deadline, const std::function<bool()>& still_there = {},
                  std::chrono::milliseconds check = std::chrono::milliseconds(500)) EXCLUDES(mutex_);

 private:
  void note(WakeReason reason) EXCLUDES(mutex_);

  Mutex mutex_;
  CondVar woken_;
  std::optional<WakeReason> reason_ GUARDED_BY(mutex_);
};

}  // namespace brenlo::server
