// Small helpers the unit tests of all three programs share: files written
// and read whole, and the members of a zip archive. Any test thread may
// call them; they throw or fail the test on error.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace brenlo::test_support
