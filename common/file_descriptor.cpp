/*
 * Owns raw descriptors and repeats write and pread until the whole buffer is done. The loops
 * return errors as numbers; write_all and close throw them as std::system_error.
 */
#include "common/file_descriptor.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace brenlo {

namespace {

// With its errno kept, so that a full disk can be told from other failures.
std::system_error write_failure(const std::string& what, int err) {
  return std::system_error(err, std::generic_category(), "cannot write " + what);
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // An object moved onto itself would otherwise close the descriptor it is to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

void FileDescriptor::close(const std::string& what) {
  int fd = fd_;
  // Given up before the system call, so that the destructor does not close the same number again
  // after a throw.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) throw write_failure(what, errno);
}

int write_fully(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // When 3,000 of 8,192 bytes were taken, the next write starts at byte 3,000 with 5,192 left.
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

int read_fully_at(int fd, void* data, size_t size, uint64_t offset) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::pread(fd, at, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return kEndOfFile;
    at += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return 0;
}

void write_all(int fd, const char* data, size_t size, const std::string& what) {
  if (int err = write_fully(fd, data, size)) throw write_failure(what, err);
}

}  // namespace brenlo
