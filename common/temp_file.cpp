/*
 * Creates uniquely named temporary files and directories with mkstemp and its relatives, and
 * implements the moving and removal of TempPath. Files made beside kept ones carry the prefix that
 * is_temp_name looks for; make_temp_file and make_temp_dir use the system's temporary directory
 * and the caller's prefix.
 */
#include "common/temp_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace brenlo {

namespace fs = std::filesystem;

std::string temp_name(std::string_view what) { return std::string(kTempNamePrefix) + std::string(what); }

bool is_temp_name(std::string_view name) { return name.starts_with(kTempNamePrefix); }

int create_temp_file_in(const fs::path& dir, std::string_view what, fs::path& path) {
  std::string tmpl = (dir / (temp_name(what) + "-XXXXXX")).string();
  // mkstemp replaces the X's inside the buffer, so afterwards `tmpl` holds the real name.
  int fd = mkstemp(tmpl.data());
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a file in " + dir.string());
  path = tmpl;
  return fd;
}

fs::path make_temp_file(std::string_view suffix, std::string_view prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  tmpl += suffix;
  // The suffix length tells mkstemps where the X's end: 4 for ".zip".
  int fd = mkstemps(tmpl.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw std::runtime_error(std::string("cannot create a temporary file: ") + std::strerror(errno));
  close(fd);
  return tmpl;
}

fs::path make_temp_dir(std::string_view prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!mkdtemp(tmpl.data()))
    throw std::runtime_error(std::string("cannot create a temporary directory: ") + std::strerror(errno));
  return tmpl;
}

TempPath& TempPath::operator=(TempPath&& other) noexcept {
  if (this != &other) {
    // The path held so far goes first, or no guard would own it any longer.
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

bool TempPath::remove() noexcept {
  if (path_.empty()) return true;
  std::error_code ec;
  fs::remove_all(path_, ec);
  // The path is kept so that a later call or the destructor tries again.
  if (ec) return false;
  path_.clear();
  return true;
}

}  // namespace brenlo
