/*
 * Holds the life of each task in memory and moves it between states: queued to running, back to
 * queued when requeued, and on to a final state that is not left again. The state changes touch
 * memory alone; persist() writes one task's current life to its state file, and mark_unwritten()
 * with write_behind() does so later for several at once. One mutex guards the table, and each
 * entry has a further one that orders the writes of its file. The state files are read back at
 * construction, so tasks outlive a restart of the server.
 */
#include "server/tasks/task_life_table.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "common/temp_file.h"
#include "common/text.h"
#include "server/tasks/durable_file.h"
#include "server/tasks/task_id.h"

namespace brenlo::server {

namespace fs = std::filesystem;

namespace {

std::string now_text() { return utc_time_text(std::chrono::system_clock::now()); }

// The state file's temporary name: in the task storage directory, named
// as every temporary file (removed when the store opens).
fs::path temp_path_of(const fs::path& dir, const std::string& id) { return dir / temp_name("state-" + id); }

}  // namespace

TaskLives::TaskLives(fs::path task_dir, Disk& disk) : dir_(std::move(task_dir)), disk_(&disk) {
  MutexLock lock(mutex_);
  load();
}

void TaskLives::load() {
  std::error_code ec;
  const auto now = Clock::now();
  // Errors go to `ec` and end the loop, so a directory that cannot be opened leaves the table
  // empty.
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string id = it->path().filename().string();
    if (!is_task_id(id)) continue;
    bool found = false;
    std::string text;
    try {
      text = read_whole_file(it->path() / kStateFile, found);
    } catch (const std::exception&) {
      continue;
    }
    if (!found) continue;
    // Text that is not JSON gives a discarded value, which is no object: its format reads as 0 and
    // it has no life, so the task is skipped.
    const Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (const int64_t format = state_format(value); format > kStateFormat) {
      // Written by a newer server: read it wrongly, or write it back in the
      // older form, and its task's life is lost.
      throw std::runtime_error((it->path() / kStateFile).string() + " is of format " + std::to_string(format) +
                               ", newer than this server reads (" + std::to_string(kStateFormat) +
                               "): start the newer server on this directory");
    }
    std::optional<TaskLife> life = life_from_json(value);
    if (!life) continue;
    Entry entry;
    entry.life = std::move(*life);
    // A runner that was sending heartbeats has the whole time-out again
    // from this start on.
    entry.last_beat = now;
    entries_.emplace(id, std::move(entry));
  }
  std::vector<std::pair<std::string, Entry*>> by_time;
  // The order numbers are not stored, so they are made again from the submission times. Those
  // texts have fixed widths and sort as text in order of time; the identifier settles ties.
  for (auto& [id, entry] : entries_) by_time.emplace_back(entry.life.submitted_at.value_or("") + " " + id, &entry);
  std::sort(by_time.begin(), by_time.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [key, entry] : by_time) entry->order = next_order_++;
}

void TaskLives::add(const std::string& id, const std::string& owner) {
  Entry entry;
  entry.life.owner = owner;
  MutexLock lock(mutex_);
  // Time and order number are taken under the same lock, so no other add comes between them.
  entry.life.submitted_at = now_text();
  entry.order = next_order_++;
  entries_[id] = std::move(entry);
}

void TaskLives::forget(const std::string& id) {
  MutexLock lock(mutex_);
  entries_.erase(id);
  std::erase(unwritten_, id);
}

std::string TaskLives::started(const std::string& id) {
  std::string handout = make_task_id();  // drawn before the lock is taken
  MutexLock lock(mutex_);
  auto it = entries_.find(id);
  // An empty result tells the caller that the task is unknown or no longer queued, for example
  // cancelled meanwhile, and was not started.
  if (it == entries_.end() || it->second.life.state != TaskState::kQueued) return {};
  it->second.life.state = TaskState::kRunning;
  it->second.life.started_at = now_text();
  it->second.last_beat = Clock::now();
  // Each start draws a new handout, by which handout_current() tells this runner from an earlier
  // one of the same task.
  it->second.handout = handout;
  return handout;
}

void TaskLives::requeued(const std::string& id) {
  MutexLock lock(mutex_);
  auto it = entries_.find(id);
  // Only a running task goes back; one that was finished or cancelled meanwhile keeps its final
  // state.
  if (it == entries_.end() || it->second.life.state != TaskState::kRunning) return;
  TaskLife& life = it->second.life;
  life.state = TaskState::kQueued;
  life.started_at.reset();
  life.runner.reset();
  life.exit_status.reset();
  // The next runner may send no heartbeats; left set, this would let take_lost() time it out.
  life.heartbeats = false;
  it->second.handout.clear();
}

void TaskLives::set_runner(const std::string& id, const std::string& runner) {
  MutexLock lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end() && it->second.life.state == TaskState::kRunning) it->second.life.runner = runner;
}

void TaskLives::set_exit_status(const std::string& id, int status) {
  MutexLock lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end() && it->second.life.state == TaskState::kRunning) it->second.life.exit_status = status;
}

std::optional<TaskLife> TaskLives::get(const std::string& id) const {
  MutexLock lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.life;
}

std::vector<std::pair<std::string, TaskLife>> TaskLives::owned_by(const std::string& owner) const {
  std::vector<std::pair<uint64_t, std::pair<std::string, TaskLife>>> found;
  {
    MutexLock lock(mutex_);
    for (const auto& [id, entry] : entries_) {
      // An empty owner matches nothing, so tasks stored without one are not listed for anybody.
      if (!owner.empty() && entry.life.owner == owner) found.push_back({entry.order, {id, entry.life}});
    }
  }
  // Newest first, sorted on copies after the lock is released.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::pair<std::string, TaskLife>> tasks;
  tasks.reserve(found.size());
  for (auto& item : found) tasks.push_back(std::move(item.second));
  return tasks;
}

std::vector<std::string> TaskLives::in_state(TaskState state) const {
  std::vector<std::string> ids;
  MutexLock lock(mutex_);
  for (const auto& [id, entry] : entries_) {
    if (entry.life.state == state) ids.push_back(id);
  }
  return ids;
}

// The caller holds the lock and has checked that the state is not final yet, so the finish time is
// set once.
void TaskLives::finish(Entry& entry, TaskState state) {
  entry.life.state = state;
  entry.life.finished_at = now_text();
}

TaskLives::CancelStep TaskLives::cancel_running(const std::string& id) {
  MutexLock lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return CancelStep::kUnknown;
  TaskLife& life = it->second.life;
  if (is_final(life.state)) return CancelStep::kFinished;
  // A runner that sends heartbeats learns of the cancel from the next reply, so the task stays
  // running until its end is reported. One that has sent none cannot be told, and its task ends
  // here at once.
  if (life.state == TaskState::kRunning && life.heartbeats) {
    life.cancel_requested = true;
    return CancelStep::kAsked;
  }
  life.cancel_requested = true;
  finish(it->second, TaskState::kCancelled);
  return CancelStep::kEndNow;
}

void TaskLives::cancelled(const std::string& id) {
  MutexLock lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || is_final(it->second.life.state)) return;
  it->second.life.cancel_requested = true;
  finish(it->second, TaskState::kCancelled);
}

std::optional<bool> TaskLives::heartbeat(const std::string& id, bool& first, Clock::time_point now) {
  first = false;
  MutexLock lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  // A task cancelled before its runner's first heartbeat was ended here, as
  // for a runner that sends none; a runner that does send them learns of the
  // cancel from this reply and stops its container.
  if (it->second.life.state == TaskState::kCancelled) return true;
  if (it->second.life.state != TaskState::kRunning) return std::nullopt;
  // True for one heartbeat per run, as requeued() clears the flag.
  first = !it->second.life.heartbeats;
  it->second.life.heartbeats = true;
  it->second.last_beat = now;
  return it->second.life.cancel_requested;
}

bool TaskLives::handout_current(const std::string& id, const std::string& handout) const {
  if (handout.empty()) return true;
  MutexLock lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return true;
  // Queued again means that whoever holds a handout has lost the task.
  if (it->second.life.state == TaskState::kQueued) return false;
  // Handouts are not in the state file, so after a restart the entry has none and any is taken.
  // Otherwise only the latest counts: after a start with A, a requeue and a start with B, A is
  // refused.
  return it->second.handout.empty() || it->second.handout == handout;
}

bool TaskLives::accepts_output(const std::string& id) const {
  MutexLock lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return true;
  const TaskState state = it->second.life.state;
  // Output is still taken after done or failed, and for tasks not in the table.
  return state != TaskState::kLost && state != TaskState::kCancelled;
}

void TaskLives::finished(const std::string& id, bool done) {
  MutexLock lock(mutex_);
  auto it = entries_.find(id);
  // The first final state stands: a late report does not turn a lost or cancelled task into a done
  // one.
  if (it == entries_.end() || is_final(it->second.life.state)) return;
  // A task that got done although a cancel was asked counts as done; the request only decides
  // between cancelled and failed.
  const TaskState state =
      done ? TaskState::kDone : (it->second.life.cancel_requested ? TaskState::kCancelled : TaskState::kFailed);
  finish(it->second, state);
}

std::vector<std::string> TaskLives::take_lost(std::chrono::milliseconds timeout, Clock::time_point now) {
  std::vector<std::string> lost;
  MutexLock lock(mutex_);
  for (auto& [id, entry] : entries_) {
    // A runner that never sent a heartbeat is not timed out. With a time-out of 60 s and the last
    // beat at second 100, the task is lost from second 160 on.
    if (entry.life.state == TaskState::kRunning && entry.life.heartbeats && now - entry.last_beat >= timeout) {
      finish(entry, TaskState::kLost);
      lost.push_back(id);
    }
  }
  return lost;
}

void TaskLives::mark_unwritten(const std::string& id) {
  MutexLock lock(mutex_);
  unwritten_.push_back(id);
}

void TaskLives::write_behind() {
  std::vector<std::string> ids;
  {
    MutexLock lock(mutex_);
    // Taken out in one step, so marks made during the writing collect for the next call.
    ids.swap(unwritten_);
  }
  std::sort(ids.begin(), ids.end());
  // A task marked several times is written once, with its life as it is then.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (size_t i = 0; i < ids.size(); ++i) {
    try {
      persist(ids[i], /*durable=*/false);
    } catch (...) {
      MutexLock lock(mutex_);
      // The one that failed and those after it are kept for the next call: when b of a, b, c
      // fails, b and c go back.
      unwritten_.insert(unwritten_.end(), ids.begin() + static_cast<std::ptrdiff_t>(i), ids.end());
      throw;
    }
  }
}

void TaskLives::persist(const std::string& id, bool durable) {
  if (dir_.empty()) return;  // kept in memory alone
  std::shared_ptr<Mutex> writing;
  {
    MutexLock lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    // The shared pointer keeps this mutex alive should forget() erase the entry while this call
    // waits for it.
    writing = it->second.writing;
  }
  // One write of this task at a time, each with the state as it is once
  // its turn has come: the last one written is the newest.
  MutexLock write_lock(*writing);
  std::string text;
  {
    MutexLock lock(mutex_);
    // A submission that failed half-way may have forgotten the task since.
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    text = to_config_text(life_to_json(it->second.life));
  }
  const fs::path task_dir = dir_ / id;
  // The table's mutex is free during the disk work, so only writers of the same task wait for it.
  disk_->write_file_synced(temp_path_of(dir_, id), task_dir / kStateFile, text);
  if (durable) disk_->sync_directory(task_dir);
}

}  // namespace brenlo::server
