/*
 * Keeps a queue of tasks in memory and mirrors it in an append-only journal, so that a restart can
 * rebuild it. Opening locks the directory, sweeps temporary files, replays the journal and
 * rewrites it with the tasks still queued. Adding a task makes its files durable first and
 * journals the push last; taking one journals the take before the task leaves the queue. One mutex
 * covers the queue, the journal and its size, while syncing happens outside it. Output lines
 * bypass all this and go to the board.
 */
#include "server/file_task_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <unordered_set>

#include "common/text.h"

namespace brenlo {

namespace fs = std::filesystem;

namespace {

// Both prefixes must stay the same length (5): replay_journal cuts the identifier out of either
// kind of entry with kPush.size().
constexpr std::string_view kPush = "push ";
constexpr std::string_view kTake = "take ";
constexpr const char* kJournal = "queue.log";
constexpr const char* kJournalTemp = ".queue.log.tmp";
constexpr const char* kRecord = "task.json";
constexpr std::string_view kRecordTempPrefix = ".record-";
constexpr std::string_view kSpoolPrefix = ".upload-";  // the upload spool files' names

// Reads errno, so call it straight after the failing call, before anything else can change it.
[[noreturn]] void fail(const std::string& what, const fs::path& name) {
  throw std::runtime_error("cannot " + what + " " + name.string() + ": " + std::strerror(errno));
}

// The lock lasts as long as the returned descriptor stays open, and the kernel drops it when the
// process ends, even by a crash. LOCK_NB makes a second server fail at once instead of waiting.
FileDescriptor lock_directory(const fs::path& dir) {
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) fail("open", dir);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      throw std::runtime_error("the task storage directory " + dir.string() + " is in use by another server");
    }
    fail("lock", dir);
  }
  return fd;
}

// The queued task identifiers that the journal's complete, well-formed
// entries leave, in order. Reading stops at the first entry that is not.
std::vector<std::string> replay_journal(const std::string& text) {
  std::vector<std::string> pushed;
  std::unordered_set<std::string> seen;
  std::unordered_set<std::string> taken;
  size_t at = 0;
  for (;;) {
    const size_t end = text.find('\n', at);
    // An entry without its newline was cut short and is not counted: "push A", "push B", "take A"
    // and an unfinished "push C" leave only B.
    if (end == std::string::npos) break;
    const std::string_view entry = std::string_view(text).substr(at, end - at);
    at = end + 1;
    const bool push = entry.starts_with(kPush);
    if (!push && !entry.starts_with(kTake)) break;
    const std::string id(entry.substr(kPush.size()));
    if (!is_task_id(id)) break;
    if (push && seen.insert(id).second) pushed.push_back(id);
    // A take cancels its identifier wherever it stands, so an identifier cannot be queued a second
    // time within one journal.
    if (!push) taken.insert(id);
  }
  std::vector<std::string> queued;
  for (auto& id : pushed) {
    if (!taken.count(id)) queued.push_back(std::move(id));
  }
  return queued;
}

std::optional<TaskRecord> read_record(const fs::path& path, const std::string& id) {
  bool found = false;
  std::string text = read_whole_file(path, found);
  if (!found) return std::nullopt;
  std::optional<TaskRecord> task = task_from_json(Json::parse(text, nullptr, /*allow_exceptions=*/false));
  // A record that names another task than its directory counts as missing, and load_queue then
  // drops the task.
  if (!task || task->id != id) return std::nullopt;
  return task;
}

}  // namespace

void remove_leftover_files(const fs::path& task_dir) {
  DIR* dir = ::opendir(task_dir.c_str());
  if (!dir) fail("read", task_dir);
  std::vector<std::string> names;
  while (dirent* item = ::readdir(dir)) {
    std::string_view name = item->d_name;
    if (name.starts_with(kSpoolPrefix) || name.starts_with(kRecordTempPrefix) || name == kJournalTemp) {
      names.emplace_back(name);
    }
  }
  ::closedir(dir);
  // Removal waits until the listing is finished, so the directory does not change while it is
  // being read.
  for (const auto& name : names) {
    const fs::path path = task_dir / name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail("remove", path);
  }
  if (!names.empty()) sync_directory(task_dir);
}

FileTaskStore::FileTaskStore(fs::path task_dir, OutputBoard::Options options)
    : dir_(std::move(task_dir)), journal_path_(dir_ / kJournal), board_(dir_, options) {
  // The lock comes first: without it the sweep could delete the uploads of a server still running
  // here, and the rewrite could replace its journal.
  dir_lock_ = lock_directory(dir_);
  remove_leftover_files(dir_);
  load_queue();
}

void FileTaskStore::load_queue() {
  bool found = false;
  const std::string text = read_whole_file(journal_path_, found);
  std::string kept;
  for (const std::string& id : replay_journal(text)) {
    std::optional<TaskRecord> task = read_record(dir_ / id / kRecord, id);
    if (!task) {
      dropped_.push_back(id);
      continue;
    }
    kept += std::string(kPush) + id + "\n";
    queue_.push_back(std::move(*task));
  }
  // The journal starts afresh with the queue alone; whatever a crash left
  // half-written is gone with the rest. (A store that never had a task
  // makes no journal until its first one.)
  if (!found) return;
  write_file_synced(dir_ / kJournalTemp, journal_path_, kept);
  sync_directory(dir_);
  // Opened only after the rewrite, so that the descriptor refers to the new file and not to the
  // one it replaced.
  open_journal();
  journal_size_ = kept.size();
}

void FileTaskStore::open_journal() {
  journal_ = FileDescriptor(::open(journal_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!journal_) fail("open", journal_path_);
}

void FileTaskStore::append_journal(const std::string& entry) {
  if (!journal_) {
    open_journal();
    // Makes the new journal's name durable too; syncing its data alone need not do that.
    sync_directory(dir_);
  }
  iovec parts[2] = {{const_cast<char*>(entry.data()), entry.size()}, {const_cast<char*>("\n"), 1}};
  try {
    write_all_at(journal_.get(), parts, 2, journal_size_, journal_path_);
  } catch (...) {
    // journal_size_ has not moved yet and still marks the end of the last whole entry. A partial
    // entry left there would stop a later replay.
    if (::ftruncate(journal_.get(), static_cast<off_t>(journal_size_)) != 0) {
      // The next entry is written at the same place and covers it.
    }
    throw;
  }
  journal_size_ += entry.size() + 1;
}

void FileTaskStore::add_task(const TaskRecord& task) {
  if (!is_task_id(task.id)) throw std::logic_error("not a task identifier: " + task.id);
  const fs::path task_dir = dir_ / task.id;
  board_.create(task.id);
  // The temporary file sits in the top directory because remove_leftover_files looks only there.
  write_file_synced(dir_ / (std::string(kRecordTempPrefix) + task.id), task_dir / kRecord,
                    to_config_text(task_to_json(task)));
  sync_directory(task_dir);
  sync_file(dir_ / (task.id + ".zip"));
  sync_directory(dir_);
  int journal = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Journaled under the same lock as the queue change, which keeps both in one order. If this
    // throws, the task is not queued.
    append_journal(std::string(kPush) + task.id);
    queue_.push_back(task);
    journal = journal_.get();
  }
  // Covers this entry and every one written before it.
  sync_data(journal, journal_path_);
}

std::optional<TaskRecord> FileTaskStore::take_task() {
  std::optional<TaskRecord> task;
  int journal = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    // Written before the pop, so a failed write leaves the task at the front for the next caller.
    append_journal(std::string(kTake) + queue_.front().id);
    task = std::move(queue_.front());
    queue_.pop_front();
    journal = journal_.get();
  }
  sync_data(journal, journal_path_);
  return task;
}

size_t FileTaskStore::queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

bool FileTaskStore::append_output(const std::string& id, const std::string& text) {
  return board_.append(id, text);
}

OutputBatch FileTaskStore::read_output(const std::string& id, uint64_t cursor, std::chrono::milliseconds wait,
                                       size_t max_bytes) {
  // Runs without mutex_, so a reader waiting for output does not hold up adding or taking tasks.
  return board_.read(id, cursor, wait, max_bytes);
}

void FileTaskStore::stop_waiting() { board_.stop_waiting(); }

}  // namespace brenlo
