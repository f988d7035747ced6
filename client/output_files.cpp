#include "client/output_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/cancellation.h"
#include "common/file_below.h"
#include "common/file_descriptor.h"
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

[[noreturn]] void fail(const std::string& name, int err) {
  throw std::runtime_error("cannot write " + name + ": " + std::strerror(err));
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
      write_all(spill_.get(), memory_.data(), memory_.size(), name_);
      std::string().swap(memory_);
    }
    write_all(spill_.get(), data, size, name_);
  }

  // Writes the member into `target`, opened for writing and empty.
  void write_into(FileDescriptor target) const {
    if (!spilled_) {
      write_all(target.get(), memory_.data(), memory_.size(), name_);
    } else {
      std::vector<char> buffer(256 * 1024);
      for (off_t offset = 0;;) {
        ssize_t n = ::pread(spill_.get(), buffer.data(), buffer.size(), offset);
        if (n < 0) {
          if (errno == EINTR) continue;
          fail(name_, errno);
        }
        if (n == 0) break;
        write_all(target.get(), buffer.data(), static_cast<size_t>(n), name_);
        offset += n;
      }
    }
    target.close(name_);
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
      std::lock_guard<std::mutex> lock(mutex_);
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
    std::unique_lock<std::mutex> lock(mutex_);
    wanted_index_ = index;
    ready_.wait(lock, [&] { return slots_[index].ready; });
    return slots_[index];
  }

  // Member `index` is written: its memory goes to the members after it.
  // Workers waiting for room are woken once half the room is free, so
  // that they read on in bursts rather than one member per wake-up.
  void done(size_t index) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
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
  // Called with the mutex held.
  bool room_for_next() const {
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
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [&] { return stopping_ || next_ == slots_.size() || room_for_next(); });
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
        std::lock_guard<std::mutex> lock(mutex_);
        slots_[index] = std::move(slot);
        awaited = index == wanted_index_;
      }
      if (awaited) ready_.notify_one();
    }
  }

  ZipReader& reader_;
  const std::vector<bool>& wanted_;
  const fs::path scratch_dir_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable ready_;  // the writer waits for its member
  std::condition_variable room_;   // workers wait for room to read ahead
  size_t wanted_index_ = 0;        // the member the writer waits for
  size_t next_ = 0;     // the next member to read
  size_t written_ = 0;  // the members before this one are written
  size_t held_ = 0;     // bytes of memory the members read ahead may take
  std::atomic<bool> stopping_{false};  // written under the mutex
  std::vector<std::thread> threads_;
};

}  // namespace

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
                        std::ostream& out, size_t workers) {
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
  FilesBelow places(project_dir);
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
        slot.staged->write_into(places.open_file(entry.name));
      }
    } catch (const RefusedPlace& e) {
      out << "⚠️ Not written: " << entry.name << " (" << e.what() << ")\n" << std::flush;
    }
    ahead.done(i);
  }
}

}  // namespace brenlo::client
