// The takers waiting in line for a task (TaskWaiter, waiter.h), as a task
// store keeps them: each task that comes goes to the taker that has waited
// longest among those that may take it and are still there. Takers of one
// filter key (TaskWaiter::filter_key) accept the same tasks, so the line
// keeps each key's takers in a group of their own and asks only the first
// of each group: finding the taker for a task costs the number of keys, not
// of takers (takers without a key are asked one by one). Takers that left
// (cancelled, or fired at their deadline) are dropped where they are met at
// a group's front, and swept out of a group once they could make up half
// of it, so that renewed waits never grow the line.
// Not locked: the store's lock guards it, one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/task_record.h"
#include "server/tasks/waiter.h"
#include "server/tasks/wakes.h"

namespace brenlo::server {

class TakerLine {
 public:
  struct Taker {
    std::shared_ptr<TaskWaiter> waiter;
    std::function<bool()> still_there;
    uint64_t order = 0;  // when it came: the lowest waited longest
  };

 private:
  struct Group {
    std::deque<Taker> takers;  // in the order they came
    size_t swept_size = 0;     // how many were left by the last sweep
  };
  using Groups = std::unordered_map<std::string, Group>;

 public:
  // A taker claimed for a task, still in its place: leave() takes it out
  // of the line; after its waiter's unclaim() it waits on where it was.
  // Good until the line is next changed.
  class Place {
   public:
    Taker* operator->() const { return taker_; }

   private:
    friend class TakerLine;
    Place(Groups::iterator group, size_t index, Taker* taker) : group_(group), index_(index), taker_(taker) {}
    Groups::iterator group_;
    size_t index_;
    Taker* taker_;
  };

  // At the end of the line.
  void add(std::shared_ptr<TaskWaiter> waiter, std::function<bool()> still_there);
  // The longest waiting taker that may take `task` and is still there,
  // claimed; those found no longer there on the way are claimed, noted in
  // `wakes` (kGone) and leave.
  std::optional<Place> open_for(const TaskRecord& task, Wakes& wakes);
  // The claimed taker of `place` leaves the line; its waiter.
  std::shared_ptr<TaskWaiter> leave(const Place& place);
  // Every taker still waiting is claimed and noted in `wakes` with
  // `reason`; the line is empty after it.
  void close(Wakes& wakes, WakeReason reason);
  // Takers still waiting.
  size_t waiting() const;
  // Entries held, those that left but are not swept yet included.
  size_t held() const;

 private:
  // The first taker of `group` still waiting that may take `task` (for a
  // keyed group only its first is asked); the ones that left before it are
  // dropped from a keyed group's front. Its index, or none.
  static std::optional<size_t> candidate(Group& group, bool keyed, const TaskRecord& task);
  static void sweep(Group& group);

  Groups groups_;  // by filter key; "" holds the takers without one
  uint64_t next_order_ = 0;
};

}  // namespace brenlo::server
