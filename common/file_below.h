// Writing files below a directory without ever leaving it through a link.
// Each directory on the way is opened relative to the one before it and
// must not be a symbolic link, nor may the file itself; a file with other
// names (hard links) or one that is not a regular file is not written
// either. Links that stay inside the directory are refused all the same:
// one simple rule, and nothing to resolve. Used by the client for the
// output archive and by the runner for the project archive (by several
// threads at once), each call on the calling thread.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_descriptor.h"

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

}  // namespace brenlo
