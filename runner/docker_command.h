// The `docker run` argument vector that runs one task's start file in a
// throw-away container with the work directory mounted at "/workspace".
#pragma once

#include <string>
#include <vector>

#include "common/task_record.h"

namespace brenlo::runner {

// What the command depends on about the machine the runner runs on.
struct HostInfo {
  bool windows = false;
  unsigned uid = 0;  // real user and group ids of the runner process
  unsigned gid = 0;
};

HostInfo this_host();

// The complete argument vector, starting with "docker". The auto-install
// form is used when the task asks for it and `has_requirements` (the work
// directory holds "requirements.txt" at its top). The task's arguments
// follow the start file in both forms (in the shell form each quoted as
// one word). `env_file`, when not empty, is handed over with "--env-file"
// (the task's environment: its values never on the command line). Throws
// std::runtime_error for an image name that begins with "-".
std::vector<std::string> docker_command(const TaskRecord& task, const std::string& workdir, bool has_requirements,
                                        const HostInfo& host, const std::string& env_file = {});

// The variables every container gets from the runner; a task cannot set them.
inline constexpr const char* kRunnerSetVariables[] = {"PYTHONUTF8", "PYTHONDONTWRITEBYTECODE", "PYTHONUSERBASE"};

// The lines of a Docker environment file ("NAME=VALUE\n" each) for the
// task's environment. Throws std::runtime_error (naming no value) for a name
// a container cannot take, one of the runner's own variables (which stay as
// they are), or a value holding a line break or NUL, which such a file
// cannot carry.
std::string env_file_text(const TaskRecord& task);


// `word` as one word for sh: unchanged when it holds only characters that
// sh takes literally, else single-quoted.
std::string shell_word(const std::string& word);

}  // namespace brenlo::runner
