// Where the server keeps its files: the task storage directory "tasks"
// beside its own executable, and the configuration directory. Any thread.
#pragma once

#include <filesystem>

namespace brenlo::server {

// The directory that holds the running executable (from /proc/self/exe).
std::filesystem::path executable_dir();

// "tasks" inside executable_dir().
std::filesystem::path task_dir();

// Creates the task storage directory and then "~/.tarnwick" (mode 0700),
// each when missing. Throws std::runtime_error naming what failed.
void prepare_directories(const std::filesystem::path& tasks);

}  // namespace brenlo::server
