// Where the server keeps its tasks: the queue of tasks waiting for a runner,
// the task records, and each task's output entry (its stored lines and its
// finished flag). The endpoints see only this interface, so that another
// backend (one shared by several servers, say) can take the place of the
// files in the task storage directory. Every method may be called from any
// request thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "server/task_queue.h"

namespace brenlo {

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

  // Keeps the record, creates the task's open, empty output entry and puts
  // the task at the end of the queue. All of it survives a crash once this
  // returns; the entry exists before the task can be taken.
  virtual void add_task(const TaskRecord& task) = 0;

  // Takes the oldest queued task off the queue for good; std::nullopt when
  // the queue is empty. Never waits for a task to arrive.
  virtual std::optional<TaskRecord> take_task() = 0;
  virtual size_t queued() const = 0;

  // Stores a posted text: an empty one is dropped; otherwise it is appended
  // as it is, followed by "\n", and one of its "\n"-separated lines that is a
  // terminal marker finishes the entry in the same step. False when the task
  // has no output entry.
  virtual bool append_output(const std::string& id, const std::string& text) = 0;

  // Output from `cursor` (0 at the first line) on, at most `max_bytes` of it.
  // When there is nothing new and the entry is open, waits up to `wait` for
  // more. `finished` is decided before the output is taken, so a finished
  // entry's terminal marker is always among what a reader receives.
  virtual OutputBatch read_output(const std::string& id, uint64_t cursor, std::chrono::milliseconds wait,
                                  size_t max_bytes) = 0;

  // Wakes every waiting reader and makes later reads return at once (used
  // when the service stops).
  virtual void stop_waiting() = 0;
};

}  // namespace brenlo
