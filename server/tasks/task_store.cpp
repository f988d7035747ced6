/*
 * Builds the blocking take and read on the store's callback methods: each registers a waiter, then
 * blocks on it until it is woken or the deadline passes.
 */
#include "server/tasks/task_store.h"

namespace brenlo::server {

namespace {

// How often a waiting taker looks whether it is still wanted.
constexpr auto kTakerCheck = std::chrono::milliseconds(500);

}  // namespace

std::optional<TaskRecord> TaskStore::take_task(std::chrono::milliseconds wait,
                                               const std::function<bool()>& still_there, const TaskFilter& may_take) {
  if (wait <= std::chrono::milliseconds(0)) return take_task(may_take);
  BlockingWait blocking;
  auto waiter = blocking.make_waiter<TaskWaiter>();
  waiter->may_take = may_take;
  wait_for_task(waiter, still_there);
  blocking.wait(*waiter, BlockingWait::Clock::now() + wait, still_there, kTakerCheck);
  return std::move(waiter->task);
}

OutputBatch TaskStore::read_output(const std::string& id, uint64_t cursor, std::chrono::milliseconds wait,
                                   size_t max_bytes) {
  OutputBatch batch = read_output(id, cursor, max_bytes);
  if (!batch.known || batch.finished || !batch.text.empty() || wait <= std::chrono::milliseconds(0)) return batch;
  BlockingWait blocking;
  auto waiter = blocking.make_waiter();
  // Output stored since the first look is not missed: a waiter whose cursor is already passed is
  // woken at once.
  wait_for_output(id, cursor, waiter);
  blocking.wait(*waiter, BlockingWait::Clock::now() + wait);
  // The wake itself carries no output, so the look is repeated whatever ended the wait; after a
  // timeout the text may still be empty.
  return read_output(id, cursor, max_bytes);
}

}  // namespace brenlo::server
