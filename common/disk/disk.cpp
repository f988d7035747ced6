/*
 * Carries out file writes, syncs, renames and removals with POSIX calls and turns their failures
 * into std::system_error. The Disk methods open files themselves but write, sync and rename
 * through the virtual calls, so a derived disk such as PowerLossDisk sees those steps. Replacing a
 * file runs in a fixed order: write the temporary file, sync it, close it, rename it, sync the
 * directory. The one piece of mutable shared state is the injected test error, an atomic that
 * write_at reads once per call.
 */
#include "common/disk/disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <vector>

#include "common/file_descriptor.h"

namespace brenlo {

namespace fs = std::filesystem;

namespace {

std::atomic<int> injected_write_error{0};

[[noreturn]] void fail(const std::string& what, const fs::path& name) { throw_file_error(errno, what, name); }

}  // namespace

void throw_file_error(int err, const std::string& what, const fs::path& name) {
  throw std::system_error(err, std::generic_category(), "cannot " + what + " " + name.string());
}

void fail_writes_for_tests(int err) { injected_write_error = err; }

Disk& real_disk() {
  static PosixDisk disk;
  return disk;
}

bool Disk::sync_file(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return false;
    fail("open", path);
  }
  sync_all(fd.get(), path);
  return true;
}

void Disk::write_file_synced(const fs::path& temp, const fs::path& target, std::string_view text) {
  {
    // O_TRUNC lets a leftover temporary file be reused. O_RDWR lets PowerLossDisk::record_file
    // read the contents back through this same handle.
    FileDescriptor fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) fail("create", temp);
    iovec part{const_cast<char*>(text.data()), text.size()};
    write_at(fd.get(), &part, 1, 0, temp);
    sync_all(fd.get(), temp);
  }
  // Renamed only after the sync, so `target` never names contents that are not yet on disk; a
  // throw before this leaves the old `target` untouched.
  rename(temp, target);
}

void Disk::replace_file(const fs::path& temp, const fs::path& target, std::string_view text) {
  write_file_synced(temp, target, text);
  fs::path dir = target.parent_path();
  // A bare file name has an empty parent path, which stands for the current directory.
  sync_directory(dir.empty() ? fs::path(".") : dir);
}

void PosixDisk::write_at(int fd, const iovec* parts, int count, uint64_t offset, const fs::path& name) {
  // A copy, because the loop below moves the pieces' start and length after a short write.
  std::vector<iovec> left(parts, parts + count);
  size_t first = 0;
  if (int err = injected_write_error.load(); err != 0) throw_file_error(err, "write", name);
  while (first < left.size()) {
    ssize_t n = ::pwritev(fd, left.data() + first, static_cast<int>(left.size() - first), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", name);
    }
    offset += static_cast<uint64_t>(n);
    // Drops the pieces written whole and trims the one cut short. With pieces of 5 and 10 bytes
    // and n = 8, the first is dropped, done becomes 3, and the second goes on from its byte 3 with
    // 7 left. Empty pieces are dropped too, so an empty write ends.
    auto done = static_cast<size_t>(n);
    while (first < left.size() && done >= left[first].iov_len) done -= left[first++].iov_len;
    if (first < left.size()) {
      left[first].iov_base = static_cast<char*>(left[first].iov_base) + done;
      left[first].iov_len -= done;
    }
  }
}

void PosixDisk::sync_data(int fd, const fs::path& name) {
#ifdef __APPLE__
  const int rc = ::fsync(fd);
#else
  const int rc = ::fdatasync(fd);
#endif
  if (rc != 0) fail("sync", name);
}

void PosixDisk::sync_all(int fd, const fs::path& name) {
  if (::fsync(fd) != 0) fail("sync", name);
}

void PosixDisk::sync_directory(const fs::path& dir) {
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) fail("open", dir);
  if (::fsync(fd.get()) != 0) fail("sync", dir);
}

void PosixDisk::rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail("rename " + from.string() + " to", to);
}

bool PosixDisk::remove(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  fail("remove", path);
}

void PosixDisk::start_writeback(int fd, uint64_t offset, uint64_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
  ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
  (void)fd, (void)offset, (void)length;
#endif
}

}  // namespace brenlo
