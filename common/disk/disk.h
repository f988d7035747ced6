// The one owner of the file-system calls that durability rests on: complete
// positioned writes, syncing files and directories, renaming and removing,
// and, built on them, writing a file whole to a temporary name, syncing it
// and renaming it into place. Every store and writer that promises that
// something outlives a power loss makes these calls through a Disk it is
// given (the real one unless a test passes PowerLossDisk, which records
// what was synced). Any thread may call them; they throw std::system_error
// (a std::runtime_error) naming the file and keeping the errno on failure.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace brenlo {

class Disk {
 public:
  virtual ~Disk() = default;

  // Writes all of `parts` at `offset` of the open file `fd` (retrying
  // short writes): the journal's and the output's entries are appended at
  // a known end as one write of several pieces.
  virtual void write_at(int fd, const iovec* parts, int count, uint64_t offset,
                        const std::filesystem::path& name) = 0;
  // The file's data (fdatasync): what a reader needs of it after a power
  // loss, its length included.
  virtual void sync_data(int fd, const std::filesystem::path& name) = 0;
  // The file's data and its metadata (fsync).
  virtual void sync_all(int fd, const std::filesystem::path& name) = 0;
  // A directory, so that names created, renamed or removed in it last.
  virtual void sync_directory(const std::filesystem::path& dir) = 0;
  // rename(2): replaces `to` whole.
  virtual void rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // unlink(2); false when there was nothing to remove.
  virtual bool remove(const std::filesystem::path& path) = 0;
  // Starts writing the file's pages back to the disk without waiting for
  // them (where the system can): a head start for a later sync, promising
  // nothing itself.
  virtual void start_writeback(int fd, uint64_t offset, uint64_t length) = 0;

  // Syncs the data and metadata of an existing file; false when it does
  // not exist.
  bool sync_file(const std::filesystem::path& path);
  // Writes `text` to `temp` (mode 0600, made or emptied), syncs it and
  // renames it to `target`. The caller syncs the directories involved.
  void write_file_synced(const std::filesystem::path& temp, const std::filesystem::path& target,
                         std::string_view text);
  // write_file_synced, then syncs `target`'s directory: the new contents
  // outlive a power loss once this returns.
  void replace_file(const std::filesystem::path& temp, const std::filesystem::path& target, std::string_view text);
};

// The disk of the running system: plain system calls.
class PosixDisk : public Disk {
 public:
  void write_at(int fd, const iovec* parts, int count, uint64_t offset, const std::filesystem::path& name) override;
  void sync_data(int fd, const std::filesystem::path& name) override;
  void sync_all(int fd, const std::filesystem::path& name) override;
  void sync_directory(const std::filesystem::path& dir) override;
  void rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  bool remove(const std::filesystem::path& path) override;
  void start_writeback(int fd, uint64_t offset, uint64_t length) override;
};

// The one PosixDisk every store uses unless given another.
Disk& real_disk();

// Throws std::system_error "cannot {what} {name}: {errno text}" for `err`.
[[noreturn]] void throw_file_error(int err, const std::string& what, const std::filesystem::path& name);

// A seam for tests: while set to an errno (ENOSPC plays a full disk), the
// writes of PosixDisk::write_at (and so of write_file_synced) fail with it;
// 0 lets them through again.
void fail_writes_for_tests(int err);

}  // namespace brenlo
