#include "server/tasks/file_task_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "common/protocol.h"
#include "common/temp_file.h"
#include "common/text.h"

namespace brenlo::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPush = "push ";
constexpr std::string_view kTake = "take ";
constexpr std::string_view kAgain = "again ";
// The journal's first line names its format; a journal without one is of
// the release before, read the same way. Format 2: a "push" entry written
// by a submission carries the task, "push <task_id> {"task": record,
// "life": first life}", so that the one sync of its entry keeps it (the
// entries of format 1, "push <task_id>", read as before).
constexpr std::string_view kFormat = "format ";
constexpr int kJournalFormat = 2;
constexpr const char* kCarriedTask = "task";
constexpr const char* kCarriedLife = "life";
constexpr const char* kLines = "lines";
constexpr const char* kJournal = "queue.log";
constexpr const char* kRecord = "task.json";
constexpr const char* kContentDir = "content";
// The temporary names of earlier versions, swept at start as well.
constexpr std::string_view kOldTempPrefixes[] = {".upload-", ".record-", ".assemble-", ".space-", ".members-"};
constexpr std::string_view kOldJournalTemp = ".queue.log.tmp";
constexpr std::string_view kOldBlobPrefix = ".blob-";

[[noreturn]] void fail(const std::string& what, const fs::path& name) {
  throw std::runtime_error("cannot " + what + " " + name.string() + ": " + std::strerror(errno));
}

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

// The journal's first line, "format N\n" (in the journal since format 1).
std::string format_line() { return std::string(kFormat) + std::to_string(kJournalFormat) + "\n"; }

// Where the journal's entries begin: after its format line, if it has one.
// Throws std::runtime_error naming the journal when its format is newer
// than this server knows.
size_t skip_format_line(const std::string& text, const fs::path& journal) {
  if (!text.starts_with(kFormat)) return 0;
  const size_t end = text.find('\n');
  if (end == std::string::npos) return 0;
  const std::string_view number = std::string_view(text).substr(kFormat.size(), end - kFormat.size());
  if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  const int format = std::stoi(std::string(number));
  if (format > kJournalFormat) {
    throw std::runtime_error(journal.string() + " is of format " + std::to_string(format) +
                             ", newer than this server reads (" + std::to_string(kJournalFormat) +
                             "): start the newer server on this directory");
  }
  return end + 1;
}

// What the journal's complete, well-formed entries say. Reading stops at
// the first entry that is not.
struct Replayed {
  std::vector<std::string> queued;  // in order
  // The tasks pushed with their record and first life, in the journal's order.
  std::vector<std::pair<std::string, Json>> carried;
};

// "{task, life}" of a "push" entry of format 2; std::nullopt when it is not one.
std::optional<Json> carried_task(std::string_view text, const std::string& id) {
  Json carried = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!carried.is_object() || !carried.contains(kCarriedTask) || !carried.contains(kCarriedLife)) return std::nullopt;
  const std::optional<TaskRecord> task = task_from_json(carried[kCarriedTask]);
  if (!task || task->id != id || !life_from_json(carried[kCarriedLife])) return std::nullopt;
  return carried;
}

Replayed replay_journal(const std::string& text, const fs::path& journal) {
  Replayed replayed;
  std::list<std::string> queued;
  std::unordered_map<std::string, std::list<std::string>::iterator> where;
  std::unordered_set<std::string> seen;
  size_t at = skip_format_line(text, journal);
  for (;;) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    const std::string_view entry = std::string_view(text).substr(at, end - at);
    at = end + 1;
    const size_t space = entry.find(' ');
    if (space == std::string_view::npos) break;
    const std::string_view verb = entry.substr(0, space + 1);
    const size_t id_end = entry.find(' ', space + 1);
    const std::string id(entry.substr(space + 1, id_end == std::string_view::npos ? id_end : id_end - space - 1));
    if ((verb != kPush && verb != kTake && verb != kAgain) || !is_task_id(id)) break;
    if (id_end != std::string_view::npos) {
      if (verb != kPush) break;
      std::optional<Json> carried = carried_task(entry.substr(id_end + 1), id);
      if (!carried) break;
      replayed.carried.emplace_back(id, std::move(*carried));
    }
    if (verb == kPush) {
      if (seen.insert(id).second) where[id] = queued.insert(queued.end(), id);
    } else if (verb == kTake) {
      if (auto it = where.find(id); it != where.end()) {
        queued.erase(it->second);
        where.erase(it);
      }
    } else if (seen.count(id) && !where.count(id)) {
      where[id] = queued.insert(queued.begin(), id);
    }
  }
  replayed.queued.assign(std::make_move_iterator(queued.begin()), std::make_move_iterator(queued.end()));
  return replayed;
}

// The task's environment, secret: readable by the server's user alone,
// removed when the task ends.
constexpr const char* kEnvironment = "environment.json";

}  // namespace

void read_environment(const fs::path& task_dir, TaskRecord& task) {
  bool found = false;
  const std::string text = read_whole_file(task_dir / kEnvironment, found);
  if (!found) return;
  const Json env = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!env.is_object()) return;
  for (auto it = env.begin(); it != env.end(); ++it)
    if (it.value().is_string()) task.environment.emplace_back(it.key(), it.value().get<std::string>());
}

namespace {

std::optional<TaskRecord> read_record(const fs::path& path, const std::string& id) {
  bool found = false;
  std::string text = read_whole_file(path, found);
  if (!found) return std::nullopt;
  std::optional<TaskRecord> task = task_from_json(Json::parse(text, nullptr, /*allow_exceptions=*/false));
  if (!task || task->id != id) return std::nullopt;
  return task;
}

}  // namespace

namespace {

// Whether `path` holds a state file this server reads.
bool readable_life(const fs::path& path) {
  bool found = false;
  const std::string text = read_whole_file(path, found);
  return found && life_from_json(Json::parse(text, nullptr, /*allow_exceptions=*/false)).has_value();
}

void create_file(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) fail("create", path);
}

// Writes `text` as the new file `path` (mode 0600), not synced: the
// journal's entry keeps what it says until the file is.
void write_unsynced(Disk& disk, const fs::path& path, const std::string& text) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw_file_error(errno, "create", path);
  const iovec part{const_cast<char*>(text.data()), text.size()};
  disk.write_at(fd.get(), &part, 1, 0, path);
}

bool old_temp_name(std::string_view name) {
  if (name == kOldJournalTemp) return true;
  for (std::string_view prefix : kOldTempPrefixes)
    if (name.starts_with(prefix)) return true;
  return false;
}

// Removes the temporary files directly in `dir`; true when one went.
bool remove_temp_files_in(const fs::path& dir, bool old_blob_drafts, Disk& disk) {
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    fail("read", dir);
  }
  std::vector<std::string> names;
  while (dirent* item = ::readdir(listing)) {
    std::string_view name = item->d_name;
    if (is_temp_name(name) || (old_blob_drafts ? name.starts_with(kOldBlobPrefix) : old_temp_name(name)))
      names.emplace_back(name);
  }
  ::closedir(listing);
  for (const auto& name : names) {
    const fs::path path = dir / name;
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) throw std::system_error(ec, "cannot remove " + path.string());
  }
  if (!names.empty()) disk.sync_directory(dir);
  return !names.empty();
}

// The folders of "content" (each space, its shards and its ".incoming").
std::vector<fs::path> content_folders(const fs::path& root) {
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator spaces(root, ec), end; !ec && spaces != end; spaces.increment(ec)) {
    std::error_code type_ec;
    if (!spaces->is_directory(type_ec) || is_temp_name(spaces->path().filename().string())) continue;
    folders.push_back(spaces->path());
    std::error_code shard_ec;
    for (fs::directory_iterator shards(spaces->path(), shard_ec); !shard_ec && shards != end;
         shards.increment(shard_ec)) {
      std::error_code shard_type_ec;
      if (shards->is_directory(shard_type_ec) && !is_temp_name(shards->path().filename().string()))
        folders.push_back(shards->path());
    }
  }
  return folders;
}

}  // namespace

void remove_leftover_files(const fs::path& task_dir, Disk& disk) {
  remove_temp_files_in(task_dir, /*old_blob_drafts=*/false, disk);
  for (const fs::path& folder : content_folders(task_dir / kContentDir))
    remove_temp_files_in(folder, /*old_blob_drafts=*/true, disk);
}

FileTaskStore::FileTaskStore(fs::path task_dir, OutputBoard::Options options, Disk& disk)
    : dir_(std::move(task_dir)), disk_(disk), journal_path_(dir_ / kJournal), board_(dir_, options, disk) {
  dir_lock_ = lock_directory(dir_);
  remove_leftover_files(dir_, disk_);
  bool found = false;
  const std::string journal = read_whole_file(journal_path_, found);
  Replayed replayed = replay_journal(journal, journal_path_);
  // Before the lives are read: the state files it writes are among them.
  restore_carried(replayed.carried);
  lives_ = std::make_unique<TaskLives>(dir_, disk_);
  {
    MutexLock lock(mutex_);
    load_queue(replayed.queued, found);
  }
  reconcile_lives();
}

void FileTaskStore::restore_carried(const std::vector<std::pair<std::string, Json>>& carried) {
  if (carried.empty()) return;
  // The journal is rewritten without what its entries carry: each of these
  // tasks' files is synced first, written again from the entry where a
  // crash took it (a task whose entry was synced had its folder, its
  // archive beside it, synced before).
  for (const auto& [id, entry] : carried) {
    const fs::path task_dir = dir_ / id;
    if (::mkdir(task_dir.c_str(), 0755) != 0 && errno != EEXIST) fail("create", task_dir);
    const fs::path record = task_dir / kRecord;
    if (read_record(record, id)) {
      disk_.sync_file(record);
    } else {
      disk_.write_file_synced(dir_ / temp_name("record-" + id), record, to_config_text(entry[kCarriedTask]));
    }
    const fs::path state = task_dir / kStateFile;
    if (readable_life(state)) {
      disk_.sync_file(state);
    } else {
      disk_.write_file_synced(dir_ / temp_name("state-" + id), state, to_config_text(entry[kCarriedLife]));
    }
    const fs::path lines = task_dir / kLines;
    if (!disk_.sync_file(lines)) {
      create_file(lines);
      disk_.sync_file(lines);
    }
    disk_.sync_directory(task_dir);
  }
  disk_.sync_directory(dir_);
}

FileTaskStore::~FileTaskStore() {
  try {
    write_behind();
  } catch (const std::exception&) {
    // Told again from the journal and the output at the next start.
  }
}

void FileTaskStore::load_queue(const std::vector<std::string>& queued, bool found) {
  std::string kept = format_line();
  for (const std::string& id : queued) {
    std::optional<TaskRecord> task = read_record(dir_ / id / kRecord, id);
    if (!task) {
      dropped_.push_back(id);
      continue;
    }
    kept += std::string(kPush) + id + "\n";
    read_environment(dir_ / id, *task);
    queue_.push_back(std::move(*task));
  }
  // The journal starts afresh with the queue alone; whatever a crash left
  // half-written is gone with the rest. (A store that never had a task
  // makes no journal until its first one.)
  if (!found) return;
  disk_.write_file_synced(dir_ / temp_name(kJournal), journal_path_, kept);
  disk_.sync_directory(dir_);
  open_journal();
  journal_size_ = kept.size();
}

void FileTaskStore::open_journal() {
  journal_ = FileDescriptor(::open(journal_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!journal_) fail("open", journal_path_);
}

void FileTaskStore::append_journal(const std::string& entry) {
  // A journal made now begins with its format line, written with its first entry.
  std::string format;
  if (!journal_) {
    open_journal();
    disk_.sync_directory(dir_);
  }
  if (journal_size_ == 0) format = format_line();
  iovec parts[3] = {{format.data(), format.size()},
                    {const_cast<char*>(entry.data()), entry.size()},
                    {const_cast<char*>("\n"), 1}};
  try {
    disk_.write_at(journal_.get(), parts, 3, journal_size_, journal_path_);
  } catch (...) {
    if (::ftruncate(journal_.get(), static_cast<off_t>(journal_size_)) != 0) {
      // The next entry is written at the same place and covers it.
    }
    throw;
  }
  journal_size_ += format.size() + entry.size() + 1;
}

void FileTaskStore::add_task(const TaskRecord& task, const std::string& owner) {
  if (!is_task_id(task.id)) throw std::logic_error("not a task identifier: " + task.id);
  const fs::path task_dir = dir_ / task.id;
  // A task that cannot be stored whole (a full disk) leaves nothing of it.
  auto forget = [&] {
    lives_->forget(task.id);
    std::error_code ec;
    fs::remove_all(task_dir, ec);
  };
  // The task's record and first life go with its queue entry, whose one
  // sync keeps them; their files (and the folder's other names) are
  // written without waiting, synced when the store next opens, where a
  // crash takes them written again from the entry. The folder itself, and
  // the archive put beside it before, are synced before the entry is
  // written at all: an entry on disk finds them.
  Json carried = Json::object();
  try {
    board_.create(task.id);
    if (!task.environment.empty()) {
      // Secret: the disk's files are of mode 0600; removed when the task
      // ends; never in the journal.
      Json env = Json::object();
      for (const auto& [name, value] : task.environment) env[name] = value;
      disk_.write_file_synced(dir_ / temp_name("environment-" + task.id), task_dir / kEnvironment, env.dump());
      disk_.sync_directory(task_dir);
    }
    carried[kCarriedTask] = task_to_json(task);
    write_unsynced(disk_, task_dir / kRecord, to_config_text(carried[kCarriedTask]));
    lives_->add(task.id, owner);
    carried[kCarriedLife] = life_to_json(*lives_->get(task.id));
    {
      MutexLock lock(mutex_);
      if (!journal_) open_journal();  // the first task's: named by the same sync
    }
    disk_.sync_directory(dir_);
  } catch (...) {
    forget();
    throw;
  }
  int journal = -1;
  Wakes wakes;  // the taker given the task is woken once its hand-out is synced
  {
    MutexLock lock(mutex_);
    try {
      append_journal(std::string(kPush) + task.id + " " + carried.dump());
    } catch (...) {
      lock.unlock();
      forget();
      throw;
    }
    bool handed = false;
    TaskRecord offered = task;
    try {
      handed = hand_to_waiter(offered, wakes);
    } catch (const std::exception&) {
      // The hand-out was not written: the task stays queued, as the
      // journal says, for the next taker.
    }
    if (!handed) queue_.push_back(task);
    journal = journal_.get();
  }
  // Covers this entry and every one written before it.
  disk_.sync_data(journal, journal_path_);
  lives_->mark_unwritten(task.id);  // its state file, off the request's path
}

std::optional<size_t> FileTaskStore::first_for(const TaskFilter& may_take, const std::string& key) {
  return queue_.first_for(may_take, key);
}

TaskRecord FileTaskStore::hand_out(size_t at) {
  append_journal(std::string(kTake) + queue_.at(at).id);
  TaskRecord task = queue_.take(at);
  task.handout = lives_->started(task.id);
  handed_.push_back({task, std::chrono::steady_clock::now()});
  return task;
}

std::optional<TakerLine::Place> FileTaskStore::open_waiter(const TaskRecord& task, Wakes& wakes) {
  return waiters_.open_for(task, wakes);
}

void FileTaskStore::give(const TakerLine::Place& taker, TaskRecord task, Wakes& wakes) {
  try {
    append_journal(std::string(kTake) + task.id);
  } catch (...) {
    taker->waiter->unclaim();
    throw;
  }
  std::shared_ptr<TaskWaiter> waiter = waiters_.leave(taker);
  task.handout = lives_->started(task.id);
  handed_.push_back({task, std::chrono::steady_clock::now()});
  waiter->task = std::move(task);
  wakes.add(std::move(waiter), WakeReason::kArrived);
}

bool FileTaskStore::hand_to_waiter(TaskRecord& task, Wakes& wakes) {
  auto taker = open_waiter(task, wakes);
  if (!taker) return false;
  give(*taker, std::move(task), wakes);
  return true;
}

std::optional<TaskRecord> FileTaskStore::take_task(const TaskFilter& may_take) {
  std::optional<TaskRecord> task;
  int journal = -1;
  {
    MutexLock lock(mutex_);
    const std::optional<size_t> at = first_for(may_take);
    if (!at) return std::nullopt;
    task = hand_out(*at);
    journal = journal_.get();
  }
  disk_.sync_data(journal, journal_path_);
  // The hand-out's state is written with its runner (set_runner); until
  // then the journal tells it.
  return task;
}

void FileTaskStore::wait_for_task(std::shared_ptr<TaskWaiter> waiter, std::function<bool()> still_there) {
  Wakes wakes;
  int journal = -1;
  {
    MutexLock lock(mutex_);
    const std::optional<size_t> at = first_for(waiter->may_take, waiter->filter_key);
    if (!at) {
      if (stopped_) {
        if (waiter->claim()) wakes.add(std::move(waiter), WakeReason::kStopped);
        return;
      }
      waiters_.add(std::move(waiter), std::move(still_there));
      return;
    }
    if (!waiter->claim()) return;  // cancelled before it came
    try {
      waiter->task = hand_out(*at);
    } catch (...) {
      waiter->unclaim();
      throw;
    }
    wakes.add(waiter, WakeReason::kArrived);
    journal = journal_.get();
  }
  disk_.sync_data(journal, journal_path_);
}

void FileTaskStore::mark_fetched(const std::string& id) {
  MutexLock lock(mutex_);
  std::erase_if(handed_, [&](const HandedOut& h) { return h.task.id == id; });
}

std::vector<std::string> FileTaskStore::requeue_unfetched(std::chrono::milliseconds deadline) {
  std::vector<std::string> ids;
  int journal = -1;
  Wakes wakes;  // the takers given a task, once the journal is synced
  {
    MutexLock lock(mutex_);
    const auto expired = std::chrono::steady_clock::now() - deadline;
    std::vector<TaskRecord> late;
    while (!handed_.empty() && handed_.front().at <= expired) {
      late.push_back(std::move(handed_.front().task));
      handed_.pop_front();
    }
    if (late.empty()) return ids;
    // The oldest to the waiters first (each to one that may take it); the
    // rest go to the head of the queue in their order, so their entries are
    // written the newest first.
    std::vector<TaskRecord> rest;
    for (TaskRecord& task : late) {
      auto taker = open_waiter(task, wakes);
      if (!taker) {
        rest.push_back(std::move(task));
        continue;
      }
      try {
        append_journal(std::string(kAgain) + task.id);
      } catch (...) {
        (*taker)->waiter->unclaim();
        throw;
      }
      ids.push_back(task.id);
      lives_->requeued(task.id);
      give(*taker, task, wakes);
    }
    for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
      append_journal(std::string(kAgain) + it->id);
      lives_->requeued(it->id);
      queue_.push_front(*it);
    }
    for (const TaskRecord& task : rest) ids.push_back(task.id);
    journal = journal_.get();
  }
  disk_.sync_data(journal, journal_path_);
  for (const std::string& id : ids) lives_->mark_unwritten(id);
  return ids;
}

bool FileTaskStore::give_back(const std::string& id) {
  const std::optional<TaskLife> life = lives_->get(id);
  if (!life || life->state != TaskState::kRunning || life->cancel_requested) return false;
  const OutputBatch output = read_output(id, 0, 1);
  if (!output.known || output.finished || !output.text.empty()) return false;
  std::optional<TaskRecord> task = record(id);
  if (!task) return false;
  int journal = -1;
  Wakes wakes;
  {
    MutexLock lock(mutex_);
    std::erase_if(handed_, [&](const HandedOut& h) { return h.task.id == id; });
    auto taker = open_waiter(*task, wakes);
    try {
      append_journal(std::string(kAgain) + id);
    } catch (...) {
      if (taker) (*taker)->waiter->unclaim();
      throw;
    }
    lives_->requeued(id);
    if (taker) {
      give(*taker, std::move(*task), wakes);
    } else {
      queue_.push_front(std::move(*task));
    }
    journal = journal_.get();
  }
  disk_.sync_data(journal, journal_path_);
  lives_->mark_unwritten(id);
  return true;
}

size_t FileTaskStore::queued() const {
  MutexLock lock(mutex_);
  return queue_.size();
}

size_t FileTaskStore::waiting() const {
  MutexLock lock(mutex_);
  return waiters_.waiting();
}

bool FileTaskStore::append_output(const std::string& id, const std::string& text,
                                  std::optional<uint64_t> first_seq) {
  if (!lives_->accepts_output(id)) return false;
  bool finished = false;
  const RunnerPost posted{first_seq};
  if (!board_.append(id, text, &finished, false, &posted)) return false;
  if (finished) {
    // An output that lost lines ended as failed, whatever the runner said.
    lives_->finished(id, first_terminal_marker(text) == kTaskDone && !board_.incomplete(id));
    lives_->mark_unwritten(id);
    forget_environment(id);
  }
  return true;
}

bool FileTaskStore::handout_current(const std::string& id, const std::string& handout) {
  return lives_->handout_current(id, handout);
}

void FileTaskStore::note_output_lost(const std::string& id) { board_.note_incomplete(id); }

OutputBatch FileTaskStore::read_output(const std::string& id, uint64_t cursor, size_t max_bytes) {
  return board_.read(id, cursor, std::chrono::milliseconds(0), max_bytes);
}

void FileTaskStore::wait_for_output(const std::string& id, uint64_t cursor, std::shared_ptr<Waiter> waiter) {
  board_.add_waiter(id, cursor, std::move(waiter));
}

void FileTaskStore::stop_waiting() {
  {
    Wakes wakes;
    MutexLock lock(mutex_);
    stopped_ = true;
    waiters_.close(wakes, WakeReason::kStopped);
  }
  board_.stop_waiting();
}

}  // namespace brenlo::server
