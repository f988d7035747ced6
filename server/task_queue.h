// Task records: one per accepted submission, as a runner receives it from
// /get_task and as the task store keeps it. Plain data; any thread.
#pragma once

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

// The record from task_to_json's form (`archive` is not looked at);
// std::nullopt when a key is missing or of the wrong type, or `id` is not a
// task identifier.
std::optional<TaskRecord> task_from_json(const Json& value);

}  // namespace brenlo
