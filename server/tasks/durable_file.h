// Small file-system steps that the task store builds its durability on:
// complete positioned writes, syncing files and directories, and finding the
// end of the last complete "\n"-terminated entry of a file, and telling a
// full disk from other failures. Any thread may call them; they throw
// std::system_error (a std::runtime_error) naming the file and keeping the
// errno on failure.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/file_descriptor.h"

namespace brenlo::server {

// Whether `e` says that the disk (or the user's quota) is full: a
// std::system_error of ENOSPC or EDQUOT.
bool is_out_of_space(const std::exception& e);

// Throws std::system_error "cannot {what} {name}: {errno text}" for `err`.
[[noreturn]] void throw_file_error(int err, const std::string& what, const std::filesystem::path& name);

// A seam for tests: while set to an errno (ENOSPC plays a full disk), the
// writes of write_all_at and write_file_synced fail with it; 0 lets them
// through again.
void fail_writes_for_tests(int err);

// Writes all of `parts` at `offset` (retrying short writes): the positioned,
// gathering form of write_all, for the journal and output files whose
// entries are appended at a known end as one write of several pieces.
void write_all_at(int fd, const iovec* parts, int count, uint64_t offset, const std::filesystem::path& name);

// fdatasync, throwing on failure.
void sync_data(int fd, const std::filesystem::path& name);

// Syncs a directory, so that names created, renamed or removed in it last.
void sync_directory(const std::filesystem::path& dir);

// Syncs the contents of an existing file; false when it does not exist.
bool sync_file(const std::filesystem::path& path);

// Writes `text` to `temp`, syncs it and renames it to `target`. The caller
// syncs the directories involved.
void write_file_synced(const std::filesystem::path& temp, const std::filesystem::path& target,
                       std::string_view text);

// The whole file as text; `found` is false (and the text empty) when the
// file does not exist.
std::string read_whole_file(const std::filesystem::path& path, bool& found);

// The length of the file's first `size` bytes up to and including its last
// "\n": what remains once a half-written last entry is cut off.
uint64_t complete_entries_length(int fd, uint64_t size, const std::filesystem::path& name);

}  // namespace brenlo::server
