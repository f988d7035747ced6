// What the server's process uses, as /metrics reports it under the names
// exporters give it (process_cpu_seconds_total, process_resident_memory_bytes,
// ...). Linux-only: read from /proc. Any thread may call it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace brenlo::server {

struct ProcessUsage {
  double cpu_seconds = 0;  // user and system time
  uint64_t resident_bytes = 0;
  uint64_t virtual_bytes = 0;
  uint64_t open_fds = 0;
  uint64_t max_fds = 0;  // the soft limit of open files
  double start_time_seconds = 0;  // since the Unix epoch
};

// The calling process's usage, read from `proc` (normally "/proc");
// std::nullopt when its files cannot be read.
std::optional<ProcessUsage> process_usage(const std::filesystem::path& proc = "/proc");

}  // namespace brenlo::server
