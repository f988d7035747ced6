/*
 * Keeps each task's output lines for readers that poll with a cursor. One mutex covers all
 * entries, while each entry has its own condition variable, so a new line wakes only that task's
 * readers. A reader passes the returned `next` back as its cursor until `finished` is set.
 */
#include "server/output_board.h"

#include "common/protocol.h"

namespace brenlo {

void OutputBoard::create(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.try_emplace(id);
}

bool OutputBoard::append(const std::string& id, const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  // Still true, as the result tells only whether the entry exists.
  if (line.empty()) return true;
  Entry& entry = it->second;
  entry.lines.push_back(line);
  if (is_terminal_marker(line)) entry.done = true;
  entry.changed.notify_all();
  return true;
}

OutputBoard::Batch OutputBoard::read(const std::string& id, size_t cursor, std::chrono::milliseconds wait,
                                     size_t max_bytes) {
  Batch batch;
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return batch;
  batch.known = true;
  Entry& entry = it->second;
  if (cursor >= entry.lines.size() && !entry.done && !stopping_ && wait.count() > 0) {
    entry.changed.wait_for(lock, wait, [&] { return cursor < entry.lines.size() || entry.done || stopping_; });
  }
  // `done` is noted before the lines are taken: a finished entry's terminal
  // marker is then among them.
  const bool done = entry.done;
  size_t next = cursor;
  // The size is checked before a line is added, so the last one may overshoot: with a limit of 10,
  // two six-character lines give 14 bytes.
  while (next < entry.lines.size() && batch.text.size() < max_bytes) {
    batch.text += entry.lines[next];
    batch.text += '\n';
    ++next;
  }
  batch.next = next;
  // Stays false when the size limit cut the batch short, so the reader comes back for the rest.
  batch.finished = done && next >= entry.lines.size();
  return batch;
}

void OutputBoard::stop_waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  for (auto& [id, entry] : entries_) entry.changed.notify_all();
}

}  // namespace brenlo
