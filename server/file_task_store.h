// The task store kept in files in the task storage directory:
//   "<task_id>/task.json"  the task record, written whole and renamed into place;
//   "<task_id>/lines"      the output lines, and "<task_id>/done" once finished
//                          (see OutputBoard);
//   "queue.log"            the queue as a journal of "push <task_id>" and
//                          "take <task_id>" lines, synced before a submission
//                          or a hand-out is answered, rewritten to the queued
//                          tasks alone each time the store is opened (made
//                          with the first task).
// The project archive "<task_id>.zip" beside them is stored by the caller and
// synced by add_task. One server at a time may use a directory: the store
// holds a lock on it while open. Safe for concurrent use from any thread.
#pragma once

#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "server/durable_file.h"
#include "server/output_board.h"
#include "server/task_store.h"

namespace brenlo {

class FileTaskStore : public TaskStore {
 public:
  // Opens the store in `task_dir` (which must exist), reading the queue back
  // and cutting what a crash left half-written. Throws std::runtime_error
  // when the directory cannot be used or another server holds it.
  explicit FileTaskStore(std::filesystem::path task_dir, OutputBoard::Options options = {});

  void add_task(const TaskRecord& task) override;
  std::optional<TaskRecord> take_task() override;
  size_t queued() const override;
  bool append_output(const std::string& id, const std::string& text) override;
  OutputBatch read_output(const std::string& id, uint64_t cursor, std::chrono::milliseconds wait,
                          size_t max_bytes) override;
  void stop_waiting() override;

  OutputBoard& board() { return board_; }
  // Queued tasks dropped on opening because their record was missing or
  // unreadable, for the caller to report.
  const std::vector<std::string>& dropped() const { return dropped_; }

 private:
  void load_queue();
  void open_journal();
  void append_journal(const std::string& entry);  // with mutex_ held

  const std::filesystem::path dir_;
  const std::filesystem::path journal_path_;
  FileDescriptor dir_lock_;
  std::vector<std::string> dropped_;
  OutputBoard board_;

  mutable std::mutex mutex_;
  std::deque<TaskRecord> queue_;  // in the journal's order
  FileDescriptor journal_;
  uint64_t journal_size_ = 0;
};

// Removes what interrupted uploads left in the task storage directory (their
// spool files) and the store's own half-made temporary files.
void remove_leftover_files(const std::filesystem::path& task_dir);

}  // namespace brenlo
