// Keeping a finished task's work directory for the next task, on the
// runner's task thread. A project written whole just before its container
// starts makes the container start slower (Docker syncs the file system,
// and with it every byte just written), so a project run again finds the
// files it shares with the last one where they were, and only the rest is
// written. Whatever the last run changed, made or left behind is removed
// first: a file stays only when its inode, size and both times are still
// what they were right after the runner wrote it (a program can change a
// file's contents and modification time, never its change time) and its
// contents, by digest, are what the new project wants at that path; links,
// other files and directories no wanted file lies in go.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace brenlo::runner {

// How a file looked right after the runner wrote it.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const struct stat& st);

struct WrittenFile {
  std::string digest;  // SHA-256 of the contents written; "" while pending
  FileStamp stamp;
};

class PendingDigests;  // runner/workspace/kept_digests.h

// A finished task's work directory, kept: the project files written there
// by relative path ("/"-separated, as safe_entry_path gives it).
struct KeptWorkDir {
  std::filesystem::path dir;  // empty: none kept
  // The work group of the task it was made for: another task takes it over
  // only within the same group, so that no program learns from the files'
  // times what another submitter's project held.
  std::string group;
  std::map<std::string, WrittenFile> files;
  // The digests of the files whose digest is "", while they are being made
  // (settle_digests puts them in). Until then no such file is reused.
  std::shared_ptr<PendingDigests> pending;
};

// Waits for `kept.pending`, if any, and gives each file whose digest was
// pending its digest; a file it has none for (the archive could not be
// read) is forgotten, so that reconcile_work_dir removes it.
void settle_digests(KeptWorkDir& kept);

// The relative path of each of `names` with the digest of the same index,
// as unpacking writes them; empty when some path is named twice, is a
// directory, or is also a directory another path lies in (then the order
// of the entries decides and nothing is kept).
std::map<std::string, std::string> wanted_files(const std::vector<std::string>& names,
                                                const std::vector<std::string>& digests);

// The files of `wanted` (relative path to digest) that `kept` holds with
// those contents, by what the runner wrote (no file system access).
std::set<std::string> reusable_files(const KeptWorkDir& kept, const std::map<std::string, std::string>& wanted);

// The files of `wanted` that `kept` holds with those contents and that are
// still as the runner wrote them (inode, size and times, one lstat each):
// what reconcile_work_dir will leave, so that their contents need not be
// had from anywhere.
std::set<std::string> files_in_place(const KeptWorkDir& kept, const std::map<std::string, std::string>& wanted);

// For each member of a project about to be fetched (its `names`, the
// digests and sizes of the same index), whether its file lies in place in
// `kept` (files_in_place), when the task is of `group` and the directory is
// to be taken over, that is, when at least half of the project's bytes lie
// in place; all false otherwise.
std::vector<bool> members_in_place(const KeptWorkDir& kept, const std::string& group,
                                   const std::vector<std::string>& names, const std::vector<std::string>& digests,
                                   const std::vector<uint64_t>& sizes);

// Makes `kept.dir` hold only the files of `wanted` it holds unchanged (see
// above), removing everything else below it, links never followed; returns
// the paths of the files left. Directories the program made unusable to
// the runner (no owner access) go as well. Throws std::runtime_error when
// the directory cannot be read or cleared.
std::set<std::string> reconcile_work_dir(const KeptWorkDir& kept, const std::map<std::string, std::string>& wanted);

// The stamps of `paths` below `dir` right now, with their digests from
// `wanted`; a path that is no regular file is left out.
KeptWorkDir stamp_work_dir(const std::filesystem::path& dir, const std::map<std::string, std::string>& wanted);

}  // namespace brenlo::runner
