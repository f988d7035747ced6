// Task records and the first-in, first-out queue of tasks waiting for a
// runner. Safe for concurrent use: each record is taken exactly once.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "common/json_file.h"

namespace brenlo {

// One accepted submission. Absent optional fields are std::nullopt.
struct TaskRecord {
  std::string id;
  std::string entry;
  std::optional<std::string> docker_image;
  bool auto_install = false;
  std::optional<std::string> gpu;
  std::optional<std::string> ram;
  std::optional<std::string> cpu;
  std::optional<std::string> shm_size;
};

// The record as the `task` object of a /get_task reply, with `archive`.
Json task_to_json(const TaskRecord& task);

class TaskQueue {
 public:
  void push(TaskRecord task);
  // The oldest record, removed from the queue; std::nullopt when empty.
  // Never waits for one to arrive.
  std::optional<TaskRecord> take();
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<TaskRecord> tasks_;
};

}  // namespace brenlo
