#include "common/file_below.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace brenlo {

namespace {

std::runtime_error failure(const std::string& what, int err) {
  return std::runtime_error("cannot write " + what + ": " + std::strerror(err));
}

// The components of a "/"-separated relative path, less empty and "." ones.
std::vector<std::string> components(std::string_view relative) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    if (part == "..") throw RefusedPlace("a \"..\" in the name");
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// Why opening `name` in `dir` failed with `err`: a link there is refused,
// anything else is an error.
[[noreturn]] void explain(int dir, const std::string& name, int err, const std::string& what) {
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    throw RefusedPlace("a link in the way");
  throw failure(what, err);
}

// Opens (creating when missing) each of `parts` in turn below `root`.
FileDescriptor open_dirs(const std::filesystem::path& root, const std::vector<std::string>& parts,
                         const std::string& what) {
  FileDescriptor dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) throw failure(what, errno);
  for (const std::string& part : parts) {
    if (::mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST) explain(dir.get(), part, errno, what);
    FileDescriptor next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) explain(dir.get(), part, errno, what);
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

void make_dirs_below(const std::filesystem::path& root, std::string_view relative) {
  open_dirs(root, components(relative), std::string(relative));
}

namespace {

// Opens `name` in the open directory `dir` as open_file_below describes.
FileDescriptor open_in(int dir, const std::string& name, const std::string& what) {
  // A file made by this very call is a plain, empty file of one name:
  // nothing to check, nothing to empty, no flags to change.
  FileDescriptor made(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (made.get() >= 0) return made;
  if (errno != EEXIST) explain(dir, name, errno, what);
  // Something is there already (a link, a FIFO, a directory, a file): open
  // it not emptied yet, and without waiting for a reader should it be a FIFO.
  FileDescriptor file(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (file.get() < 0) {
    if (errno == ENXIO) throw RefusedPlace("a special file in the way");
    explain(dir, name, errno, what);
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) throw failure(what, errno);
  if (!S_ISREG(st.st_mode)) throw RefusedPlace("a special file in the way");
  if (st.st_nlink > 1) throw RefusedPlace("a link in the way");
  if (st.st_size != 0 && ::ftruncate(file.get(), 0) != 0) throw failure(what, errno);
  int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) throw failure(what, errno);
  return file;
}

}  // namespace

FileDescriptor open_file_in(int dir, const std::string& name, const std::string& what) {
  return open_in(dir, name, what);
}

FileDescriptor open_file_below(const std::filesystem::path& root, std::string_view relative) {
  const std::string what(relative);
  std::vector<std::string> parts = components(relative);
  if (parts.empty()) throw failure(what, EISDIR);
  const std::string name = parts.back();
  parts.pop_back();
  FileDescriptor dir = open_dirs(root, parts, what);
  return open_in(dir.get(), name, what);
}

FilesBelow::FilesBelow(std::filesystem::path root) : root_(std::move(root)) {}

FilesBelow::~FilesBelow() = default;

void FilesBelow::make_dirs(std::string_view relative) { make_dirs_below(root_, relative); }

FileDescriptor FilesBelow::open_file(std::string_view relative) {
  const std::string what(relative);
  std::vector<std::string> parts = components(relative);
  if (parts.empty()) throw failure(what, EISDIR);
  const std::string name = parts.back();
  parts.pop_back();
  if (!dir_ || parts != dir_parts_) {
    dir_ = FileDescriptor();
    dir_parts_.clear();
    dir_ = open_dirs(root_, parts, what);
    dir_parts_ = std::move(parts);
  }
  return open_in(dir_.get(), name, what);
}

DirsBelow::DirsBelow(const std::filesystem::path& root) {
  FileDescriptor fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) root_error_ = errno;
  else root_ = std::make_shared<const FileDescriptor>(std::move(fd));
}

DirsBelow::~DirsBelow() = default;

std::shared_ptr<const FileDescriptor> DirsBelow::dir(std::string_view relative, const std::string& what) {
  const std::vector<std::string> parts = components(relative);
  if (!root_) throw failure(what, root_error_);
  // The way as a key, and where each of its first k+1 components ends.
  std::string way;
  std::vector<size_t> ends;
  ends.reserve(parts.size());
  for (const std::string& part : parts) {
    if (!way.empty()) way += '/';
    way += part;
    ends.push_back(way.size());
  }
  std::shared_ptr<const FileDescriptor> at = root_;
  size_t known = 0;  // components of the way already open in `at`
  {
    MutexLock lock(mutex_);
    for (size_t k = parts.size(); k > 0; --k) {
      auto it = open_.find(std::string_view(way).substr(0, ends[k - 1]));
      if (it != open_.end()) {
        at = it->second;
        known = k;
        break;
      }
    }
  }
  for (size_t k = known; k < parts.size(); ++k) {
    const std::string& part = parts[k];
    if (::mkdirat(at->get(), part.c_str(), 0777) != 0 && errno != EEXIST) explain(at->get(), part, errno, what);
    FileDescriptor next(::openat(at->get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) explain(at->get(), part, errno, what);
    at = std::make_shared<const FileDescriptor>(std::move(next));
    MutexLock lock(mutex_);
    if (open_.size() >= kKeptOpen) open_.clear();  // the ones in use stay open with their users
    open_.emplace(way.substr(0, ends[k]), at);
  }
  return at;
}

}  // namespace brenlo
