// Clearing up after runners that died (a SIGKILL, an out-of-memory kill, a
// power cut): the containers they left running (a killed `docker` client
// leaves its container behind), their work directories and downloaded
// project archives. A container is found by the bind mount of a dead
// runner's work directory, never by anything added to the `docker`
// command line, so no other container is touched. Called on the runner's
// main thread at start, and on the task thread for a container that
// outlived its stopped `docker` client.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "runner/process.h"

namespace brenlo::runner {

// The output and exit status of a short command such as `docker ps`.
struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs `argv` to its end. Throws std::runtime_error when it cannot start.
CommandResult run_command(ProcessLauncher& processes, const std::vector<std::string>& argv);

// The ids of the running containers (`docker ps -q`) that bind-mount one of
// `dirs` (compared as given and canonical), from `docker inspect --format`.
// Empty when Docker cannot be asked; the reason is shown on the console.
std::vector<std::string> containers_mounting(ProcessLauncher& processes, const std::vector<std::filesystem::path>& dirs);

// `docker rm -f` each container of containers_mounting(`dirs`); returns
// the ids of those removed. Each removal, or failure, is shown on the
// console.
std::vector<std::string> remove_containers_mounting(ProcessLauncher& processes,
                                                    const std::vector<std::filesystem::path>& dirs);

// For every runner of `lock_dir` that died without cleaning up: removes
// the containers that mount its work directories, then those directories
// and its project archives (entries of its temporary directory named
// kWorkFilePrefix + its id + "-", owned by this user), then its lock file,
// and says so on the console. Docker is asked only when there are work
// directories. Errors are shown; nothing is thrown.
void sweep_orphans(const std::filesystem::path& lock_dir, ProcessLauncher& processes);

}  // namespace brenlo::runner
