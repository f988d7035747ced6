#include "server/tasks/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace brenlo::server {

namespace fs = std::filesystem;

namespace {

std::atomic<int> injected_write_error{0};

[[noreturn]] void fail(const std::string& what, const fs::path& name) { throw_file_error(errno, what, name); }

}  // namespace

bool is_out_of_space(const std::exception& e) {
  const auto* error = dynamic_cast<const std::system_error*>(&e);
  if (!error) return false;
  const std::error_code& code = error->code();
  if (code.category() != std::generic_category() && code.category() != std::system_category()) return false;
  return code.value() == ENOSPC || code.value() == EDQUOT;
}

void throw_file_error(int err, const std::string& what, const fs::path& name) {
  throw std::system_error(err, std::generic_category(), "cannot " + what + " " + name.string());
}

void fail_writes_for_tests(int err) { injected_write_error = err; }

void write_all_at(int fd, const iovec* parts, int count, uint64_t offset, const fs::path& name) {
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
    auto done = static_cast<size_t>(n);
    while (first < left.size() && done >= left[first].iov_len) done -= left[first++].iov_len;
    if (first < left.size()) {
      left[first].iov_base = static_cast<char*>(left[first].iov_base) + done;
      left[first].iov_len -= done;
    }
  }
}

void sync_data(int fd, const fs::path& name) {
  if (::fdatasync(fd) != 0) fail("sync", name);
}

void sync_directory(const fs::path& dir) {
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) fail("open", dir);
  if (::fsync(fd.get()) != 0) fail("sync", dir);
}

bool sync_file(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return false;
    fail("open", path);
  }
  if (::fsync(fd.get()) != 0) fail("sync", path);
  return true;
}

void write_file_synced(const fs::path& temp, const fs::path& target, std::string_view text) {
  {
    FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) fail("create", temp);
    iovec part{const_cast<char*>(text.data()), text.size()};
    write_all_at(fd.get(), &part, 1, 0, temp);
    if (::fsync(fd.get()) != 0) fail("sync", temp);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) fail("rename " + temp.string() + " to", target);
}

std::string read_whole_file(const fs::path& path, bool& found) {
  found = false;
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return {};
    fail("open", path);
  }
  found = true;
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read", path);
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

uint64_t complete_entries_length(int fd, uint64_t size, const fs::path& name) {
  char buffer[1 << 16];
  uint64_t end = size;
  while (end > 0) {
    const uint64_t start = end > sizeof buffer ? end - sizeof buffer : 0;
    const auto want = static_cast<size_t>(end - start);
    ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(start));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read", name);
    }
    if (static_cast<size_t>(n) != want) {
      errno = EIO;
      fail("read", name);
    }
    for (size_t i = want; i > 0; --i) {
      if (buffer[i - 1] == '\n') return start + i;
    }
    end = start;
  }
  return 0;
}

}  // namespace brenlo::server
