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
#include <functional>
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

// Whether a bind mount's source path is one that is looked for.
using MountTest = std::function<bool(const std::filesystem::path& source)>;

// Any of `dirs`, compared as given and canonical.
MountTest mounts_one_of(const std::vector<std::filesystem::path>& dirs);

// An entry of `temp_dir` (as given or canonical) whose name begins with
// `prefix`, whether or not it still exists.
MountTest mounts_below(const std::filesystem::path& temp_dir, const std::string& prefix);

// The ids of the running containers (`docker ps -q`) with a bind mount that
// `wanted` accepts, from `docker inspect --format`. Empty when Docker
// cannot be asked; the reason is shown on the console.
std::vector<std::string> containers_mounting(ProcessLauncher& processes, const MountTest& wanted);

// `docker rm -f` each container of containers_mounting(`wanted`); returns
// the ids of those removed. Each removal, or failure, is shown on the
// console.
std::vector<std::string> remove_containers_mounting(ProcessLauncher& processes, const MountTest& wanted);

// For every runner of `lock_dir` that died without cleaning up: removes
// the containers that mount one of its work directories (entries of its
// temporary directory named kWorkFilePrefix + its id + "-"), then those
// directories and its project and output archives (the same names, owned
// by this user), then its lock file, and says so on the console. Docker is asked
// only when some runner died. Errors are shown; Cancelled is thrown.
void sweep_orphans(const std::filesystem::path& lock_dir, ProcessLauncher& processes);

}  // namespace brenlo::runner
