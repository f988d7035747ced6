// Private temporary files and directories in the system's temporary
// directory, and a guard that removes one when its owner is done.
#pragma once

#include <filesystem>
#include <string_view>

namespace brenlo {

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
