// The queued tasks of a task store, in their order (the head first), and
// the search for the oldest one a taker may take. A taker's filter is asked
// task by task from the head; for a filter with a key (a waiter's
// TaskWaiter::filter_key: filters of one key accept the same tasks) the
// queue remembers how far it found none, and the next search of that key
// starts behind it: a runner renewing its long poll while many tasks wait
// that it may not take asks only about the tasks that came since. A task
// put back at the head forgets what was remembered.
// Not locked: the store's lock guards it, one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/task_record.h"
#include "server/tasks/waiter.h"

namespace brenlo::server {

class TaskQueue {
 public:
  void push_back(TaskRecord task);
  void push_front(TaskRecord task);
  // Where the oldest task `may_take` accepts (any task when it is empty)
  // stands; none when there is none. `key`: see above; empty, none.
  std::optional<size_t> first_for(const TaskFilter& may_take, const std::string& key = {});
  const TaskRecord& at(size_t at) const { return tasks_[at].task; }
  // The task at `at` (from first_for) leaves the queue.
  TaskRecord take(size_t at);
  // The task leaves the queue; false when it is not in it.
  bool remove(const std::string& id);
  // How many tasks stand before it; none when it is not queued.
  std::optional<size_t> position_of(const std::string& id) const;
  size_t size() const { return tasks_.size(); }
  bool empty() const { return tasks_.empty(); }
  // The search's steps so far: the tasks its filters were asked about.
  uint64_t asked() const { return asked_; }

 private:
  struct Queued {
    int64_t order;  // rises from the head to the end
    TaskRecord task;
  };
  // The first place at or behind `order`.
  size_t place_of(int64_t order) const;

  std::deque<Queued> tasks_;
  int64_t next_back_ = 0;
  int64_t next_front_ = -1;
  // By filter key: no task of an order up to this one is accepted.
  std::unordered_map<std::string, int64_t> none_up_to_;
  uint64_t asked_ = 0;
};

}  // namespace brenlo::server
