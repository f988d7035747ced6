// An open file descriptor that closes itself, and complete writes to one.
// The programs' file code is written against raw descriptors (openat,
// pwritev, fdatasync) where the standard streams cannot go; this is the
// one owner and the one read and write loops they share. Any thread may use its own
// descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace brenlo {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  ~FileDescriptor();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now, so that a failure (a delayed write error) is seen: throws
  // std::runtime_error "cannot write {what}: ..." when it fails.
  void close(const std::string& what);

 private:
  int fd_ = -1;
};

// Writes all of `size` bytes, retrying short and interrupted writes; 0 when
// done, else the errno of the write that failed.
int write_fully(int fd, const char* data, size_t size);

// Reads all of `size` bytes at `offset`, retrying short and interrupted
// reads: 0 when done, kEndOfFile when the file ends first, else the errno
// of the read that failed.
inline constexpr int kEndOfFile = -1;
int read_fully_at(int fd, void* data, size_t size, uint64_t offset);

// write_fully, throwing std::runtime_error "cannot write {what}: ..." (a
// std::system_error with the errno) when it fails.
void write_all(int fd, const char* data, size_t size, const std::string& what);

}  // namespace brenlo
