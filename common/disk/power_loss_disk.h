// A disk for tests that can lose power: every call goes through to the real
// files (below one root directory), and what was synced is recorded: per
// file its contents (and mode and time) as of its last sync, per directory
// its entries as of its last sync. lose_power() then puts the tree below
// the root back to exactly that: data written but not synced is gone, a
// file created, renamed or removed since its directory's last sync is gone
// again, back under its old name, or back. A file named in a synced
// directory but never synced itself comes back empty. What was below the
// root when the disk was made counts as synced, and so does the tree a
// lose_power() leaves.
//
// A store still open when the power goes would write on (its destructor
// syncs): cut_power() first fixes what survives and drops every later
// sync, then the store is closed, then lose_power() rebuilds the tree.
// Files are told apart by inode, so a sync through a handle counts for
// whatever names the file has. Any thread may call it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/disk/disk.h"
#include "common/mutex.h"

namespace brenlo {

class PowerLossDisk : public PosixDisk {
 public:
  // Records the tree below `root` (an existing directory) as synced.
  explicit PowerLossDisk(std::filesystem::path root);

  void sync_data(int fd, const std::filesystem::path& name) override EXCLUDES(mutex_);
  void sync_all(int fd, const std::filesystem::path& name) override EXCLUDES(mutex_);
  void sync_directory(const std::filesystem::path& dir) override EXCLUDES(mutex_);

  // From now on no sync counts: what survives is fixed.
  void cut_power() EXCLUDES(mutex_);
  // Cuts the power (unless cut_power() came first) and puts the tree back
  // to what survives; then records it as synced, as a restart finds it.
  void lose_power() EXCLUDES(mutex_);

  // How many syncs of files and of directories were made (for tests that
  // look whether a path syncs at all).
  size_t file_syncs() const EXCLUDES(mutex_);
  size_t directory_syncs() const EXCLUDES(mutex_);

 private:
  using Inode = std::pair<dev_t, ino_t>;
  struct SyncedFile {
    std::string contents;
    mode_t mode = 0600;
    struct timespec modified {};
  };
  struct Entry {
    bool directory = false;
    Inode inode{};
  };
  using Entries = std::map<std::string, Entry>;

  void record_file(int fd, const std::filesystem::path& name) REQUIRES(mutex_);
  Entries read_entries(const std::filesystem::path& dir) const;
  void record_tree(const std::filesystem::path& dir) REQUIRES(mutex_);
  void rebuild(const std::filesystem::path& dir, const Inode& inode, int depth) const REQUIRES(mutex_);

  const std::filesystem::path root_;
  mutable Mutex mutex_;
  Inode root_inode_ GUARDED_BY(mutex_) = {};
  std::map<Inode, SyncedFile> files_ GUARDED_BY(mutex_);
  std::map<Inode, Entries> directories_ GUARDED_BY(mutex_);
  bool cut_ GUARDED_BY(mutex_) = false;
  size_t file_syncs_ GUARDED_BY(mutex_) = 0;
  size_t directory_syncs_ GUARDED_BY(mutex_) = 0;
};

}  // namespace brenlo
