// Writing a run's output archive into the project directory: every member
// is listed, and each one whose name stays inside the project is written
// there once it has been read whole with its checksum verified. Nothing is
// written outside the project whatever links it holds: a member with a
// symbolic link on its way or in its place (even one pointing inside the
// project), a hard-linked file or a special file in its place is refused
// (see common/file_below.h). Called on the client's main thread; the
// reading runs on worker threads of its own.
#pragma once

#include <filesystem>
#include <iostream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/parallel_each.h"

namespace brenlo::client {

// True for a member name that must not be written: empty, absolute (a
// leading "/" or "\", or a drive letter), or with a ".." component, with
// "/" and "\" both counting as separators.
bool is_unsafe_member_name(std::string_view name);

// The output files could not be written here; what() says why.
class OutputFilesNotWritten : public std::runtime_error {
 public:
  OutputFilesNotWritten(const std::string& what, std::vector<std::string> names);
  // The files not written: the one that failed and the files after it.
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
};

// Prints "📦 Output ZIP contains:" and " - {name}" for each member, writing
// the safe ones into `project_dir`, in archive order. Each member is first
// read whole with its checksum verified, held in memory when small and
// otherwise in a file in `scratch_dir`, then copied into a new file of a
// temporary name beside its target and renamed into its place, so that a
// member that fails (also while it is written: a full disk) leaves an
// existing file untouched and no file cut short; an existing file's
// permission bits are kept. `workers` threads read members
// ahead of the one being written, each with a handle of its own on the
// archive, within a bounded count and memory. A refused member is followed,
// on `notices` (standard error: standard output carries only the listing),
// by the line "⚠️ Not written: {name} ({reason})" and the rest are written.
// Throws on the first member that fails otherwise (listed, not written);
// the members after it are neither listed nor written. A failure to write
// on this side (the project or the scratch directory: no space left, say)
// throws OutputFilesNotWritten, naming the files left unwritten. Throws Cancelled
// before the next member once the client is cancelled.
void write_output_files(const std::filesystem::path& archive, const std::filesystem::path& project_dir,
                        const std::filesystem::path& scratch_dir, std::ostream& out,
                        size_t workers = worker_count(), std::ostream& notices = std::cerr);

}  // namespace brenlo::client
