/*
 * Lets a task take over the work directory of an earlier one, keeping files whose recorded digest
 * is the wanted one and whose stamp has not changed since it was recorded. stamp_work_dir makes
 * the record, settle_digests completes it with digests hashed later, members_in_place tells which
 * archive members need not be sent, and reconcile_work_dir deletes what may not stay. Digests must
 * be settled before the comparisons, because an empty digest matches nothing.
 */
#include "runner/workspace/kept_work_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include "common/file_descriptor.h"
#include "runner/workspace/kept_digests.h"
#include "runner/workspace/work_dir.h"

namespace brenlo::runner {

namespace fs = std::filesystem;

namespace {

int64_t nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// Reads errno, so it has to hold the failure's code at the call.
[[noreturn]] void cannot(const std::string& what, const fs::path& path) {
  throw std::runtime_error("cannot " + what + " " + path.string() + ": " + std::strerror(errno));
}

// The directories the files of `wanted` lie in, each with its parents.
std::set<std::string> dirs_of(const std::map<std::string, std::string>& wanted) {
  // "a/b/c.txt" adds "a" and "a/b"; a file at the top adds nothing.
  std::set<std::string> dirs;
  for (const auto& [path, digest] : wanted)
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      dirs.insert(path.substr(0, slash));
  return dirs;
}

// Holds references to the record and the wanted files, so both must outlive it. `left` gathers the
// paths that stayed, in the same relative form as the keys of `wanted`.
struct Reconcile {
  const KeptWorkDir& kept;
  const std::map<std::string, std::string>& wanted;
  std::set<std::string> dirs;
  std::set<std::string> left;

  // Walks the open directory `fd` (taken over) whose entries' paths begin
  // with `prefix`.
  void walk(int fd, const std::string& prefix) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      cannot("list", kept.dir / prefix);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
    // All names are read before anything is deleted, since deleting entries during readdir leaves
    // it unspecified what it returns next.
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on error; a cleared errno tells them apart.
      errno = 0;
      const struct dirent* entry = ::readdir(dir);
      if (!entry) {
        if (errno != 0) cannot("list", kept.dir / prefix);
        break;
      }
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    const int at = ::dirfd(dir);
    for (const std::string& name : names) {
      const std::string relative = prefix + name;
      struct stat st;
      if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) cannot("inspect", kept.dir / relative);
      if (S_ISDIR(st.st_mode)) {
        // A directory is entered when a wanted file lies below it and the owner has full rights on
        // it. Otherwise it goes with all its contents, even files that would have matched, and
        // these are then missing from `left`.
        if (dirs.count(relative) && (st.st_mode & S_IRWXU) == S_IRWXU) {
          int sub = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (sub < 0) cannot("open", kept.dir / relative);
          walk(sub, relative + "/");
        } else if (std::error_code ec = remove_work_dir(kept.dir / relative, 1)) {
          // remove_work_dir reports through its return value, while cannot() reads errno.
          errno = ec.value();
          cannot("remove", kept.dir / relative);
        }
        continue;
      }
      if (S_ISREG(st.st_mode)) {
        auto want = wanted.find(relative);
        auto had = kept.files.find(relative);
        // The content is not hashed again: the recorded digest stands for it as long as the stamp
        // is the same. A file without a record, or with its digest still empty, is deleted below.
        if (want != wanted.end() && had != kept.files.end() && !had->second.digest.empty() &&
            had->second.digest == want->second &&
            had->second.stamp == stamp_of(st)) {
          left.insert(relative);
          continue;
        }
      }
      // Links, sockets and pipes end here as well, since they are never recorded as kept files;
      // unlinkat removes the link, not its target.
      if (::unlinkat(at, name.c_str(), 0) != 0) cannot("remove", kept.dir / relative);
    }
  }
};

}  // namespace

// All or nothing: one unusable entry empties the whole result, which members_in_place reads as
// nothing to reuse. Names are compared after cleaning, so "a/b" and "a//b" count as a duplicate.
std::map<std::string, std::string> wanted_files(const std::vector<std::string>& names,
                                                const std::vector<std::string>& digests) {
  std::map<std::string, std::string> wanted;
  if (names.size() != digests.size()) return {};
  for (size_t i = 0; i < names.size(); ++i) {
    std::optional<std::string> path = safe_entry_path(names[i], kWindowsHost);
    if (!path || names[i].ends_with("/") || digests[i].empty() || !wanted.emplace(*path, digests[i]).second) return {};
  }
  // A path cannot be both file and directory, as with "a" beside "a/b".
  for (const std::string& dir : dirs_of(wanted))
    if (wanted.count(dir)) return {};
  return wanted;
}

// The change time is included because setting a file's modification time back still moves it. A
// chmod moves it too, so such a file no longer matches.
FileStamp stamp_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
          nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// Compares records only; files_in_place adds the look at the disk.
std::set<std::string> reusable_files(const KeptWorkDir& kept, const std::map<std::string, std::string>& wanted) {
  std::set<std::string> reusable;
  for (const auto& [path, file] : kept.files) {
    auto want = wanted.find(path);
    if (want != wanted.end() && !file.digest.empty() && want->second == file.digest) reusable.insert(path);
  }
  return reusable;
}

std::set<std::string> files_in_place(const KeptWorkDir& kept, const std::map<std::string, std::string>& wanted) {
  std::set<std::string> in_place;
  if (kept.dir.empty()) return in_place;
  for (const std::string& path : reusable_files(kept, wanted)) {
    struct stat st;
    if (::lstat((kept.dir / path).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        kept.files.at(path).stamp == stamp_of(st))
      in_place.insert(path);
  }
  return in_place;
}

std::vector<bool> members_in_place(const KeptWorkDir& kept, const std::string& group,
                                   const std::vector<std::string>& names, const std::vector<std::string>& digests,
                                   const std::vector<uint64_t>& sizes) {
  std::vector<bool> placed(names.size(), false);
  if (kept.dir.empty() || group.empty() || kept.group != group || sizes.size() != names.size()) return placed;
  const std::map<std::string, std::string> wanted = wanted_files(names, digests);
  if (wanted.empty()) return placed;
  const std::set<std::string> here = files_in_place(kept, wanted);
  uint64_t here_bytes = 0;
  uint64_t bytes = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    bytes += sizes[i];
    std::optional<std::string> path = safe_entry_path(names[i], kWindowsHost);
    if (path && here.count(*path)) {
      placed[i] = true;
      here_bytes += sizes[i];
    }
  }
  // Reuse must cover at least half the bytes. With sizes 60, 30 and 20, having the first gives 120
  // against 110 and it stays marked; having the other two gives 100 and all marks are dropped.
  if (bytes == 0 || here_bytes * 2 < bytes) return std::vector<bool>(names.size(), false);
  return placed;
}

// Returns the files left in place; the others have to be written again. A throw may leave the
// directory partly emptied.
std::set<std::string> reconcile_work_dir(const KeptWorkDir& kept, const std::map<std::string, std::string>& wanted) {
  // The work directory itself as make_temp_dir made it: the owner's alone.
  if (::chmod(kept.dir.c_str(), 0700) != 0) cannot("restore", kept.dir);
  int fd = ::open(kept.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) cannot("open", kept.dir);
  Reconcile reconcile{kept, wanted, dirs_of(wanted), {}};
  reconcile.walk(fd, "");
  // A member is not moved implicitly on return, so without std::move the set would be copied.
  return std::move(reconcile.left);
}

void settle_digests(KeptWorkDir& kept) {
  if (!kept.pending) return;
  const std::optional<std::map<std::string, std::string>> digests = kept.pending->take();
  kept.pending.reset();  // and with it the archive
  for (auto it = kept.files.begin(); it != kept.files.end();) {
    if (!it->second.digest.empty()) {
      ++it;
      continue;
    }
    // The default iterator is a placeholder for the case without digests; the test below checks
    // `digests` first and never compares it.
    auto made = digests ? digests->find(it->first) : std::map<std::string, std::string>::const_iterator();
    if (digests && made != digests->end() && !made->second.empty()) {
      it->second.digest = made->second;
      ++it;
    } else {
      // Without a digest the file cannot be matched, so its record goes and the next reconcile
      // deletes the file.
      it = kept.files.erase(it);
    }
  }
}

// Digests are copied from `wanted`, not computed, so the files must be fully written before this
// call. Missing paths and links get no record.
KeptWorkDir stamp_work_dir(const fs::path& dir, const std::map<std::string, std::string>& wanted) {
  KeptWorkDir kept;
  kept.dir = dir;
  for (const auto& [path, digest] : wanted) {
    struct stat st;
    if (::lstat((dir / path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    kept.files.emplace(path, WrittenFile{digest, stamp_of(st)});
  }
  return kept;
}

}  // namespace brenlo::runner
