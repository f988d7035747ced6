// The task record a runner works on: the `task` object of a /get_task reply
// plus the local path of its downloaded project archive, and the values a
// task runs with when the record leaves them out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/json_file.h"

namespace brenlo {

inline constexpr char kDefaultEntry[] = "main.py";
inline constexpr char kDefaultImage[] = "python:3.11-slim";

struct TaskRecord {
  std::string id;
  std::optional<std::string> entry;         // absent or null: "main.py"
  std::optional<std::string> docker_image;  // absent or null: the default image
  bool auto_install = false;
  std::optional<std::string> gpu;
  std::optional<std::string> ram;
  std::optional<std::string> cpu;
  std::optional<std::string> shm_size;
  std::string archive;                      // URL of the project archive
  std::filesystem::path archive_file;       // set once downloaded
};

// Reads the `task` object. Absent and null values stay unset; a value of
// the wrong type throws std::runtime_error naming the key.
TaskRecord task_from_json(const Json& task);

std::string entry_of(const TaskRecord& task);
std::string image_of(const TaskRecord& task);

// A resource value counts only when present and non-empty.
inline bool is_set(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace brenlo
