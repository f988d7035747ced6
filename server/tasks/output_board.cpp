#include "server/tasks/output_board.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/protocol.h"
#include "common/text.h"
#include "server/tasks/durable_file.h"
#include "server/tasks/wakes.h"

namespace brenlo::server {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLinesFile = "lines";
constexpr const char* kDoneFile = "done";
// Marks an entry that lost output: a line or the output archive could not
// be stored.
constexpr const char* kIncompleteFile = "incomplete";
constexpr std::string_view kIncompleteOutputLine = "[SERVER ERROR] Output incomplete: the server ran out of space";

// Whether one of the "\n"-separated lines of `text` is a terminal marker.
bool holds_terminal_marker(std::string_view text) {
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    if (is_terminal_marker(text.substr(start, end == std::string_view::npos ? end : end - start))) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// Whether a complete line among the file's first `length` bytes is a
// terminal marker; reads the file in pieces.
bool file_holds_terminal_marker(int fd, uint64_t length, const fs::path& name) {
  constexpr size_t kLongest = 16;  // longer than any marker
  char line[kLongest];
  size_t line_length = 0;
  std::vector<char> buffer(1 << 16);
  uint64_t offset = 0;
  while (offset < length) {
    ssize_t n = ::pread(fd, buffer.data(), std::min<uint64_t>(buffer.size(), length - offset),
                        static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot read " + name.string() + ": " + std::strerror(n < 0 ? errno : EIO));
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') {
        if (line_length <= kLongest && is_terminal_marker(std::string_view(line, line_length))) return true;
        line_length = 0;
      } else {
        if (line_length < kLongest) line[line_length] = buffer[i];
        if (line_length <= kLongest) ++line_length;
      }
    }
    offset += static_cast<uint64_t>(n);
  }
  return false;
}

// How many lines (each ended by "\n") the file's first `length` bytes hold.
uint64_t count_lines(int fd, uint64_t length, const fs::path& name) {
  std::vector<char> buffer(1 << 16);
  uint64_t lines = 0;
  uint64_t offset = 0;
  while (offset < length) {
    ssize_t n = ::pread(fd, buffer.data(), std::min<uint64_t>(buffer.size(), length - offset),
                        static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot read " + name.string() + ": " + std::strerror(n < 0 ? errno : EIO));
    lines += static_cast<uint64_t>(std::count(buffer.data(), buffer.data() + n, '\n'));
    offset += static_cast<uint64_t>(n);
  }
  return lines;
}

// The lines a posted text stores: its "\n"-separated pieces.
uint64_t lines_of(std::string_view text) {
  return text.empty() ? 0 : static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// `text` without its first `n` lines (fewer than it holds).
std::string_view without_lines(std::string_view text, uint64_t n) {
  size_t at = 0;
  for (uint64_t i = 0; i < n; ++i) at = text.find('\n', at) + 1;
  return text.substr(at);
}

void create_empty_file(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) throw_file_error(errno, "create", path);
}

// The lines of `text` before its first terminal marker, then the closing
// lines of an output that the server could not store whole.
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
  return ending.append(kIncompleteOutputLine).append("\n").append(kTaskFailed);
}

}  // namespace

OutputBoard::OutputBoard(fs::path task_dir, Options options, Disk& disk)
    : dir_(std::move(task_dir)), options_(options), disk_(disk), syncer_([this] { sync_loop(); }) {}

OutputBoard::~OutputBoard() {
  {
    MutexLock lock(sync_mutex_);
    sync_stop_ = true;
  }
  sync_wake_.notify_all();
  syncer_.join();
  try {
    sync();
  } catch (const std::exception&) {
    // Nothing is left to tell: the process is going away.
  }
}

void OutputBoard::create(const std::string& id) {
  if (!is_task_id(id)) throw std::logic_error("not a task identifier: " + id);
  const fs::path dir = dir_ / id;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot create " + dir.string() + ": " + std::strerror(errno));
  }
  create_empty_file(dir / kLinesFile);
  MutexLock lock(mutex_);
  recovered_.insert(id);
  unnamed_.insert(id);
}

OutputBoard::EntryPtr OutputBoard::find(const std::string& id) {
  MutexLock lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end()) return it->second;
  if (!is_task_id(id)) return nullptr;
  EntryPtr entry = open_entry(id, recovered_.count(id) > 0);
  if (!entry) return nullptr;
  recovered_.insert(id);
  close_idle_entries();
  entries_.emplace(id, entry);
  return entry;
}

OutputBoard::EntryPtr OutputBoard::open_entry(const std::string& id, bool checked_before) {
  auto entry = std::make_shared<Entry>();
  MutexLock lock(entry->mutex);  // nobody else has it yet
  entry->dir = dir_ / id;
  const fs::path lines = entry->dir / kLinesFile;
  entry->file = FileDescriptor(::open(lines.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!entry->file) {
    if (errno == ENOENT || errno == ENOTDIR) return nullptr;
    throw std::runtime_error("cannot open " + lines.string() + ": " + std::strerror(errno));
  }
  const int fd = entry->file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::runtime_error("cannot read " + lines.string() + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return nullptr;
  const auto size = static_cast<uint64_t>(st.st_size);
  // A line whose writing was interrupted lacks its "\n": it is cut off.
  entry->size = complete_entries_length(fd, size, lines);
  if (entry->size < size) {
    if (::ftruncate(fd, static_cast<off_t>(entry->size)) != 0) {
      throw std::runtime_error("cannot cut " + lines.string() + ": " + std::strerror(errno));
    }
    disk_.sync_data(fd, lines);
  }
  entry->synced = entry->size;
  std::error_code ec;
  entry->done = fs::exists(entry->dir / kDoneFile, ec);
  entry->incomplete = fs::exists(entry->dir / kIncompleteFile, ec);
  if (!entry->done && !checked_before && file_holds_terminal_marker(fd, entry->size, lines)) {
    // The server stopped between storing a terminal marker and noting it.
    entry->done = true;
    create_empty_file(entry->dir / kDoneFile);
    disk_.sync_directory(entry->dir);
  }
  return entry;
}

void OutputBoard::close_idle_entries() {
  if (entries_.size() < options_.max_open_entries) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    bool idle = false;
    if (it->second.use_count() == 1) {
      Entry& entry = *it->second;
      MutexLock lock(entry.mutex);
      idle = entry.synced == entry.size && entry.held_end.empty() &&
             std::none_of(entry.waiters.begin(), entry.waiters.end(), [](const auto& w) { return w.second->pending(); });
    }
    it = idle ? entries_.erase(it) : std::next(it);
  }
}

bool OutputBoard::append(const std::string& id, const std::string& text, bool* finished, bool seal,
                         const RunnerPost* posted) {
  if (finished) *finished = false;
  EntryPtr entry = find(id);
  if (!entry) return false;
  if (text.empty()) {
    MutexLock lock(entry->mutex);
    return !entry->sealed;
  }
  bool marker = holds_terminal_marker(text);
  const fs::path lines = entry->dir / kLinesFile;
  Wakes wakes;  // the readers, once the entry's lock is let go
  MutexLock lock(entry->mutex);
  if (entry->sealed) return false;
  const int fd = entry->file.get();
  std::string_view kept = text;
  const uint64_t posted_lines = posted ? lines_of(text) : 0;
  if (posted) {
    if (!entry->next_seq) entry->next_seq = count_lines(fd, entry->size, lines);
    if (posted->first_seq && *entry->next_seq > *posted->first_seq) {
      const uint64_t repeats = *entry->next_seq - *posted->first_seq;
      if (repeats >= posted_lines) return true;  // all of it was taken before
      kept = without_lines(kept, repeats);
      marker = holds_terminal_marker(kept);
    }
  }
  // An entry that lost output (a full disk) ends with the lines that say so,
  // failed whatever the runner's marker.
  std::string ending;
  if (marker && !entry->done && entry->incomplete) {
    ending = incomplete_ending(kept);
    kept = ending;
  }
  try {
    write_text(*entry, kept);
  } catch (const std::exception& e) {
    if (!is_out_of_space(e)) throw;
    mark_incomplete(*entry);
    if (!marker || entry->done) throw;
    // An end is never lost: its closing lines alone, or, while the disk
    // stays full, held here (readers get them) until the sync thread can
    // write them.
    ending = incomplete_ending({});
    try {
      write_text(*entry, ending);
    } catch (const std::exception& again) {
      if (!is_out_of_space(again)) throw;
      entry->held_end = ending + "\n";
    }
  }
  if (posted) {
    entry->next_seq = posted->first_seq ? std::max(*entry->next_seq, *posted->first_seq + posted_lines)
                                        : *entry->next_seq + posted_lines;
  }
  const bool finishes = marker && !entry->done;
  if (finishes) entry->done = true;
  if (seal) entry->sealed = true;
  if (finished) *finished = finishes;
  // Read once here, with the lock held, for the test of each waiter.
  const uint64_t size = entry->size;
  const bool done = entry->done;
  std::erase_if(entry->waiters, [&](auto& w) {
    if (w.first >= size && !done) return !w.second->pending();
    if (w.second->claim()) wakes.add(std::move(w.second), WakeReason::kArrived);
    return true;
  });
  if (finishes && entry->held_end.empty()) {
    // A finished entry must never lack its marker: the marker reaches the
    // disk before the entry is noted as finished.
    disk_.sync_data(fd, lines);
    entry->synced = entry->size;
    create_empty_file(entry->dir / kDoneFile);
    disk_.sync_directory(entry->dir);
  }
  return true;
}

void OutputBoard::write_text(Entry& entry, std::string_view text) {
  const fs::path lines = entry.dir / kLinesFile;
  const int fd = entry.file.get();
  iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {const_cast<char*>("\n"), 1}};
  try {
    disk_.write_at(fd, parts, 2, entry.size, lines);
  } catch (...) {
    // Whatever part did get written is not a stored line.
    if (::ftruncate(fd, static_cast<off_t>(entry.size)) != 0) {
      // The next write starts at the same place and covers it.
    }
    throw;
  }
  entry.size += text.size() + 1;
}

void OutputBoard::mark_incomplete(Entry& entry) {
  if (entry.incomplete) return;
  entry.incomplete = true;
  try {
    // So that a restart still knows (an empty file: made on a full disk too).
    create_empty_file(entry.dir / kIncompleteFile);
  } catch (const std::exception&) {
    // Known while the server runs.
  }
}

void OutputBoard::note_incomplete(const std::string& id) {
  EntryPtr entry = find(id);
  if (!entry) return;
  MutexLock lock(entry->mutex);
  mark_incomplete(*entry);
}

bool OutputBoard::incomplete(const std::string& id) {
  EntryPtr entry = find(id);
  if (!entry) return false;
  MutexLock lock(entry->mutex);
  return entry->incomplete;
}

bool OutputBoard::write_held_end(Entry& entry) {
  if (entry.held_end.empty()) return true;
  const fs::path lines = entry.dir / kLinesFile;
  try {
    write_text(entry, std::string_view(entry.held_end).substr(0, entry.held_end.size() - 1));
  } catch (const std::exception&) {
    return false;
  }
  entry.held_end.clear();
  disk_.sync_data(entry.file.get(), lines);
  entry.synced = entry.size;
  create_empty_file(entry.dir / kDoneFile);
  disk_.sync_directory(entry.dir);
  return true;
}

void OutputBoard::add_waiter(const std::string& id, uint64_t cursor, std::shared_ptr<Waiter> waiter) {
  EntryPtr entry = find(id);
  if (!entry) {
    waiter->fire(WakeReason::kArrived);  // a read tells at once that there is none
    return;
  }
  add_waiter(*entry, cursor, std::move(waiter));
}

void OutputBoard::add_waiter(Entry& entry, uint64_t cursor, std::shared_ptr<Waiter> waiter) {
  WakeReason now = WakeReason::kArrived;
  {
    MutexLock lock(entry.mutex);
    if (stopping_) {
      now = WakeReason::kStopped;
    } else if (cursor >= entry.size && !entry.done) {
      std::erase_if(entry.waiters, [](const auto& w) { return !w.second->pending(); });
      entry.waiters.emplace_back(cursor, std::move(waiter));
      return;
    }
  }
  waiter->fire(now);
}

OutputBatch OutputBoard::read(const std::string& id, uint64_t cursor, std::chrono::milliseconds wait,
                              size_t max_bytes) {
  OutputBatch batch;
  EntryPtr entry = find(id);
  if (!entry) return batch;
  batch.known = true;
  if (wait.count() > 0) {
    bool nothing_yet = false;
    {
      MutexLock lock(entry->mutex);
      nothing_yet = cursor >= entry->size && !entry->done && !stopping_;
    }
    if (nothing_yet) {
      BlockingWait blocking;
      auto waiter = blocking.make_waiter();
      add_waiter(*entry, cursor, waiter);
      blocking.wait(*waiter, BlockingWait::Clock::now() + wait);
    }
  }
  MutexLock lock(entry->mutex);
  // `done` is noted before the end: a finished entry's marker is before it.
  const bool done = entry->done;
  const uint64_t end = entry->size;
  // Closing lines the disk had no room for yet come after the file's end.
  const std::string held = entry->held_end;
  lock.unlock();

  if (!held.empty() && cursor >= end) {
    batch.text = held.substr(static_cast<size_t>(std::min<uint64_t>(cursor - end, held.size())));
    batch.next = end + held.size();
    batch.finished = done;
    return batch;
  }
  cursor = std::min(cursor, end);
  const auto want = static_cast<size_t>(std::min<uint64_t>(end - cursor, std::max<size_t>(max_bytes, 1)));
  batch.text.resize(want);
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(entry->file.get(), batch.text.data() + got, want - got, static_cast<off_t>(cursor + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      throw std::runtime_error("cannot read " + (entry->dir / kLinesFile).string() + ": " +
                               std::strerror(n < 0 ? errno : EIO));
    }
    got += static_cast<size_t>(n);
  }
  batch.next = cursor + want;
  batch.finished = done && held.empty() && batch.next >= end;
  return batch;
}

void OutputBoard::stop_waiting() {
  stopping_ = true;  // a waiter added from now on is woken at once
  Wakes wakes;
  MutexLock lock(mutex_);
  for (auto& [id, entry] : entries_) {
    MutexLock entry_lock(entry->mutex);
    for (auto& [cursor, waiter] : entry->waiters) {
      if (waiter->claim()) wakes.add(std::move(waiter), WakeReason::kStopped);
    }
    entry->waiters.clear();
  }
}

void OutputBoard::sync() {
  std::vector<EntryPtr> written;
  std::vector<EntryPtr> held;
  std::vector<std::string> unnamed;  // of those written
  {
    MutexLock lock(mutex_);
    for (auto& [id, entry] : entries_) {
      MutexLock entry_lock(entry->mutex);
      if (entry->synced < entry->size) {
        written.push_back(entry);
        if (unnamed_.count(id)) unnamed.push_back(id);
      }
      if (!entry->held_end.empty()) held.push_back(entry);
    }
  }
  // Closing lines held while the disk was full are written once it has room.
  for (const EntryPtr& entry : held) {
    MutexLock lock(entry->mutex);
    write_held_end(*entry);
  }
  for (const EntryPtr& entry : written) {
    uint64_t target;
    {
      MutexLock lock(entry->mutex);
      target = entry->size;
    }
    disk_.sync_data(entry->file.get(), entry->dir / kLinesFile);
    MutexLock lock(entry->mutex);
    entry->synced = std::max(entry->synced, target);
  }
  for (const std::string& id : unnamed) {
    disk_.sync_directory(dir_ / id);
    MutexLock lock(mutex_);
    unnamed_.erase(id);
  }
}

size_t OutputBoard::open_entries() const {
  MutexLock lock(mutex_);
  return entries_.size();
}

void OutputBoard::sync_loop() {
  MutexLock lock(sync_mutex_);
  while (!sync_stop_) {
    const auto due = CondVar::Clock::now() + options_.sync_interval;
    while (!sync_stop_ && sync_wake_.wait_until(sync_mutex_, due)) {
    }
    if (sync_stop_) break;
    lock.unlock();
    try {
      sync();
    } catch (const std::exception&) {
      // Tried again on the next round; a line's post has been answered.
    }
    lock.lock();
  }
}

}  // namespace brenlo::server
