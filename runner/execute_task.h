// Executing one task: unpack its project into a private work directory,
// run the start file in a throw-away container, relay every output line,
// send back the new files and the way the task ended, clean up.
#pragma once

#include <chrono>
#include <string>

#include "common/http_transport.h"
#include "runner/docker_command.h"
#include "runner/heartbeat.h"
#include "runner/workspace/kept_work_dir.h"
#include "runner/output/output_sender.h"
#include "runner/process.h"
#include "runner/workspace/work_dir_remover.h"
#include "common/task_record.h"

namespace brenlo::runner {

// What a task's execution takes besides the task and its doors.
struct TaskOptions {
  // The transport of the heartbeats, used by their thread alone; none: no
  // heartbeats are sent.
  HttpTransport* heartbeat_http = nullptr;
  std::string token;  // the runner's token, for the heartbeats
  std::chrono::milliseconds heartbeat_interval = kHeartbeatInterval;
  // The name prefix of the work directory and the output archive.
  std::string file_prefix = "brenlo-";
  // Where the finished task's work directory goes to be removed; none: it is
  // removed before execute_task returns.
  WorkDirRemover* remover = nullptr;
  // Where a task fetched by content that ran to its end leaves its work
  // directory for the next task of its work group, which takes what it can
  // of it (runner/workspace/kept_work_dir.h); none: nothing is kept.
  KeptWorkDir* kept = nullptr;
  // How output posts the server did not answer are tried again.
  OutputRetry output_retry{};
  // The transport of the runner's last words when it is stopped during the
  // task (runner/stop_notice.h): one that does not watch the cancellation.
  // None: nothing is said.
  HttpTransport* stop_http = nullptr;
};

// Returns when the task is finished and cleaned up (its work directory
// handed to `options.remover` where there is one); no error of the task
// escapes (they end it with "[RUNNER ERROR] ..." and "[TASK_FAILED]"),
// except Cancelled, which is thrown after the clean-up, once the server has
// been told over `options.stop_http` (the task given back, or ended with
// "[RUNNER ERROR] Runner stopped" and "[TASK_FAILED]").
// The container runs as a program from `processes`; the task's output goes
// to `server` over `http`, in order, kept while the server cannot be
// reached and sent once it answers (runner/output/output_sender.h). While the task runs, heartbeats go to the
// server; when they say the task was cancelled, its container is stopped
// (no container outlives it), nothing is uploaded and the output ends with
// "[RUNNER ERROR] Task cancelled" and "[TASK_FAILED]"; when they say the
// server ended the task, its container is stopped and nothing more is
// posted. A verdict that comes once the program's output has ended and
// been relayed leaves the task to end as it would have.
void execute_task(HttpTransport& http, ProcessLauncher& processes, const std::string& server, const TaskRecord& task,
                  const HostInfo& host, const TaskOptions& options = {});

}  // namespace brenlo::runner
