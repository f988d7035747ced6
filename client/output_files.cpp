#include "client/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/cancellation.h"
#include "common/file_below.h"
#include "common/file_descriptor.h"
#include "common/mutex.h"
#include "common/parallel_each.h"
#include "common/temp_file.h"
#include "common/zip_reader.h"

namespace brenlo::client {

namespace fs = std::filesystem;

namespace {

// A member up to this size, as the archive gives it, is held in memory;
// a larger one, or one that turns out larger, goes to a scratch file.
constexpr size_t kHeldInMemory = size_t{1} << 20;
// How far reading may run ahead of writing: members, and bytes in memory.
constexpr size_t kMembersAhead = 1024;
constexpr size_t kBytesAhead = size_t{64} << 20;

// A failure to write on this side (into the project, or a scratch file):
// the member's data was sound.
struct LocalWriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& name, int err) {
  throw LocalWriteError("cannot write " + name + ": " + std::strerror(err));
}

// write_all, its failure a LocalWriteError.
void write_local(int fd, const char* data, size_t size, const std::string& name) {
  if (int err = write_fully(fd, data, size)) fail(name, err);
}

// A member read whole, its checksum verified, waiting to be written into
// the project: in memory, or in its scratch file once it outgrows
// `budget`. The scratch file goes with it.
class StagedMember {
 public:
  StagedMember(fs::path scratch, size_t budget, std::string name)
      : scratch_(std::move(scratch)), budget_(budget), name_(std::move(name)) {
    memory_.reserve(budget_);
  }

  void append(const char* data, size_t size) {
    if (!spilled_ && memory_.size() + size <= budget_) {
      memory_.append(data, size);
      return;
    }
    if (!spilled_) {
      spill_ = FileDescriptor(
          ::open(scratch_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (spill_.get() < 0) fail(name_, errno);
      scratch_guard_ = TempPath(scratch_);
      spilled_ = true;
      write_local(spill_.get(), memory_.data(), memory_.size(), name_);
      std::string().swap(memory_);
    }
    write_local(spill_.get(), data, size, name_);
  }

  // Writes the member into `target`, opened for writing and empty.
  void write_into(FileDescriptor target) const {
    if (!spilled_) {
      write_local(target.get(), memory_.data(), memory_.size(), name_);
    } else {
      std::vector<char> buffer(256 * 1024);
      for (off_t offset = 0;;) {
        ssize_t n = ::pread(spill_.get(), buffer.data(), buffer.size(), offset);
        if (n < 0) {
          if (errno == EINTR) continue;
          fail(name_, errno);
        }
        if (n == 0) break;
        write_local(target.get(), buffer.data(), static_cast<size_t>(n), name_);
        offset += n;
      }
    }
    try {
      target.close(name_);
    } catch (const std::runtime_error& e) {
      throw LocalWriteError(e.what());
    }
  }

 private:
  fs::path scratch_;
  size_t budget_;
  std::string name_;
  std::string memory_;
  bool spilled_ = false;
  FileDescriptor spill_;
  TempPath scratch_guard_;
};

// A member's turn: what reading it gave, once `ready`.
struct Slot {
  bool ready = false;
  std::unique_ptr<StagedMember> staged;  // for a file member to write
  std::exception_ptr failure;            // reading it failed
};

// Reads the archive's members ahead of the thread that writes them, on
// worker threads of its own, each with its own handle on the archive, in
// archive order and within kMembersAhead / kBytesAhead of the writer. The
// writer takes each member in turn with take() and gives it back with
// done(); with no worker thread, take() reads the member itself.
class ReadAhead {
 public:
  ReadAhead(ZipReader& reader, const std::vector<bool>& wanted, const fs::path& scratch_dir, size_t workers)
      : reader_(reader), wanted_(wanted), scratch_dir_(scratch_dir), slots_(wanted.size()) {
    for (size_t w = 0; w < workers; ++w) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer threads, or none: take() reads what is left
      }
    }
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  ~ReadAhead() {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    room_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Member `index`, read whole; indices are taken in increasing order.
  Slot& take(size_t index) {
    if (threads_.empty()) {
      slots_[index] = read(&reader_, index);
      return slots_[index];
    }
    MutexLock lock(mutex_);
    wanted_index_ = index;
    while (!slots_[index].ready) ready_.wait(mutex_);
    return slots_[index];
  }

  // Member `index` is written: its memory goes to the members after it.
  // Workers waiting for room are woken once half the room is free, so
  // that they read on in bursts rather than one member per wake-up.
  void done(size_t index) {
    bool wake = false;
    {
      MutexLock lock(mutex_);
      slots_[index].staged.reset();
      if (threads_.empty()) {
        written_ = index + 1;
        return;
      }
      held_ -= budget(index);
      written_ = index + 1;
      wake = next_ == written_ || (next_ - written_ <= kMembersAhead / 2 && held_ <= kBytesAhead / 2);
    }
    if (wake) room_.notify_all();
  }

 private:
  bool room_for_next() const REQUIRES(mutex_) {
    return next_ == written_ || (next_ < written_ + kMembersAhead && held_ + budget(next_) <= kBytesAhead);
  }

  size_t budget(size_t index) const {
    return wanted_[index] ? std::min<uint64_t>(reader_.entries()[index].size, kHeldInMemory) : 0;
  }

  Slot read(ZipReader* handle, size_t index) const {
    Slot slot;
    slot.ready = true;
    if (!wanted_[index]) return slot;
    try {
      auto staged = std::make_unique<StagedMember>(scratch_dir_ / ("member-" + std::to_string(index)),
                                                   budget(index), reader_.entries()[index].name);
      handle->read(index, [&](const char* data, size_t size) {
        if (stopping_.load(std::memory_order_relaxed)) throw std::runtime_error("stopped");
        staged->append(data, size);
      });
      slot.staged = std::move(staged);
    } catch (...) {
      slot.failure = std::current_exception();
    }
    return slot;
  }

  void work() {
    std::unique_ptr<ZipReader> handle;
    std::exception_ptr no_handle;
    for (;;) {
      size_t index;
      {
        MutexLock lock(mutex_);
        while (!stopping_ && next_ != slots_.size() && !room_for_next()) room_.wait(mutex_);
        if (stopping_ || next_ == slots_.size()) return;
        index = next_++;
        held_ += budget(index);
      }
      if (wanted_[index] && !handle && !no_handle) {
        try {
          handle = reader_.another();
        } catch (...) {
          no_handle = std::current_exception();
        }
      }
      Slot slot;
      if (no_handle && wanted_[index]) {
        slot.ready = true;
        slot.failure = no_handle;
      } else {
        slot = read(handle.get(), index);
      }
      bool awaited;
      {
        MutexLock lock(mutex_);
        slots_[index] = std::move(slot);
        awaited = index == wanted_index_;
      }
      if (awaited) ready_.notify_one();
    }
  }

  ZipReader& reader_;
  const std::vector<bool>& wanted_;
  const fs::path scratch_dir_;
  // Sized once. A worker fills slot k with mutex_ held and sets its
  // `ready`; from then on it is the writer's, which reads it without the lock.
  std::vector<Slot> slots_;
  Mutex mutex_;
  CondVar ready_;  // the writer waits for its member
  CondVar room_;   // workers wait for room to read ahead
  size_t wanted_index_ GUARDED_BY(mutex_) = 0;  // the member the writer waits for
  size_t next_ GUARDED_BY(mutex_) = 0;          // the next member to read
  size_t written_ GUARDED_BY(mutex_) = 0;       // the members before this one are written
  size_t held_ GUARDED_BY(mutex_) = 0;          // bytes of memory the members read ahead may take
  std::atomic<bool> stopping_{false};  // written under the mutex
  std::vector<std::thread> threads_;
};

// The places of the members below the project. A file is written whole
// into a new file of a temporary name in its directory, then renamed into
// its place, so that a write that fails (a full disk) leaves the file that
// was there as it was and no file cut short; an existing file's permission
// bits go over to the new one. Directories are made and opened as
// DirsBelow does, never through a link; a link, a hard-linked file or a
// special file in a file's place is refused.
class Places {
 public:
  explicit Places(const fs::path& root) : dirs_(root) {}

  void make_dirs(const std::string& name) { dirs_.dir(name, name); }

  void write(const std::string& name, const StagedMember& staged) {
    std::string parent, leaf;
    split(name, parent, leaf);
    const std::shared_ptr<const FileDescriptor> dir = dirs_.dir(parent, name);
    struct stat st;
    const bool existing = ::fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!existing && errno != ENOENT) fail(name, errno);
    if (existing) {
      if (S_ISLNK(st.st_mode)) throw RefusedPlace("a link in the way");
      if (S_ISDIR(st.st_mode)) fail(name, EISDIR);
      if (!S_ISREG(st.st_mode)) throw RefusedPlace("a special file in the way");
      if (st.st_nlink > 1) throw RefusedPlace("a link in the way");
    }
    std::string temp;
    FileDescriptor file;
    for (int attempt = 0; !file; ++attempt) {
      temp = ".brenlo-" + random_hex() + ".part";
      file = FileDescriptor(::openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!file && (errno != EEXIST || attempt == 16)) fail(name, errno);
    }
    struct Unlink {
      int dir;
      const std::string& temp;
      bool armed = true;
      ~Unlink() {
        if (armed) ::unlinkat(dir, temp.c_str(), 0);
      }
    } unlink_temp{dir->get(), temp};
    if (existing && ::fchmod(file.get(), st.st_mode & 07777) != 0) fail(name, errno);
    staged.write_into(std::move(file));
    if (::renameat(dir->get(), temp.c_str(), dir->get(), leaf.c_str()) != 0) fail(name, errno);
    unlink_temp.armed = false;
  }

 private:
  // The directory part and the last component of a "/"-separated name,
  // less empty and "." components.
  static void split(const std::string& name, std::string& parent, std::string& leaf) {
    size_t start = 0;
    while (start <= name.size()) {
      size_t end = name.find('/', start);
      if (end == std::string::npos) end = name.size();
      const std::string part = name.substr(start, end - start);
      if (part == "..") throw RefusedPlace("a \"..\" in the name");
      if (!part.empty() && part != ".") {
        if (!leaf.empty()) parent += (parent.empty() ? "" : "/") + leaf;
        leaf = part;
      }
      start = end + 1;
    }
    if (leaf.empty()) fail(name, EISDIR);
  }

  static std::string random_hex() {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(engine()));
    return text;
  }

  DirsBelow dirs_;
};

}  // namespace

OutputFilesNotWritten::OutputFilesNotWritten(const std::string& what, std::vector<std::string> names)
    : std::runtime_error(what), names_(std::move(names)) {}

bool is_unsafe_member_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return true;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return true;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

void write_output_files(const fs::path& archive, const fs::path& project_dir, const fs::path& scratch_dir,
                        std::ostream& out, size_t workers, std::ostream& notices) {
  ZipReader reader(archive);
  const std::vector<ZipEntry>& entries = reader.entries();
  std::vector<bool> wanted(entries.size());
  size_t files = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    wanted[i] = !entries[i].is_directory && !is_unsafe_member_name(entries[i].name);
    files += wanted[i];
  }
  out << "📦 Output ZIP contains:\n";
  ReadAhead ahead(reader, wanted, scratch_dir, files > 1 ? std::min(workers, files) : 0);
  Places places(project_dir);
  // The files from member `from` on, none of them written.
  auto not_written = [&](size_t from) {
    std::vector<std::string> names;
    for (size_t k = from; k < entries.size(); ++k)
      if (wanted[k] && !entries[k].is_directory) names.push_back(entries[k].name);
    return names;
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    throw_if_cancelled();
    const ZipEntry& entry = entries[i];
    Slot& slot = ahead.take(i);
    out << " - " << entry.name << "\n" << std::flush;
    if (is_unsafe_member_name(entry.name)) {
      ahead.done(i);
      continue;
    }
    try {
      if (entry.is_directory) {
        places.make_dirs(entry.name);
      } else {
        if (slot.failure) std::rethrow_exception(slot.failure);
        places.write(entry.name, *slot.staged);
      }
    } catch (const RefusedPlace& e) {
      notices << "⚠️ Not written: " << entry.name << " (" << e.what() << ")\n" << std::flush;
    } catch (const LocalWriteError& e) {
      throw OutputFilesNotWritten(e.what(), not_written(i));
    }
    ahead.done(i);
  }
}

}  // namespace brenlo::client
