// Writing files below a directory without ever leaving it through a link.
// Each directory on the way is opened relative to the one before it and
// must not be a symbolic link, nor may the file itself; a file with other
// names (hard links) or one that is not a regular file is not written
// either. Links that stay inside the directory are refused all the same:
// one simple rule, and nothing to resolve. Used by the client for the
// output archive (FilesBelow, one thread) and by the runner for the project
// archive (DirsBelow, shared by several threads at once), each call on the
// calling thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_descriptor.h"
#include "common/mutex.h"

namespace brenlo {

// A place below the root that is not written, for the reason in what(),
// such as "a link in the way".
class RefusedPlace : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Creates the directory `relative` ("/"-separated, empty and "."
// components skipped) below `root`, with its missing parents. Throws
// RefusedPlace for a link or a ".." on the way, std::runtime_error for
// other failures (a file where a directory must be, no permission).
void make_dirs_below(const std::filesystem::path& root, std::string_view relative);

// Opens the file `relative` below `root` for writing, after make_dirs_below
// for its directory. A missing file is created (mode 0666 less the umask);
// an existing one is emptied and keeps its permission bits. Throws as
// make_dirs_below does, and RefusedPlace also for a link, a hard-linked
// file or a special file (a FIFO, say) in the file's place.
FileDescriptor open_file_below(const std::filesystem::path& root, std::string_view relative);

// open_file_below and make_dirs_below for many files below one root, on
// one thread: the directory of the last file opened is kept open, so that
// files written one after another into the same directory walk the way to
// it once. Nothing writes links below the root meanwhile (the files it
// writes are plain files), so the directory it keeps is the one a new walk
// would find.
class FilesBelow {
 public:
  explicit FilesBelow(std::filesystem::path root);
  FilesBelow(const FilesBelow&) = delete;
  FilesBelow& operator=(const FilesBelow&) = delete;
  ~FilesBelow();

  void make_dirs(std::string_view relative);
  FileDescriptor open_file(std::string_view relative);

 private:
  std::filesystem::path root_;
  std::vector<std::string> dir_parts_;  // the way to dir_
  FileDescriptor dir_;
};

// The directories below one root for several threads writing files there
// at once: each directory on the way is made and opened once, relative to
// the one before it and never through a link, and kept open for the files
// written into it afterwards, so that a file costs no walk at all. Up to
// kKeptOpen directories stay open; beyond that the ones kept are let go
// and walks start again from the nearest one still open (the root at
// worst). As for FilesBelow, nothing writes links below the root
// meanwhile. Any thread may call it.
class DirsBelow {
 public:
  // Opens the root; should that fail, every dir() throws the failure.
  explicit DirsBelow(const std::filesystem::path& root);
  DirsBelow(const DirsBelow&) = delete;
  DirsBelow& operator=(const DirsBelow&) = delete;
  ~DirsBelow();

  // The directory `relative` (as make_dirs_below takes it; empty for the
  // root), made with its missing parents, open. `what` names the entry it
  // is wanted for in error messages. Throws as make_dirs_below does.
  std::shared_ptr<const FileDescriptor> dir(std::string_view relative, const std::string& what);

  static constexpr size_t kKeptOpen = 256;

 private:
  std::shared_ptr<const FileDescriptor> root_;
  int root_error_ = 0;
  Mutex mutex_;
  std::map<std::string, std::shared_ptr<const FileDescriptor>, std::less<>> open_ GUARDED_BY(mutex_);  // by relative path
};

// Opens the file `name` (a single component) in the open directory `dir`,
// as open_file_below does; `what` names it in error messages.
FileDescriptor open_file_in(int dir, const std::string& name, const std::string& what);

}  // namespace brenlo
