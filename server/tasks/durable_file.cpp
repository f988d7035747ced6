/*
 * Reads files for the task store with plain system calls, retrying interrupted reads and throwing
 * the errno with the file's name on other failures. It also recognises a full disk from an
 * exception and finds where the last complete line of a file ends.
 */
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

[[noreturn]] void fail(const std::string& what, const fs::path& name) { throw_file_error(errno, what, name); }

}  // namespace

bool is_out_of_space(const std::exception& e) {
  const auto* error = dynamic_cast<const std::system_error*>(&e);
  if (!error) return false;
  const std::error_code& code = error->code();
  // The number is an errno only in these two categories; elsewhere the same value may mean
  // something else.
  if (code.category() != std::generic_category() && code.category() != std::system_category()) return false;
  return code.value() == ENOSPC || code.value() == EDQUOT;
}

std::string read_whole_file(const fs::path& path, bool& found) {
  found = false;
  // With O_NOFOLLOW a symbolic link as the last component is an error that throws, not a missing
  // file.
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
    // Blocks are read from the end backwards: with a size of 100000 the first covers 34464 to
    // 100000, the next 0 to 34464.
    const uint64_t start = end > sizeof buffer ? end - sizeof buffer : 0;
    const auto want = static_cast<size_t>(end - start);
    ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(start));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read", name);
    }
    // A short read means the file holds fewer bytes than `size` promised; pread sets no errno for
    // that, so EIO is set here.
    if (static_cast<size_t>(n) != want) {
      errno = EIO;
      fail("read", name);
    }
    for (size_t i = want; i > 0; --i) {
      // i is one past the newline, so the sum counts it: "ab\ncd" with size 5 gives 3.
      if (buffer[i - 1] == '\n') return start + i;
    }
    end = start;
  }
  return 0;
}

}  // namespace brenlo::server
