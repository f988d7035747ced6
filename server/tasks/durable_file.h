// Small file-system helpers of the task store beside the disk layer
// (common/disk/disk.h, which owns every write and sync that durability
// rests on): reading a file whole, finding the end of the last complete
// "\n"-terminated entry of a file, and telling a full disk from other
// failures. Any thread may call them; they throw
// std::system_error (a std::runtime_error) naming the file and keeping the
// errno on failure.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/disk/disk.h"
#include "common/file_descriptor.h"

namespace brenlo::server {

// Whether `e` says that the disk (or the user's quota) is full: a
// std::system_error of ENOSPC or EDQUOT.
bool is_out_of_space(const std::exception& e);

// The whole file as text; `found` is false (and the text empty) when the
// file does not exist.
std::string read_whole_file(const std::filesystem::path& path, bool& found);

// The length of the file's first `size` bytes up to and including its last
// "\n": what remains once a half-written last entry is cut off.
uint64_t complete_entries_length(int fd, uint64_t size, const std::filesystem::path& name);

}  // namespace brenlo::server
