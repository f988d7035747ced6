/*
 * Simulates a power loss by keeping in memory what each sync made durable and rebuilding the tree
 * from that. The constructor walks the root and records it; later each sync runs for real first
 * and then updates the record under the mutex, unless the power is cut. File contents and
 * directory entries are kept in two maps keyed by device and inode, so names and data survive
 * independently. lose_power() empties the root, recreates it from the maps and records the result
 * afresh, since the recreated files have new inodes.
 */
#include "common/disk/power_loss_disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "common/file_descriptor.h"

namespace brenlo {

namespace fs = std::filesystem;

namespace {

#ifdef __APPLE__
struct timespec modified_time(const struct stat& st) { return st.st_mtimespec; }
#else
struct timespec modified_time(const struct stat& st) { return st.st_mtim; }
#endif

// Reads from offset 0 to the end with pread, which leaves the handle's own file position where its
// owner had it.
std::string read_contents(int fd, const fs::path& name) {
  std::string text;
  char buffer[1 << 16];
  for (uint64_t at = 0;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_file_error(errno, "read", name);
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
}

}  // namespace

PowerLossDisk::PowerLossDisk(fs::path root) : root_(std::move(root)) {
  MutexLock lock(mutex_);
  record_tree(root_);
}

// Replaces the record of the file's inode with its present contents, mode and modification time.
// Anything but a regular file is ignored.
void PowerLossDisk::record_file(int fd, const fs::path& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_file_error(errno, "stat", name);
  if (!S_ISREG(st.st_mode)) return;
  SyncedFile& file = files_[{st.st_dev, st.st_ino}];
  if (::fcntl(fd, F_GETFL) & O_WRONLY) {
    // Written through a handle that cannot read: read by its name.
    FileDescriptor named(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat named_st {};
    // The name may have come to mean another file since `fd` was opened, so its inode and device
    // must match before its contents are recorded.
    if (!named || ::fstat(named.get(), &named_st) != 0 || named_st.st_ino != st.st_ino || named_st.st_dev != st.st_dev)
      throw std::logic_error("cannot read the file synced as " + name.string());
    file.contents = read_contents(named.get(), name);
  } else {
    file.contents = read_contents(fd, name);
  }
  file.mode = st.st_mode & 07777;
  file.modified = modified_time(st);
}

PowerLossDisk::Entries PowerLossDisk::read_entries(const fs::path& dir) const {
  Entries entries;
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) throw_file_error(errno, "read", dir);
  while (dirent* item = ::readdir(listing)) {
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // lstat does not follow symbolic links, so they are left out by the type check below. An entry
    // that cannot be examined, such as one removed since it was listed, is skipped.
    if (::lstat((dir / name).c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;  // nothing else is kept here
    entries[name] = Entry{S_ISDIR(st.st_mode), {st.st_dev, st.st_ino}};
  }
  ::closedir(listing);
  return entries;
}

void PowerLossDisk::record_tree(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw_file_error(errno, "stat", dir);
  if (dir == root_) root_inode_ = {st.st_dev, st.st_ino};
  Entries entries = read_entries(dir);
  directories_[{st.st_dev, st.st_ino}] = entries;
  for (const auto& [name, entry] : entries) {
    if (entry.directory) {
      record_tree(dir / name);
      continue;
    }
    FileDescriptor fd(::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) throw_file_error(errno, "open", dir / name);
    record_file(fd.get(), dir / name);
  }
}

void PowerLossDisk::sync_data(int fd, const fs::path& name) {
  // The real sync comes first: if it throws, nothing is counted or recorded. The count still rises
  // after cut_power(), only the recording stops.
  PosixDisk::sync_data(fd, name);
  MutexLock lock(mutex_);
  ++file_syncs_;
  if (!cut_) record_file(fd, name);
}

void PowerLossDisk::sync_all(int fd, const fs::path& name) {
  PosixDisk::sync_all(fd, name);
  MutexLock lock(mutex_);
  ++file_syncs_;
  if (!cut_) record_file(fd, name);
}

void PowerLossDisk::sync_directory(const fs::path& dir) {
  PosixDisk::sync_directory(dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throw_file_error(errno, "stat", dir);
  Entries entries = read_entries(dir);
  MutexLock lock(mutex_);
  ++directory_syncs_;
  // Replaces the whole listing, so names removed since the last sync go as well. Only this
  // directory's own entries are recorded, not those of its subdirectories.
  if (!cut_) directories_[{st.st_dev, st.st_ino}] = std::move(entries);
}

void PowerLossDisk::cut_power() {
  MutexLock lock(mutex_);
  cut_ = true;
}

// Creates the recorded entries of `inode` inside `dir`, which must already exist. A file listed
// under two names, for instance after a move where only the new directory was synced, comes back
// as two separate files.
void PowerLossDisk::rebuild(const fs::path& dir, const Inode& inode, int depth) const {
  // Listings synced at different times can form a loop: if `a` was synced holding `b`, and `b`
  // later synced holding `a`, the recursion would never end without this limit.
  if (depth > 64) throw std::logic_error("directories nested too deep below " + root_.string());
  auto listed = directories_.find(inode);
  if (listed == directories_.end()) return;  // made, named, never synced: empty
  for (const auto& [name, entry] : listed->second) {
    const fs::path path = dir / name;
    if (entry.directory) {
      if (::mkdir(path.c_str(), 0700) != 0) throw_file_error(errno, "create", path);
      rebuild(path, entry.inode, depth + 1);
      continue;
    }
    auto synced = files_.find(entry.inode);
    const SyncedFile empty;
    const SyncedFile& file = synced == files_.end() ? empty : synced->second;
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) throw_file_error(errno, "create", path);
    if (int err = write_fully(fd.get(), file.contents.data(), file.contents.size())) throw_file_error(err, "write", path);
    // Set explicitly because the file was created with 0600. The times come last, as writing the
    // contents changes them.
    if (::fchmod(fd.get(), file.mode) != 0) throw_file_error(errno, "chmod", path);
    if (synced != files_.end()) {
      const struct timespec times[2] = {file.modified, file.modified};
      ::futimens(fd.get(), times);
    }
  }
}

void PowerLossDisk::lose_power() {
  MutexLock lock(mutex_);
  cut_ = true;
  // Every directory below the root is made again from what was synced.
  for (const auto& item : fs::directory_iterator(root_)) {
    std::error_code ec;
    // Removing a directory's contents needs owner permissions on it, which a test may have taken
    // away. An error here is ignored, and remove_all reports what it cannot delete.
    fs::permissions(item.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(item.path());
  }
  rebuild(root_, root_inode_, 0);
  files_.clear();
  directories_.clear();
  record_tree(root_);
  cut_ = false;
}

size_t PowerLossDisk::file_syncs() const {
  MutexLock lock(mutex_);
  return file_syncs_;
}

size_t PowerLossDisk::directory_syncs() const {
  MutexLock lock(mutex_);
  return directory_syncs_;
}

}  // namespace brenlo
