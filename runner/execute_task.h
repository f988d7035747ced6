// Executing one task: unpack its project into a private work directory,
// run the start file in a throw-away container, relay every output line,
// send back the new files and the way the task ended, clean up.
#pragma once

#include <string>

#include "common/http_transport.h"
#include "runner/docker_command.h"
#include "runner/process.h"
#include "common/task_record.h"

namespace brenlo::runner {

// Returns when the task is finished and cleaned up; no error of the task
// escapes (they end it with "[RUNNER ERROR] ..." and "[TASK_FAILED]"),
// except Cancelled, which is thrown after the clean-up and sends nothing.
// The container runs as a program from `processes`; the task's output goes
// to `server` over `http`.
void execute_task(HttpTransport& http, ProcessLauncher& processes, const std::string& server, const TaskRecord& task,
                  const HostInfo& host);

}  // namespace brenlo::runner
