/*
 * Keeps tasks from arrival to their end in maps, a queue and per-task output strings, all under
 * one mutex, while lives_ holds each task's state. A task goes straight to a waiting taker if one
 * may take it, else to the queue; either way it is noted in handed_ until mark_fetched, give_back,
 * cancel or a late requeue removes it. Output is appended through store_output, which also
 * finishes an entry and picks the readers to wake. Methods that wake others declare their Wakes
 * before the lock, so it is destroyed, and the waiters run, only after the mutex is let go.
 */
#include "server/tasks/memory_task_store.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "common/protocol.h"
#include "common/text.h"

namespace brenlo::server {

namespace {

constexpr std::string_view kIncompleteOutputLine = "[SERVER ERROR] Output incomplete: the server ran out of space";

bool holds_terminal_marker(std::string_view text) {
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    if (is_terminal_marker(text.substr(start, end == std::string_view::npos ? end : end - start))) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// The lines a posted text stores: its "\n"-separated pieces.
uint64_t lines_of(std::string_view text) {
  // A trailing "\n" counts one more, empty line: "a\n" gives 2, which matches what is stored,
  // since store_output adds another "\n" after the text.
  return text.empty() ? 0 : static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// `text` without its first `n` lines (fewer than it holds).
std::string_view without_lines(std::string_view text, uint64_t n) {
  size_t at = 0;
  // With "a\nb\nc" and n = 1 the "\n" is found at 1, so the rest starts at 2: "b\nc". If n reached
  // the number of lines, find would return npos and the + 1 would wrap to 0, giving back the whole
  // text; callers must rule that out first.
  for (uint64_t i = 0; i < n; ++i) at = text.find('\n', at) + 1;
  return text.substr(at);
}

// The lines of `text` before its first terminal marker, then the closing
// lines of an output that the server could not keep whole.
std::string incomplete_ending(std::string_view text) {
  std::string ending;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (is_terminal_marker(line)) break;
    ending.append(line).append("\n");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // No "\n" after the last line: store_output adds it. Whatever followed the runner's marker is
  // dropped.
  return ending.append(kIncompleteOutputLine).append("\n").append(kTaskFailed);
}

}  // namespace

void MemoryTaskStore::add_task(const TaskRecord& task, const std::string& owner) {
  if (!is_task_id(task.id)) throw std::logic_error("not a task identifier: " + task.id);
  Wakes wakes;
  MutexLock lock(mutex_);
  records_[task.id] = task;
  outputs_[task.id] = Output();
  // The life must exist before the task is offered, because give() calls lives_.started for it.
  lives_.add(task.id, owner);
  if (auto taker = open_waiter(task, wakes)) {
    give(*taker, task, wakes);
  } else {
    queue_.push_back(task);
  }
}

std::optional<size_t> MemoryTaskStore::first_for(const TaskFilter& may_take, const std::string& key) {
  return queue_.first_for(may_take, key);
}

TaskRecord MemoryTaskStore::hand_out(size_t at) {
  TaskRecord task = queue_.take(at);
  // The handout is set before the copy into handed_, so the taker and the list carry the same one.
  // The record in records_ does not get it.
  task.handout = lives_.started(task.id);
  handed_.push_back({task, std::chrono::steady_clock::now()});
  return task;
}

std::optional<TakerLine::Place> MemoryTaskStore::open_waiter(const TaskRecord& task, Wakes& wakes) {
  return waiters_.open_for(task, wakes);
}

void MemoryTaskStore::give(const TakerLine::Place& taker, TaskRecord task, Wakes& wakes) {
  std::shared_ptr<TaskWaiter> waiter = waiters_.leave(taker);
  task.handout = lives_.started(task.id);
  // Appended with the current time under the lock, as in hand_out, which keeps handed_ ordered by
  // age; requeue_unfetched relies on that. The copy has to come before the task is moved into the
  // waiter.
  handed_.push_back({task, std::chrono::steady_clock::now()});
  waiter->task = std::move(task);
  wakes.add(std::move(waiter), WakeReason::kArrived);
}

std::optional<TaskRecord> MemoryTaskStore::take_task(const TaskFilter& may_take) {
  MutexLock lock(mutex_);
  const std::optional<size_t> at = first_for(may_take);
  if (!at) return std::nullopt;
  return hand_out(*at);
}

void MemoryTaskStore::wait_for_task(std::shared_ptr<TaskWaiter> waiter, std::function<bool()> still_there) {
  Wakes wakes;
  MutexLock lock(mutex_);
  if (const std::optional<size_t> at = first_for(waiter->may_take, waiter->filter_key)) {
    // Claimed before the task leaves the queue: if the claim fails, the task simply stays queued
    // for another taker.
    if (!waiter->claim()) return;  // cancelled before it came
    waiter->task = hand_out(*at);
    wakes.add(std::move(waiter), WakeReason::kArrived);
  } else if (stopped_) {
    if (waiter->claim()) wakes.add(std::move(waiter), WakeReason::kStopped);
  } else {
    waiters_.add(std::move(waiter), std::move(still_there));
  }
}

void MemoryTaskStore::forget_environment(const std::string& id) {
  auto it = records_.find(id);
  if (it != records_.end()) it->second.environment.clear();
}

bool MemoryTaskStore::handout_current(const std::string& id, const std::string& handout) {
  return lives_.handout_current(id, handout);
}

void MemoryTaskStore::mark_fetched(const std::string& id) {
  MutexLock lock(mutex_);
  // Once out of handed_, the task can no longer be requeued by requeue_unfetched.
  std::erase_if(handed_, [&](const HandedOut& h) { return h.task.id == id; });
}

std::vector<std::string> MemoryTaskStore::requeue_unfetched(std::chrono::milliseconds deadline) {
  std::vector<std::string> ids;
  Wakes wakes;
  MutexLock lock(mutex_);
  const auto expired = std::chrono::steady_clock::now() - deadline;
  std::vector<TaskRecord> late;
  // The front is the oldest, so the first one still in time ends the search. Handed out at 10 s
  // with a deadline of 5 s, a task is late from 15 s on. All late ones are collected before any is
  // given again, since give() appends to this same list.
  while (!handed_.empty() && handed_.front().at <= expired) {
    late.push_back(std::move(handed_.front().task));
    handed_.pop_front();
  }
  // The oldest to the waiters first (each to one that may take it); the
  // rest to the head of the queue in their order.
  std::vector<TaskRecord> queued_again;
  for (TaskRecord& task : late) {
    lives_.requeued(task.id);
    ids.push_back(task.id);
    if (auto taker = open_waiter(task, wakes)) {
      give(*taker, task, wakes);
    } else {
      queued_again.push_back(std::move(task));
    }
  }
  // Pushed from the last to the first, so that the order survives: for A, B the head gets B, then
  // A, and the queue starts A, B.
  for (size_t i = queued_again.size(); i > 0; --i) queue_.push_front(std::move(queued_again[i - 1]));
  return ids;
}

bool MemoryTaskStore::give_back(const std::string& id) {
  const std::optional<TaskLife> life = lives_.get(id);
  if (!life || life->state != TaskState::kRunning || life->cancel_requested) return false;
  // One byte is enough to tell whether there is any output; a task that has written something is
  // not given back. read_output takes mutex_ itself, so it is called before the lock below.
  const OutputBatch output = read_output(id, 0, 1);
  if (!output.known || output.finished || !output.text.empty()) return false;
  Wakes wakes;
  MutexLock lock(mutex_);
  auto record = records_.find(id);
  if (record == records_.end()) return false;
  std::erase_if(handed_, [&](const HandedOut& h) { return h.task.id == id; });
  lives_.requeued(id);
  if (auto taker = open_waiter(record->second, wakes)) {
    give(*taker, record->second, wakes);
  } else {
    queue_.push_front(record->second);
  }
  return true;
}

size_t MemoryTaskStore::queued() const {
  MutexLock lock(mutex_);
  return queue_.size();
}

size_t MemoryTaskStore::waiting() const {
  MutexLock lock(mutex_);
  return waiters_.waiting();
}

MemoryTaskStore::Output* MemoryTaskStore::output_of(const std::string& id) {
  auto it = outputs_.find(id);
  return it == outputs_.end() ? nullptr : &it->second;
}

bool MemoryTaskStore::store_output(Output& output, const std::string& text, bool posted,
                                   std::optional<uint64_t> first_seq, bool seal, bool& finished, Wakes& wakes) {
  finished = false;
  // Tested before the empty text, so that even an empty post learns that the entry is closed.
  if (output.sealed) return false;
  if (text.empty()) return true;
  std::string_view kept = text;
  bool marker = holds_terminal_marker(kept);
  const uint64_t posted_lines = posted ? lines_of(text) : 0;
  if (posted && first_seq && output.next_seq > *first_seq) {
    // With next_seq = 5, a post of 4 lines from first_seq = 3 repeats 2: its last 2 lines are
    // stored and next_seq becomes 7. A post of 2 lines from 3 is a pure repeat and is answered
    // with true, so the sender need not send it again. Without first_seq nothing can be recognised
    // as a repeat.
    const uint64_t repeats = output.next_seq - *first_seq;
    if (repeats >= posted_lines) return true;  // all of it was taken before
    kept = without_lines(kept, repeats);
    // Looked for again, because the marker may have been in the lines just cut off.
    marker = holds_terminal_marker(kept);
  }
  // An entry that lost output ends with the lines that say so, failed
  // whatever the runner's marker.
  std::string ending;
  if (marker && !output.done && output.incomplete) {
    ending = incomplete_ending(kept);
    kept = ending;
  }
  output.text.append(kept).append("\n");
  if (posted) {
    // Counted from the posted lines, not from what was stored: a replaced ending may have a
    // different number of lines, and a resend must still be matched against the runner's own
    // numbering.
    output.next_seq = first_seq ? std::max(output.next_seq, *first_seq + posted_lines) : output.next_seq + posted_lines;
  }
  // True only for the first marker, so the caller ends the task once; later text is still stored
  // unless the entry is sealed.
  finished = marker && !output.done;
  if (finished) output.done = true;
  if (seal) output.sealed = true;
  std::erase_if(output.waiters, [&](auto& w) {
    // A reader whose cursor is still at or past the end stays, unless it is no longer pending. At
    // cursor 10 it stays while the size is 10 and is woken at 11, or at any size once the entry is
    // done.
    if (w.first >= output.text.size() && !output.done) return !w.second->pending();
    if (w.second->claim()) wakes.add(std::move(w.second), WakeReason::kArrived);
    return true;
  });
  return true;
}

bool MemoryTaskStore::append_output(const std::string& id, const std::string& text,
                                    std::optional<uint64_t> first_seq) {
  Wakes wakes;
  MutexLock lock(mutex_);
  if (!lives_.accepts_output(id)) return false;
  Output* output = output_of(id);
  if (!output) return false;
  bool finished = false;
  if (!store_output(*output, text, /*posted=*/true, first_seq, /*seal=*/false, finished, wakes)) return false;
  // An output that lost lines ended as failed, whatever the runner said.
  if (finished) {
    // The outcome comes from the first marker in the post; lost output turns even a done marker
    // into a failure, in line with the ending stored in the text.
    lives_.finished(id, first_terminal_marker(text) == kTaskDone && !output->incomplete);
    forget_environment(id);
  }
  return true;
}

void MemoryTaskStore::note_output_lost(const std::string& id) {
  MutexLock lock(mutex_);
  // Only sets the flag: the notice is written when a terminal marker arrives, by store_output.
  if (Output* output = output_of(id)) output->incomplete = true;
}

OutputBatch MemoryTaskStore::read_output(const std::string& id, uint64_t cursor, size_t max_bytes) {
  OutputBatch batch;
  MutexLock lock(mutex_);
  const Output* output = output_of(id);
  if (!output) return batch;
  batch.known = true;
  const uint64_t end = output->text.size();
  cursor = std::min<uint64_t>(cursor, end);
  // At least one byte is asked for, so a max_bytes of 0 still moves a reader forward. For "ab\n"
  // with cursor 1 and max_bytes 1 the batch is "b" and next is 2; finished stays false until a
  // batch reaches the end of a done entry.
  const auto want = static_cast<size_t>(std::min<uint64_t>(end - cursor, std::max<size_t>(max_bytes, 1)));
  batch.text = output->text.substr(static_cast<size_t>(cursor), want);
  batch.next = cursor + want;
  batch.finished = output->done && batch.next >= end;
  return batch;
}

void MemoryTaskStore::wait_for_output(const std::string& id, uint64_t cursor, std::shared_ptr<Waiter> waiter) {
  WakeReason now = WakeReason::kArrived;
  {
    MutexLock lock(mutex_);
    Output* output = output_of(id);
    // Unlike wait_for_task, which still hands out a queued task after the stop, this reports the
    // stop even when there is output to read.
    if (stopped_) {
      now = WakeReason::kStopped;
    } else if (output && cursor >= output->text.size() && !output->done) {
      std::erase_if(output->waiters, [](const auto& w) { return !w.second->pending(); });
      output->waiters.emplace_back(cursor, std::move(waiter));
      return;
    }
  }
  // Reached with the lock released. An unknown id comes here too, as arrived, and the reader's
  // next read then reports it as not known.
  waiter->fire(now);
}

std::optional<TaskLife> MemoryTaskStore::life(const std::string& id) { return lives_.get(id); }

std::vector<std::pair<std::string, TaskLife>> MemoryTaskStore::lives_of(const std::string& owner) {
  return lives_.owned_by(owner);
}

std::optional<size_t> MemoryTaskStore::ahead_of(const std::string& id) {
  MutexLock lock(mutex_);
  return queue_.position_of(id);
}

std::optional<TaskRecord> MemoryTaskStore::record(const std::string& id) {
  MutexLock lock(mutex_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

void MemoryTaskStore::set_runner(const std::string& id, const std::string& runner) { lives_.set_runner(id, runner); }
void MemoryTaskStore::set_exit_status(const std::string& id, int status) { lives_.set_exit_status(id, status); }

TaskStore::CancelResult MemoryTaskStore::cancel(const std::string& id, const std::string& ending) {
  Wakes wakes;
  MutexLock lock(mutex_);
  if (!lives_.get(id)) return CancelResult::kUnknown;
  // Still queued means nobody runs it, so it can end here. Otherwise lives_ decides: when the
  // running task was only asked to stop, the method returns without an ending, and its output
  // stays open.
  if (queue_.remove(id)) {
    lives_.cancelled(id);
  } else {
    switch (lives_.cancel_running(id)) {
      case TaskLives::CancelStep::kUnknown:
        return CancelResult::kUnknown;
      case TaskLives::CancelStep::kFinished:
        return CancelResult::kFinished;
      case TaskLives::CancelStep::kAsked:
        return CancelResult::kCancelling;
      case TaskLives::CancelStep::kEndNow:
        break;
    }
    // A cancelled hand-out is never queued again.
    std::erase_if(handed_, [&](const HandedOut& h) { return h.task.id == id; });
  }
  bool finished = false;
  // Not a runner's post, so next_seq stays as it is; sealing makes store_output refuse whatever
  // the runner still sends.
  if (Output* output = output_of(id)) store_output(*output, ending, false, std::nullopt, /*seal=*/true, finished, wakes);
  forget_environment(id);
  return CancelResult::kCancelled;
}

std::optional<bool> MemoryTaskStore::heartbeat(const std::string& id) {
  bool first = false;
  return lives_.heartbeat(id, first);
}

std::vector<std::string> MemoryTaskStore::end_lost(std::chrono::milliseconds timeout, const std::string& ending) {
  Wakes wakes;
  MutexLock lock(mutex_);
  std::vector<std::string> lost = lives_.take_lost(timeout);
  for (const std::string& id : lost) {
    bool finished = false;
    // Sealed as in cancel: a runner that comes back after being counted as lost cannot add to the
    // output.
    if (Output* output = output_of(id)) store_output(*output, ending, false, std::nullopt, /*seal=*/true, finished, wakes);
    forget_environment(id);
  }
  return lost;
}

void MemoryTaskStore::stop_waiting() {
  Wakes wakes;
  MutexLock lock(mutex_);
  // Set under the same lock as the waiters are cleared, so one that comes later sees the flag and
  // is not left in a list that nobody will wake.
  stopped_ = true;
  waiters_.close(wakes, WakeReason::kStopped);
  for (auto& [id, output] : outputs_) {
    for (auto& [cursor, waiter] : output.waiters) {
      // A failed claim means the waiter was already settled elsewhere; it is dropped without a
      // second wake.
      if (waiter->claim()) wakes.add(std::move(waiter), WakeReason::kStopped);
    }
    output.waiters.clear();
  }
}

}  // namespace brenlo::server
