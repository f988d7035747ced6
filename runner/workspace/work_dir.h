// A task's work directory, on the runner's task thread: unpacking the
// project archive so that every entry lands inside it, the start file
// check, the inventory of the files present before the run, and removing it
// all afterwards.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/parallel_each.h"
#include "common/zip_assembly.h"
#include "common/zip_reader.h"

namespace brenlo::runner {

#ifdef _WIN32
inline constexpr bool kWindowsHost = true;
#else
inline constexpr bool kWindowsHost = false;
#endif

// The relative path, "/"-separated, at which an archive entry is written:
// a drive prefix, leading separators and empty, "." and ".." components
// are dropped. Under `windows` rules "\" separates too, each of : < > | " ? *
// becomes "_" and trailing dots and blanks leave every component. Nothing
// when no component is left, or when the name holds a NUL byte.
std::optional<std::string> safe_entry_path(std::string_view name, bool windows);

// An archive entry that was not written, and why.
struct RefusedEntry {
  std::string path;    // as safe_entry_path gives it
  std::string reason;  // "a link in the way" and the like
};

// Writes every entry of the ZIP archive below `workdir` (members' bytes
// only; stored times and modes are not applied, so a member stored as a
// symbolic link becomes a plain file holding the link's target), on
// `workers` threads, each reading the archive through a handle of its own
// and streaming a member in pieces, and each taking runs of entries that
// share a directory, where each directory is made and opened once. An archive whose end result depends on
// the order (a path named twice, where the later entry wins, or a file
// where another entry needs a directory) is written in archive order on
// one thread. Nothing is written through a link already below `workdir`
// (common/file_below.h): such an entry is left out and returned, in archive
// order, and the others are written. Throws on a bad archive, a member that
// fails its checksum or a file that cannot be written; entries not yet
// begun are then not written, and a failed member's file may hold part of
// it.
std::vector<RefusedEntry> unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& workdir,
                                         size_t workers = worker_count());

// A file unpacking wrote: its relative path and the index of its entry in
// the archive, by which its digest can be made from the archive later.
struct WrittenMember {
  size_t index = 0;
  std::string path;
};

// What unpack_project wrote.
struct UnpackedProject {
  std::vector<RefusedEntry> refused;  // as unpack_archive returns them
  // The files written, as take_inventory would list them afterwards when
  // `workdir` was empty before (as a task's fresh work directory is): no
  // second walk over the tree.
  std::set<std::string> inventory;
  // With `hash` asked for: the SHA-256 digest of each file written, by the
  // same relative path, taken from the bytes as they were written; empty
  // when the archive's order mattered (a path named twice, say).
  std::map<std::string, std::string> digests;
  // Every file written, in archive order; empty when the archive's order
  // mattered.
  std::vector<WrittenMember> written;
};

// unpack_archive, also telling which files it wrote.
UnpackedProject unpack_project(const std::filesystem::path& archive, const std::filesystem::path& workdir,
                               size_t workers = worker_count(), bool hash = false);

// unpack_project into a work directory that holds files already (the one
// the last task left): the archive's files for which `lying_there(path,
// size)` gives the digest of a file of that size there are hashed first;
// `settle` gets the digest of each file entry by path ("" for those not
// hashed), leaves only the files it keeps and returns their paths; the
// rest is written, not hashed (`written` names it). The inventory names
// the files kept too, and `digests` holds theirs. Nothing (and `settle` is
// not called) when the archive's order matters, or when less than half of
// its bytes lie there.
std::optional<UnpackedProject> unpack_project_over(
    const std::filesystem::path& archive, const std::filesystem::path& workdir,
    const std::function<const std::string*(const std::string& path, uint64_t size)>& lying_there,
    const std::function<std::set<std::string>(const std::map<std::string, std::string>& wanted)>& settle,
    size_t workers = worker_count());

// Hands the contents of entry `index` to a sink piece by piece; throws when
// they cannot be read or are damaged. Each worker thread has one of its own.
using MemberReader =
    std::function<void(size_t index, const std::function<void(const char* data, size_t size)>& sink)>;

// The readers of `reader`'s archive for workers of their own threads: the
// first worker to ask takes `reader` itself, each other one a reader of its
// own (ZipReader::another). Index i of a reader is the archive's entry
// `index_of[i]`, or entry i without `index_of`. `reader` and `index_of`
// must outlive the readers.
std::function<MemberReader()> archive_readers(ZipReader& reader, const std::vector<size_t>* index_of = nullptr);

// unpack_project for the entries of a project whose contents come from
// elsewhere than an archive: each worker calls `open_reader` (on its own
// thread, at most once) for the reader it uses.
UnpackedProject unpack_members(const std::vector<ZipEntry>& entries, const std::function<MemberReader()>& open_reader,
                               const std::filesystem::path& workdir, size_t workers = worker_count(),
                               bool hash = false);

// unpack_project for members whose Deflate data lies in files of their own
// (a project fetched by content): each inflated from its source and checked
// against its size and CRC-32, as from an archive of those members.
UnpackedProject unpack_sources(const std::vector<AssemblyMember>& members, const std::filesystem::path& workdir,
                               size_t workers = worker_count());

// True when `entry`, joined to `workdir`, stays inside it and names an
// existing file or directory.
bool start_file_present(const std::filesystem::path& workdir, const std::string& entry);

// An entry met by walk_work_dir.
struct WalkedEntry {
  std::string_view relative;  // "/"-separated, from the work directory
  std::string_view name;      // its last component
  bool is_directory = false;
  bool is_regular = false;    // a plain file; neither is true for a link or a special file
};

// Calls `visit` for every entry below `workdir`, depth first, each
// directory's entries in the order it lists them, with one listing per
// directory, the types from the listing and no link ever followed. A
// directory is entered when `visit` returns true for it. Throws
// std::filesystem_error for a directory that cannot be listed.
void walk_work_dir(const std::filesystem::path& workdir, const std::function<bool(const WalkedEntry&)>& visit);

// The paths (relative, host separators) of all files below `workdir`,
// leaving out directories named venv in any letter case.
std::set<std::string> take_inventory(const std::filesystem::path& workdir);

// True when the relative path `path` ("/"-separated) lies below a directory
// named venv in any letter case: take_inventory would leave it out.
bool below_venv(std::string_view path);

// Removes `dir` with everything in it, also below directories the program
// made unwritable, its top entries on `workers` threads. Returns the error
// of the last attempt, if any.
std::error_code remove_work_dir(const std::filesystem::path& dir, size_t workers = worker_count());

}  // namespace brenlo::runner
