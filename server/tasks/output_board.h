// The output entries of all tasks, kept in files: each task's lines are
// appended to "<task_id>/lines" in the task storage directory, and a
// finished entry also has "<task_id>/done". Readers read the file from their
// own offset; waiters registered for an entry (waiter.h) are woken as lines
// arrive. No output is held in memory:
// only a bounded number of open entries (a file handle, its length and its
// finished flag each). Written lines reach the disk in batches, by a
// background thread; a terminal marker is synced at once.
// Safe for concurrent use from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/mutex.h"
#include "server/tasks/durable_file.h"
#include "server/tasks/task_store.h"
#include "server/tasks/waiter.h"

namespace brenlo::server {

// What a post of the task's runner says of its lines besides their text.
struct RunnerPost {
  std::optional<uint64_t> first_seq;  // the "Brenlo-Line-Seq" header, when sent
};

class OutputBoard {
 public:
  struct Options {
    size_t max_open_entries = 256;  // idle entries beyond this are closed
    std::chrono::milliseconds sync_interval{250};
  };

  explicit OutputBoard(std::filesystem::path task_dir) : OutputBoard(std::move(task_dir), Options()) {}
  // Every write and sync of the lines goes through `disk`.
  OutputBoard(std::filesystem::path task_dir, Options options, Disk& disk = real_disk());
  // Syncs what was written and stops the background thread.
  ~OutputBoard();
  OutputBoard(const OutputBoard&) = delete;
  OutputBoard& operator=(const OutputBoard&) = delete;

  // Creates the task's empty, open entry: its directory and "lines" file.
  // The caller syncs the directory that holds the task's; the board syncs
  // the task's own with its first lines. Throws std::runtime_error.
  void create(const std::string& id) EXCLUDES(mutex_);

  // See TaskStore::append_output. An entry from an earlier run of the server
  // is found on disk; a half-written last line in its file is cut off first.
  // `finished` (when given) tells whether this text finished the entry.
  // With `seal` the entry takes nothing more after this text: later appends
  // return false (for as long as the server runs; the task store keeps
  // the rule across restarts).
  // A post of the task's runner passes `posted` (the server's own lines, the
  // closing lines of a task it ends, pass none): its lines are counted in
  // the entry's `next_seq`, the number of runner lines taken. With
  // `posted->first_seq` (the runner's count of its lines before the first
  // one of `text`), the lines of `text` that were taken before are skipped
  // as repeats and the rest stored (a gap, lines the runner dropped, is
  // accepted); then next_seq = max(next_seq, first_seq + lines of `text`).
  // Without it the lines are stored as they are and counted. An entry
  // opened from disk (after a restart, or closed as idle before) counts
  // the lines of its file as the runner's: the server adds lines of its
  // own only where it ends the output, after which it takes no more.
  bool append(const std::string& id, const std::string& text, bool* finished = nullptr, bool seal = false,
              const RunnerPost* posted = nullptr) EXCLUDES(mutex_);

  // See TaskStore::read_output (a wait is a BlockingWait on add_waiter()).
  OutputBatch read(const std::string& id, uint64_t cursor, std::chrono::milliseconds wait, size_t max_bytes)
      EXCLUDES(mutex_);
  // See TaskStore::wait_for_output.
  void add_waiter(const std::string& id, uint64_t cursor, std::shared_ptr<Waiter> waiter) EXCLUDES(mutex_);

  void stop_waiting() EXCLUDES(mutex_);

  // The entry lost output: a line or the output archive of its task could
  // not be stored (a full disk). Its end is then written as
  // "[SERVER ERROR] Output incomplete: the server ran out of space" and
  // "[TASK_FAILED]" in place of the terminal marker posted (remembered in
  // "<task_id>/incomplete" across restarts). append() notes it itself when
  // the disk is full: a text without a terminal marker is then not stored
  // (the error is thrown), while an end is never lost: written as those
  // closing lines alone, or held in memory, where readers get it, until the
  // sync thread can write it.
  void note_incomplete(const std::string& id) EXCLUDES(mutex_);
  bool incomplete(const std::string& id) EXCLUDES(mutex_);

  // Syncs every line written so far (and writes held ends).
  void sync() EXCLUDES(mutex_);

  // How many entries are open now.
  size_t open_entries() const EXCLUDES(mutex_);

 private:
  // An open entry. Its lock is taken after the board's (mutex_), never
  // before it.
  struct Entry {
    Mutex mutex;
    // Readers waiting for bytes beyond their cursor.
    std::vector<std::pair<uint64_t, std::shared_ptr<Waiter>>> waiters GUARDED_BY(mutex);
    // Set when the entry is opened, then only read.
    std::filesystem::path dir;
    FileDescriptor file;
    uint64_t size GUARDED_BY(mutex) = 0;    // bytes of complete lines
    uint64_t synced GUARDED_BY(mutex) = 0;  // bytes known to be on disk
    bool done GUARDED_BY(mutex) = false;
    bool sealed GUARDED_BY(mutex) = false;
    bool incomplete GUARDED_BY(mutex) = false;  // lost output
    std::string held_end GUARDED_BY(mutex);     // closing lines not written yet, "\n"-ended
    // Runner lines taken (next_seq); counted from the file when first needed.
    std::optional<uint64_t> next_seq GUARDED_BY(mutex);
  };
  using EntryPtr = std::shared_ptr<Entry>;

  // The open entry, opened from disk when needed; nullptr when there is none.
  EntryPtr find(const std::string& id) EXCLUDES(mutex_);
  EntryPtr open_entry(const std::string& id, bool fresh);
  void add_waiter(Entry& entry, uint64_t cursor, std::shared_ptr<Waiter> waiter) EXCLUDES(entry.mutex);
  void close_idle_entries() REQUIRES(mutex_);
  // With the entry's mutex held: writes `text` and "\n" at the end (cut
  // back on failure); notes lost output; writes a held end (false while
  // the disk is still full).
  void write_text(Entry& entry, std::string_view text) REQUIRES(entry.mutex);
  void mark_incomplete(Entry& entry) REQUIRES(entry.mutex);
  bool write_held_end(Entry& entry) REQUIRES(entry.mutex);
  void sync_loop() EXCLUDES(sync_mutex_);

  const std::filesystem::path dir_;
  const Options options_;
  Disk& disk_;
  mutable Mutex mutex_;
  std::unordered_map<std::string, EntryPtr> entries_ GUARDED_BY(mutex_);
  // Entries whose files were checked for a crash's leftovers in this run.
  std::unordered_set<std::string> recovered_ GUARDED_BY(mutex_);
  // Entries created in this run whose directory has not been synced yet:
  // synced with their first lines, so that the "lines" file is found.
  std::unordered_set<std::string> unnamed_ GUARDED_BY(mutex_);
  std::atomic<bool> stopping_{false};

  Mutex sync_mutex_;
  CondVar sync_wake_;
  bool sync_stop_ GUARDED_BY(sync_mutex_) = false;
  std::thread syncer_;
};

}  // namespace brenlo::server
