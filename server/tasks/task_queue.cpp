/*
 * Keeps the queued tasks sorted by an order number, so that what a key remembers, unlike an index,
 * stays valid while other tasks leave. Tasks added behind count up from 0, tasks put in front
 * count down from -1. first_for() turns a key's remembered order back into a place to start from;
 * the index it returns holds for at() or take() only until the queue next changes.
 */
#include "server/tasks/task_queue.h"

#include <algorithm>

namespace brenlo::server {

namespace {

// Keys remembered at most; all are forgotten beyond it (each is learnt
// again by one search).
constexpr size_t kMaxKeys = 4096;

}  // namespace

void TaskQueue::push_back(TaskRecord task) { tasks_.push_back({next_back_++, std::move(task)}); }

void TaskQueue::push_front(TaskRecord task) {
  tasks_.push_front({next_front_--, std::move(task)});
  // A task before what each key looked at.
  none_up_to_.clear();
}

size_t TaskQueue::place_of(int64_t order) const {
  // Orders have gaps once tasks have left: with 3, 5 and 8 queued, order 6 gives index 2, and
  // order 9 gives size(), so that the search asks about nothing.
  auto at = std::lower_bound(tasks_.begin(), tasks_.end(), order,
                             [](const Queued& q, int64_t o) { return q.order < o; });
  return static_cast<size_t>(at - tasks_.begin());
}

std::optional<size_t> TaskQueue::first_for(const TaskFilter& may_take, const std::string& key) {
  if (tasks_.empty()) return std::nullopt;
  if (!may_take) return 0;
  size_t from = 0;
  auto known = key.empty() ? none_up_to_.end() : none_up_to_.find(key);
  if (known != none_up_to_.end()) from = place_of(known->second + 1);
  for (size_t i = from; i < tasks_.size(); ++i) {
    ++asked_;
    if (!may_take(tasks_[i].task)) continue;
    // The accepted task stays outside the remembered range, as the caller may leave it queued:
    // with order 7 accepted, 6 is stored and the next search begins at 7 again.
    if (!key.empty() && i > from) {
      if (known == none_up_to_.end() && none_up_to_.size() >= kMaxKeys) none_up_to_.clear();
      none_up_to_[key] = tasks_[i].order - 1;
    }
    return i;
  }
  if (!key.empty()) {
    if (known == none_up_to_.end() && none_up_to_.size() >= kMaxKeys) none_up_to_.clear();
    none_up_to_[key] = tasks_.back().order;
  }
  return std::nullopt;
}

TaskRecord TaskQueue::take(size_t at) {
  TaskRecord task = std::move(tasks_[at].task);
  tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(at));
  return task;
}

bool TaskQueue::remove(const std::string& id) {
  auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const Queued& q) { return q.task.id == id; });
  if (it == tasks_.end()) return false;
  tasks_.erase(it);
  return true;
}

std::optional<size_t> TaskQueue::position_of(const std::string& id) const {
  for (size_t i = 0; i < tasks_.size(); ++i)
    if (tasks_[i].task.id == id) return i;
  return std::nullopt;
}

}  // namespace brenlo::server
