// The client's record of what its files hold, "~/.tarnwick/upload_index.json"
// (mode 0600, replaced atomically): for each file packed before, its size,
// modification and change times, inode and device and the SHA-256 of its
// contents, so that a file none of these say has changed is not read again
// just to be hashed. A damaged or missing index counts as empty: it only
// ever saves reading, never changes what is sent. One thread uses an
// UploadIndex.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace brenlo::client {

class UploadIndex {
 public:
  // The most entries kept; beyond it those of other projects are dropped.
  static constexpr size_t kMaxEntries = 500 * 1000;

  // "~/.tarnwick/upload_index.json"; the directory is created when missing.
  static std::filesystem::path default_path();

  // Reads the index at `file`; nothing when it is missing or damaged.
  explicit UploadIndex(std::filesystem::path file);

  // The digest recorded for the file at `path` when `st` still matches it.
  std::optional<std::string> find(const std::filesystem::path& path, const struct stat& st) const;
  // Records the digest of the file as `st` describes it. A file changed
  // within the last few seconds is not recorded: a change in the same tick
  // of its clock could go unseen.
  void record(const std::filesystem::path& path, const struct stat& st, const std::string& digest);

  // Writes the index: what was recorded since it was read, and what it held
  // of files outside `project_dir`. Failures are ignored (the index is a
  // cache); returns whether it was written.
  bool save(const std::filesystem::path& project_dir) const;

  size_t recorded() const { return fresh_.size(); }

  // The digests of the files the index held when it was read: contents
  // hashed before, under whatever path.
  std::unordered_set<std::string> known_digests() const;

 private:
  struct Entry {
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    uint64_t inode = 0;
    uint64_t device = 0;
    std::string digest;
  };
  static Entry entry_of(const struct stat& st, const std::string& digest);

  std::filesystem::path file_;
  std::unordered_map<std::string, Entry> loaded_;
  std::unordered_map<std::string, Entry> fresh_;
};

}  // namespace brenlo::client
