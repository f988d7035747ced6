// Packing a project: the directory of the start file and everything below
// it, less virtual environments, hidden names, bytecode and installed
// packages, into a temporary ZIP archive for submission, or listed file by
// file for a submission by content.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/temp_file.h"

namespace brenlo::client {

struct ProjectArchive {
  TempPath scratch;                   // holds the archive; removed with this object
  std::filesystem::path archive;      // the ".zip" file inside `scratch`
  std::string entry;                  // the start file's bare name
  std::filesystem::path project_dir;  // absolute
};

// One file of a project as it would be packed.
struct ProjectFile {
  std::filesystem::path path;  // absolute
  std::string member;          // its name in the archive
  struct stat st;              // with links followed
};

struct ProjectListing {
  std::vector<ProjectFile> files;     // in archive order
  std::string entry;                  // the start file's bare name
  std::filesystem::path project_dir;  // absolute
};

// Why a project directory is one that is seldom meant to be sent whole:
// "the root directory", "a system directory" (/etc, /usr, /var, /bin and
// the like, and what lies below them, /var/tmp aside), "your home
// directory" or "a home directory" (one right below /home or /Users);
// empty for any other. `home` is the user's home directory (empty: none).
// Symbolic links are followed where the directory exists.
std::string risky_project_dir(const std::filesystem::path& dir, const std::filesystem::path& home);

// The exclusion rules, tested on a single name.
bool is_excluded_dir_name(std::string_view name);
bool is_excluded_file_name(std::string_view name);

// Packs the project of `start_file` (relative paths are taken from the
// current directory). Throws UsageError when the start file is not an
// existing regular file, std::runtime_error for a file that cannot be
// packed (unreadable, dated before 1980, a symbolic link that points
// nowhere). The archive is removed again when packing fails. Deflate
// level 1 by default: packing is what the user waits for before the upload,
// and it is half again as fast as level 6 for archives about 2% larger.
// `on_packed`, if set, is told the bytes of the project's files packed so
// far after each file.
// The files zip_project would pack, in the same order, with the same
// errors (except none about the archive itself).
ProjectListing list_project(const std::filesystem::path& start_file);

using PackProgress = std::function<void(uint64_t bytes_packed)>;
inline constexpr int kProjectPackLevel = 1;
ProjectArchive zip_project(const std::filesystem::path& start_file, int level = kProjectPackLevel,
                           const PackProgress& on_packed = {});

}  // namespace brenlo::client
