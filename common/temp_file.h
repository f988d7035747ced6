// Private temporary files and directories in the system's temporary
// directory, the one naming scheme of the temporary files a program makes
// beside the files it keeps (a state file written whole, an upload being
// received), and a guard that removes one when its owner is done. Any
// thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brenlo {

// Every temporary file made beside kept files begins with this prefix, so
// that one sweep finds what an interrupted program left.
inline constexpr std::string_view kTempNamePrefix = ".tmp-";

// The temporary name for `what` (".tmp-" + what): for a file that only one
// writer at a time makes, such as the draft of one task's state file.
std::string temp_name(std::string_view what);

// Whether a file name is one of temp_name()'s or create_temp_file_in()'s.
bool is_temp_name(std::string_view name);

// A new, empty file with mode 0600 named "<dir>/.tmp-<what>-XXXXXX" (the
// X's made unique), open for reading and writing: its descriptor, its path
// in `path`. Throws std::system_error (with the errno) when it cannot be
// made.
int create_temp_file_in(const std::filesystem::path& dir, std::string_view what, std::filesystem::path& path);

// A new empty file with mode 0600 whose name begins with `prefix` and
// ends with `suffix`.
std::filesystem::path make_temp_file(std::string_view suffix, std::string_view prefix = "brenlo-");

// A new directory with mode 0700 whose name begins with `prefix`.
std::filesystem::path make_temp_dir(std::string_view prefix = "brenlo-");

// Removes the path (recursively) when destroyed, unless released.
class TempPath {
 public:
  TempPath() = default;
  explicit TempPath(std::filesystem::path path) : path_(std::move(path)) {}
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  TempPath(TempPath&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempPath& operator=(TempPath&& other) noexcept;
  ~TempPath() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  // Removes now; returns false (and keeps the path) when removal failed.
  bool remove() noexcept;
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

}  // namespace brenlo
