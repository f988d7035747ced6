#include "runner/execute_task.h"

#include <filesystem>
#include <map>
#include <utility>
#include <optional>
#include <set>

#include "common/cancellation.h"
#include "common/content_manifest.h"
#include "common/duration.h"
#include "common/protocol.h"
#include "common/temp_file.h"
#include "common/zip_assembly.h"
#include "runner/console.h"
#include "runner/env_handover.h"
#include "runner/heartbeat.h"
#include "runner/output/output_archive.h"
#include "runner/output/output_relay.h"
#include "runner/workspace/orphans.h"
#include "runner/output/output_sender.h"
#include "runner/poll.h"
#include "runner/stop_notice.h"
#include "runner/task_phases.h"
#include "runner/task_timer.h"
#include "runner/workspace/kept_digests.h"
#include "runner/workspace/work_dir.h"
#include "runner/workspace/work_dir_remover.h"

namespace brenlo::runner {

namespace fs = std::filesystem;

namespace {

// The downloaded archive and the work directory, removed whatever way the
// task ends; a failure is reported and the runner goes on.
struct TaskFiles {
  fs::path archive;
  fs::path workdir;
  WorkDirRemover* remover = nullptr;  // none: the work directory is removed here
  // The work directory as the project left it, kept in `*kept_in` instead
  // of removed once the task `ran_to_its_end`.
  std::optional<KeptWorkDir> keepable;
  KeptWorkDir* kept_in = nullptr;
  bool ran_to_its_end = false;

  void remove(const fs::path& dir) {
    if (remover) {
      remover->remove(dir);
    } else {
      remove_work_dir_or_say(dir);
    }
  }

  ~TaskFiles() {
    std::error_code ec;
    if (!archive.empty() && fs::symlink_status(archive, ec).type() != fs::file_type::not_found) {
      fs::remove(archive, ec);
      if (ec) say("❌ Clean-up failed: cannot delete " + archive.string() + ": " + ec.message());
    }
    if (workdir.empty()) return;
    if (kept_in && keepable && ran_to_its_end && keepable->dir == workdir) {
      if (!kept_in->dir.empty()) remove(kept_in->dir);
      *kept_in = std::move(*keepable);
      // The program has ended: nothing is left for the digests to wait for.
      if (kept_in->pending) kept_in->pending->hurry();
      return;
    }
    remove(workdir);
  }
};

bool stopped(const std::optional<Heartbeat>& heartbeat) {
  return heartbeat && heartbeat->verdict() != HeartbeatVerdict::kRunOn;
}

// Ends a task that its heartbeats stopped: nothing is uploaded.
void end_stopped(OutputSender& output, const TaskRecord& task, HeartbeatVerdict verdict) {
  output.task_ended();
  if (verdict == HeartbeatVerdict::kCancelled) {
    say("🛑 Task " + task.id + " cancelled");
    send_task_failure(output, "Task cancelled");
  } else {
    say("🛑 Task " + task.id + " was ended by the server");
  }
}

// Members fetched as lying in the kept work directory have no source: when
// one is to be written after all (the directory changed since), the project
// is downloaded whole instead.
void check_sources(const std::vector<AssemblyMember>& members) {
  for (const AssemblyMember& m : members)
    if (m.source.empty()) throw std::runtime_error(m.record.name + " is no longer in the work directory kept for it");
}

// The files of `unpacked` that were written (not found in place), stamped
// now with their digests pending: made from the task's archive, which
// they take from `files`, once the program has begun (run_steps starts
// them) and waited for by the next task that wants the directory.
KeptWorkDir stamp_pending(const UnpackedProject& unpacked, TaskFiles& files) {
  std::map<std::string, std::string> written;
  for (const WrittenMember& member : unpacked.written) written.emplace(member.path, std::string());
  KeptWorkDir kept = stamp_work_dir(files.workdir, written);
  kept.pending = std::make_shared<PendingDigests>(TempPath(std::exchange(files.archive, {})), unpacked.written);
  return kept;
}

// The work directory of a project downloaded whole and unpacked into
// `files.workdir`, kept for the next task of its work group like one
// fetched by content: the contents named by the server's member list, or
// else by digests made from the archive while the program runs.
void keep_unpacked(const TaskRecord& task, const TaskOptions& options, const UnpackedProject& unpacked,
                   TaskFiles& files) {
  if (!options.kept || task.work_group.empty()) return;
  if (task.member_list) {
    std::vector<std::string> names;
    std::vector<std::string> digests;
    for (const ArchiveMember& m : task.member_list->members) {
      names.push_back(m.member.name);
      digests.push_back(m.member.sha256);
    }
    const std::map<std::string, std::string> wanted = wanted_files(names, digests);
    if (wanted.empty()) return;
    files.keepable = stamp_work_dir(files.workdir, wanted);
  } else {
    if (unpacked.written.empty()) return;  // the archive's order mattered
    files.keepable = stamp_pending(unpacked, files);
  }
  files.keepable->group = task.work_group;
  files.kept_in = options.kept;
}

// Unpacks a project fetched by content into a work directory it sets in
// `files.workdir`: the one the last task left, when that task was of the
// same work `group` and it holds at least half of the project's bytes
// unchanged (the rest is written), else a new one.
UnpackedProject unpack_fetched(const MemberSources& sources, const std::string& group, const TaskOptions& options,
                               TaskFiles& files) {
  std::vector<std::string> names;
  names.reserve(sources.members.size());
  uint64_t project_bytes = 0;
  for (const AssemblyMember& m : sources.members) {
    names.push_back(m.record.name);
    project_bytes += m.record.size;
  }
  const std::map<std::string, std::string> wanted = options.kept && !group.empty()
                                                        ? wanted_files(names, sources.digests)
                                                        : std::map<std::string, std::string>{};
  KeptWorkDir* kept = options.kept;
  UnpackedProject unpacked;
  bool reused = false;
  if (kept && !kept->dir.empty()) {
    const std::set<std::string> reusable = reusable_files(*kept, wanted);
    uint64_t reusable_bytes = 0;
    for (size_t i = 0; i < names.size(); ++i) {
      std::optional<std::string> path = safe_entry_path(names[i], kWindowsHost);
      if (path && reusable.count(*path)) reusable_bytes += sources.members[i].record.size;
    }
    KeptWorkDir last = std::exchange(*kept, KeptWorkDir{});
    if (!wanted.empty() && last.group == group && reusable_bytes * 2 >= project_bytes && project_bytes > 0) {
      files.workdir = last.dir;
      const std::set<std::string> left = reconcile_work_dir(last, wanted);
      std::vector<AssemblyMember> rest;
      for (size_t i = 0; i < names.size(); ++i)
        if (!left.count(*safe_entry_path(names[i], kWindowsHost))) rest.push_back(sources.members[i]);
      check_sources(rest);
      unpacked = unpack_sources(rest, files.workdir);
      // Only the files left and those just written are there: the
      // inventory needs no walk over the tree.
      for (const std::string& path : left)
        if (!below_venv(path)) unpacked.inventory.insert(path);
      reused = true;
    } else {
      files.remove(last.dir);
    }
  }
  if (!reused) {
    check_sources(sources.members);
    files.workdir = make_temp_dir(options.file_prefix);
    unpacked = unpack_sources(sources.members, files.workdir);
  }
  if (kept && !wanted.empty()) {
    files.keepable = stamp_work_dir(files.workdir, wanted);
    files.keepable->group = group;
    files.kept_in = kept;
  }
  return unpacked;
}

// Unpacks a project sent whole (no member list) into the work directory
// the last task of its work group left, when there is one: the files
// there that are still as the runner wrote them and hold what the archive
// holds at their paths stay, the rest is written, so that a project run
// again writes next to nothing just before its container starts. Nothing
// when no such directory is kept, the archive's order matters, or less
// than half of the project lies there (the directory is then removed in
// the background, as it is when the task's own directory is kept).
std::optional<UnpackedProject> unpack_whole_over_kept(const TaskRecord& task, const TaskOptions& options,
                                                      TaskFiles& files) {
  KeptWorkDir* kept = options.kept;
  if (!kept || kept->dir.empty() || task.member_list || task.work_group.empty() || kept->group != task.work_group)
    return std::nullopt;
  KeptWorkDir last = std::exchange(*kept, KeptWorkDir{});
  auto lying_there = [&last](const std::string& path, uint64_t size) -> const std::string* {
    auto it = last.files.find(path);
    return it != last.files.end() && it->second.stamp.size == size ? &it->second.digest : nullptr;
  };
  bool settled = false;
  std::set<std::string> left;
  auto settle = [&](const std::map<std::string, std::string>& wanted) {
    settled = true;
    files.workdir = last.dir;  // removed, whatever follows, unless kept again
    left = reconcile_work_dir(last, wanted);
    return left;
  };
  std::optional<UnpackedProject> unpacked;
  try {
    unpacked = unpack_project_over(task.archive_file, last.dir, lying_there, settle);
  } catch (...) {
    if (!settled) *kept = std::move(last);  // still as it was
    throw;
  }
  if (!settled) {
    *kept = std::move(last);
    return std::nullopt;
  }
  // The files left are as reconcile_work_dir found them: only those
  // written are looked at again.
  files.keepable = stamp_pending(*unpacked, files);
  for (const std::string& path : left) files.keepable->files.emplace(path, last.files.at(path));
  files.keepable->group = task.work_group;
  files.kept_in = kept;
  return unpacked;
}

// Unpacks the task's project into a work directory it sets in
// `files.workdir`: from where its members lie when it was fetched by
// content, else from its archive. Content that cannot be unpacked from
// where it lies (taken from a shared cache meanwhile, say) is shown, and
// the whole archive downloaded and unpacked into a fresh work directory.
UnpackedProject unpack_task_project(HttpTransport& http, const std::string& server, const TaskRecord& task,
                                    const TaskOptions& options, TaskFiles& files) {
  // What the last task's directory holds is known once its digests are.
  if (options.kept) settle_digests(*options.kept);
  if (!task.member_sources) {
    if (std::optional<UnpackedProject> unpacked = unpack_whole_over_kept(task, options, files)) return *unpacked;
    files.workdir = make_temp_dir(options.file_prefix);
    UnpackedProject unpacked = unpack_project(task.archive_file, files.workdir);
    keep_unpacked(task, options, unpacked, files);
    return unpacked;
  }
  try {
    return unpack_fetched(*task.member_sources, task.work_group, options, files);
  } catch (const std::exception& e) {
    throw_if_cancelled();
    say(std::string("⚠️ Unpacking the project from the content cache failed (") + e.what() +
        "); downloading the whole archive");
  }
  files.keepable.reset();
  if (!files.workdir.empty()) remove_work_dir_or_say(files.workdir);
  files.workdir = make_temp_dir(options.file_prefix);
  files.archive = make_temp_file(".zip", options.file_prefix);
  const long status = download_archive(http, server, task.archive, files.archive);
  if (status >= 400) throw std::runtime_error("cannot fetch the project archive: HTTP status " + std::to_string(status));
  return unpack_project(files.archive, files.workdir);
}

void run_steps(HttpTransport& http, ProcessLauncher& processes, const std::string& server, const TaskRecord& task,
               const HostInfo& host, const TaskOptions& options, TaskFiles& files, PhaseTimes& phases,
               OutputSender& output, bool& program_began) {
  std::optional<Heartbeat> heartbeat;
  if (options.heartbeat_http) {
    heartbeat.emplace(*options.heartbeat_http,
                      HeartbeatSettings{server, task.id, options.token, options.heartbeat_interval, task.handout});
  }
  if (stopped(heartbeat)) return end_stopped(output, task, heartbeat->verdict());
  phases.start(TaskPhase::kUnpack);
  UnpackedProject unpacked = unpack_task_project(http, server, task, options, files);
  for (const RefusedEntry& entry : unpacked.refused) say("⚠️ Not written: " + entry.path + " (" + entry.reason + ")");
  say("📦 Archive extracted to: " + files.workdir.string());

  std::string entry = entry_of(task);
  if (!start_file_present(files.workdir, entry)) {
    send_task_failure(output, "Startfile " + entry + " not found");
    return;
  }
  std::set<std::string> inventory = std::move(unpacked.inventory);
  bool has_requirements = fs::exists(files.workdir / "requirements.txt");
  if (stopped(heartbeat)) return end_stopped(output, task, heartbeat->verdict());
  phases.start(TaskPhase::kRun);
  // The environment's values go through a pipe, never on the command line.
  std::optional<EnvHandover> environment;
  if (const std::string text = env_file_text(task); !text.empty()) environment.emplace(text, options.file_prefix);
  TaskTimer timer(heartbeat ? heartbeat->stop_fd() : -1, task.time_limit);
  program_began = true;
  std::unique_ptr<Process> process = processes.start(docker_command(
      task, files.workdir.string(), has_requirements, host, environment ? environment->path().string() : ""));
  // The program has begun: the digests of a directory to keep are made now,
  // from what the machine leaves idle.
  if (files.keepable && files.keepable->pending) files.keepable->pending->start();
  relay_output(*process, output, {}, timer.fd(), options.file_prefix);
  if (!stopped(heartbeat) && timer.expired() && process->running()) {
    // Stopped as on a cancel; the files it made so far still go back.
    say("⏰ Task " + task.id + " reached its time limit of " + duration_text(*task.time_limit));
    if (!process->stop()) remove_containers_mounting(processes, mounts_one_of({files.workdir}));
    process->wait();
    environment.reset();
    phases.start(TaskPhase::kPack);
    upload_output(
        http, server, task.id, output, files.workdir, inventory, [&] { phases.start(TaskPhase::kUpload); },
        options.file_prefix);
    send_task_failure(output, "Time limit of " + duration_text(*task.time_limit) + " reached");
    return;
  }
  if (stopped(heartbeat)) {
    // As on an interrupt; a container whose client had to be killed is
    // found by its mount and removed.
    if (process->running() && !process->stop()) remove_containers_mounting(processes, mounts_one_of({files.workdir}));
    return end_stopped(output, task, heartbeat->verdict());
  }
  int status = process->wait();
  environment.reset();
  if (heartbeat) heartbeat->report_exit(status);  // before the end marker, which ends the task's life

  phases.start(TaskPhase::kPack);
  upload_output(
      http, server, task.id, output, files.workdir, inventory, [&] { phases.start(TaskPhase::kUpload); }, options.file_prefix);
  output.send_line(std::string(status == 0 ? kTaskDone : kTaskFailed));
  files.ran_to_its_end = true;
}

}  // namespace

void execute_task(HttpTransport& http, ProcessLauncher& processes, const std::string& server, const TaskRecord& task,
                  const HostInfo& host, const TaskOptions& options) {
  say("⚡ Running Task " + task.id + " using image " + image_of(task));
  PhaseTimes phases;
  phases.set(TaskPhase::kFetch, task.fetch_seconds);
  {
    OutputSender output(http, server, task.id, options.output_retry);
    output.name_handout(task.handout);
    TaskFiles files;
    files.archive = task.archive_file;
    files.remover = options.remover;
    bool program_began = false;
    try {
      // The container, if one runs, is stopped before this block is left.
      run_steps(http, processes, server, task, host, options, files, phases, output, program_began);
    } catch (const Cancelled&) {
      if (options.stop_http) {
        tell_runner_stopped(*options.stop_http, server, options.token,
                            StoppedTask{task.id, output.lines_posted(), program_began, task.handout});
      }
      throw;
    } catch (const std::exception& e) {
      throw_if_cancelled();
      send_task_failure(output, e.what());
    }
    phases.stop();
  }  // the clean-up is no phase
  say(phases.line(task.id));
}

}  // namespace brenlo::runner
