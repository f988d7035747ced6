#include "runner/execute_task.h"

#include <filesystem>
#include <set>

#include "common/cancellation.h"
#include "common/protocol.h"
#include "common/temp_file.h"
#include "runner/console.h"
#include "runner/output_archive.h"
#include "runner/output_relay.h"
#include "runner/output_sender.h"
#include "runner/task_phases.h"
#include "runner/work_dir.h"

namespace brenlo::runner {

namespace fs = std::filesystem;

namespace {

// The downloaded archive and the work directory, removed whatever way the
// task ends; a failure is reported and the runner goes on.
struct TaskFiles {
  fs::path archive;
  fs::path workdir;

  ~TaskFiles() {
    std::error_code ec;
    if (!archive.empty() && fs::symlink_status(archive, ec).type() != fs::file_type::not_found) {
      fs::remove(archive, ec);
      if (ec) say("❌ Clean-up failed: cannot delete " + archive.string() + ": " + ec.message());
    }
    if (!workdir.empty()) {
      ec = remove_work_dir(workdir);
      if (ec) say("❌ Clean-up failed: cannot remove " + workdir.string() + ": " + ec.message());
    }
  }
};

void run_steps(HttpTransport& http, ProcessLauncher& processes, const std::string& server, const TaskRecord& task,
               const HostInfo& host, TaskFiles& files, PhaseTimes& phases) {
  phases.start(TaskPhase::kUnpack);
  files.workdir = make_temp_dir();
  for (const RefusedEntry& entry : unpack_archive(task.archive_file, files.workdir))
    say("⚠️ Not written: " + entry.path + " (" + entry.reason + ")");
  say("📦 Archive extracted to: " + files.workdir.string());

  std::string entry = entry_of(task);
  if (!start_file_present(files.workdir, entry)) {
    send_task_failure(http, server, task.id, "Startfile " + entry + " not found");
    return;
  }
  std::set<std::string> inventory = take_inventory(files.workdir);
  bool has_requirements = fs::exists(files.workdir / "requirements.txt");
  phases.start(TaskPhase::kRun);
  std::unique_ptr<Process> process =
      processes.start(docker_command(task, files.workdir.string(), has_requirements, host));
  relay_output(*process, http, server, task.id);
  int status = process->wait();

  phases.start(TaskPhase::kPack);
  upload_output(http, server, task.id, files.workdir, inventory, [&] { phases.start(TaskPhase::kUpload); });
  send_output(http, server, task.id, std::string(status == 0 ? kTaskDone : kTaskFailed));
}

}  // namespace

void execute_task(HttpTransport& http, ProcessLauncher& processes, const std::string& server, const TaskRecord& task,
                  const HostInfo& host) {
  say("⚡ Running Task " + task.id + " using image " + image_of(task));
  PhaseTimes phases;
  phases.set(TaskPhase::kFetch, task.fetch_seconds);
  {
    TaskFiles files;
    files.archive = task.archive_file;
    try {
      // The container, if one runs, is stopped before this block is left.
      run_steps(http, processes, server, task, host, files, phases);
    } catch (const std::exception& e) {
      throw_if_cancelled();
      send_task_failure(http, server, task.id, e.what());
    }
    phases.stop();
  }  // the clean-up is no phase
  say(phases.line(task.id));
}

}  // namespace brenlo::runner
