// FileTaskStore: the parts that concern the tasks' lives (task_life_table.h).
#include <algorithm>
#include <exception>
#include <system_error>

#include "common/protocol.h"
#include "common/text.h"
#include "server/tasks/file_task_store.h"

namespace brenlo::server {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRecord = "task.json";
constexpr const char* kIncompleteFile = "incomplete";  // see OutputBoard::note_incomplete
// How much of a finished entry's end is read to tell how it finished.
constexpr size_t kTailBytes = 64 * 1024;

// The lines the store ends a task with when a crash came between noting
// its end and writing it.
std::string ending_of(TaskState state) {
  const std::string_view reason = state == TaskState::kLost ? "The runner stopped responding" : "Task cancelled";
  return std::string(kRunnerErrorPrefix) + std::string(reason) + "\n" + std::string(kTaskFailed);
}

}  // namespace

void FileTaskStore::seal_output(const std::string& id, const std::string& ending) {
  board_.append(id, ending, nullptr, /*seal=*/true);
  forget_environment(id);
}

void FileTaskStore::forget_environment(const std::string& id) {
  if (!is_task_id(id)) return;
  const fs::path file = dir_ / id / "environment.json";
  if (disk_.remove(file)) disk_.sync_directory(dir_ / id);
}

void FileTaskStore::reconcile_lives() {
  auto in_queue = [this](const std::string& id) { return ahead_of(id).has_value(); };
  for (TaskState state : {TaskState::kQueued, TaskState::kRunning}) {
    for (const std::string& id : lives_->in_state(state)) {
      const OutputBatch end = board_.read(id, UINT64_MAX, std::chrono::milliseconds(0), 0);
      if (end.known && end.finished) {
        // The terminal marker was stored but the state not yet written.
        const uint64_t from = end.next > kTailBytes ? end.next - kTailBytes : 0;
        const OutputBatch tail = board_.read(id, from, std::chrono::milliseconds(0), kTailBytes);
        lives_->finished(id, first_terminal_marker(tail.text) == kTaskDone);
        lives_->persist(id);
      } else if (state == TaskState::kQueued && !in_queue(id)) {
        // Handed out before the server stopped, its state not yet written.
        lives_->started(id);
        lives_->persist(id);
      } else if (state == TaskState::kRunning && in_queue(id)) {
        // Queued again before the server stopped.
        lives_->requeued(id);
        lives_->persist(id);
      }
    }
  }
  for (TaskState state : {TaskState::kCancelled, TaskState::kLost}) {
    for (const std::string& id : lives_->in_state(state)) {
      const OutputBatch end = board_.read(id, UINT64_MAX, std::chrono::milliseconds(0), 0);
      if (end.known && !end.finished) seal_output(id, ending_of(state));
    }
  }
  // Ended, but the closing lines were still held for a full disk when the
  // server stopped: they are written now, so that no reader waits for them.
  for (TaskState state : {TaskState::kDone, TaskState::kFailed}) {
    for (const std::string& id : lives_->in_state(state)) {
      std::error_code ec;
      if (!fs::exists(dir_ / id / kIncompleteFile, ec)) continue;
      const OutputBatch end = board_.read(id, UINT64_MAX, std::chrono::milliseconds(0), 0);
      if (end.known && !end.finished) seal_output(id, std::string(kTaskFailed));
    }
  }
  // An environment a crash left behind its task's end goes now.
  for (TaskState state : {TaskState::kDone, TaskState::kFailed, TaskState::kCancelled, TaskState::kLost})
    for (const std::string& id : lives_->in_state(state)) forget_environment(id);
}

std::optional<TaskLife> FileTaskStore::life(const std::string& id) { return lives_->get(id); }

std::vector<std::pair<std::string, TaskLife>> FileTaskStore::lives_of(const std::string& owner) {
  return lives_->owned_by(owner);
}

std::optional<size_t> FileTaskStore::ahead_of(const std::string& id) {
  MutexLock lock(mutex_);
  return queue_.position_of(id);
}

std::optional<TaskRecord> FileTaskStore::record(const std::string& id) {
  if (!is_task_id(id)) return std::nullopt;
  bool found = false;
  std::string text = read_whole_file(dir_ / id / kRecord, found);
  if (!found) return std::nullopt;
  std::optional<TaskRecord> task = task_from_json(Json::parse(text, nullptr, /*allow_exceptions=*/false));
  if (!task || task->id != id) return std::nullopt;
  read_environment(dir_ / id, *task);  // while the task is open
  return task;
}

void FileTaskStore::set_runner(const std::string& id, const std::string& runner) {
  lives_->set_runner(id, runner);
  lives_->mark_unwritten(id);
}

void FileTaskStore::set_exit_status(const std::string& id, int status) {
  lives_->set_exit_status(id, status);
  lives_->mark_unwritten(id);
}

void FileTaskStore::write_behind() { lives_->write_behind(); }

TaskStore::CancelResult FileTaskStore::cancel(const std::string& id, const std::string& ending) {
  if (!lives_->get(id)) return CancelResult::kUnknown;
  bool queued = false;
  bool end_now = false;
  int journal = -1;
  {
    MutexLock lock(mutex_);
    if (queue_.position_of(id)) {
      // Taken off the queue as a hand-out is, so that a restart does not
      // bring it back.
      append_journal(std::string("take ") + id);
      queue_.remove(id);
      lives_->cancelled(id);
      queued = end_now = true;
      journal = journal_.get();
    } else {
      switch (lives_->cancel_running(id)) {
        case TaskLives::CancelStep::kUnknown:
          return CancelResult::kUnknown;
        case TaskLives::CancelStep::kFinished:
          return CancelResult::kFinished;
        case TaskLives::CancelStep::kAsked:
          break;
        case TaskLives::CancelStep::kEndNow:
          end_now = true;
          break;
      }
      // A cancelled hand-out is never queued again.
      if (end_now) std::erase_if(handed_, [&](const HandedOut& h) { return h.task.id == id; });
    }
  }
  if (queued) disk_.sync_data(journal, journal_path_);
  lives_->persist(id);
  if (!end_now) return CancelResult::kCancelling;
  seal_output(id, ending);
  return CancelResult::kCancelled;
}

std::optional<bool> FileTaskStore::heartbeat(const std::string& id) {
  bool first = false;
  std::optional<bool> cancel = lives_->heartbeat(id, first);
  if (first) lives_->persist(id);
  return cancel;
}

std::vector<std::string> FileTaskStore::end_lost(std::chrono::milliseconds timeout, const std::string& ending) {
  std::vector<std::string> lost = lives_->take_lost(timeout);
  // Every lost task's output is ended, even when a state file cannot be
  // written (the first such error is thrown afterwards).
  std::exception_ptr failure;
  for (const std::string& id : lost) {
    try {
      lives_->persist(id);
    } catch (const std::exception&) {
      if (!failure) failure = std::current_exception();
    }
    seal_output(id, ending);
  }
  if (failure) std::rethrow_exception(failure);
  return lost;
}

}  // namespace brenlo::server
