// Small helpers the unit tests of all three programs share: files written
// and read whole, the members of a zip archive, and task records. Any test
// thread may call them; they throw or fail the test on error.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/task_record.h"

namespace brenlo::test_support {

// Writes `text` to `path`, creating its parent directories.
void write_file(const std::filesystem::path& path, const std::string& text);

// The whole contents of `path` ("" for a file that cannot be read).
std::string read_file(const std::filesystem::path& path);

// The permission bits of `path` (as 0600); throws when it does not exist.
unsigned mode_of(const std::filesystem::path& path);

// The names of an archive's members, sorted.
std::vector<std::string> zip_member_names(const std::filesystem::path& archive);

// The contents of the member called `name`, "<missing>" when there is none.
std::string zip_member(const std::filesystem::path& archive, const std::string& name);

// The `n`th of a series of valid task identifiers.
std::string task_id(int n);
// A record with that identifier and `entry`; `full` fills every option.
TaskRecord task_record(int n, const std::string& entry = "main.py", bool full = false);

}  // namespace brenlo::test_support
