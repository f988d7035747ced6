// The folder of blobs kept by content digest that the server's content
// store (one per space) and the runner's cache share:
// "<root>/<first two digits>/<digest>", each blob drafted under a temporary
// name in its shard folder and renamed into place through the disk layer,
// and a walk over the blobs and drafts for sweeping them by age or size.
// What a blob holds (common/content_blob.h) and when it is synced are the
// owner's. Any thread may use a BlobDirectory; it holds no state but its
// names.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/disk/disk.h"

namespace brenlo {

class BlobDirectory {
 public:
  // Blobs below `root`; drafts are named `draft_prefix` + six random
  // characters, and names beginning with one of `old_draft_prefixes`
  // (those of earlier versions) are drafts as well.
  BlobDirectory(std::filesystem::path root, std::string draft_prefix, std::vector<std::string> old_draft_prefixes = {},
                Disk& disk = real_disk());

  const std::filesystem::path& root() const { return root_; }
  Disk& disk() const { return *disk_; }

  // "<root>/<first two digits>" and "<root>/<first two digits>/<digest>".
  std::filesystem::path shard_of(const std::string& digest) const;
  std::filesystem::path path_of(const std::string& digest) const;

  // Makes the root and the shard folder of `digest` (mode 0700) unless
  // there; false when one cannot be made.
  bool make_shard(const std::string& digest) const;
  // A new, empty draft (mode 0600) in the shard folder of `digest`, which
  // must exist: its descriptor, its path in `path`. Throws std::system_error.
  int create_draft(const std::string& digest, std::filesystem::path& path) const;
  // The same in `folder` (one below the root, made by the caller), for a
  // blob whose digest is known only once it is written.
  int create_draft_in(const std::filesystem::path& folder, std::filesystem::path& path) const;
  // Whether a file name is a draft's.
  bool is_draft(std::string_view name) const;
  // Renames `draft` into place as the blob of `digest`, replacing any.
  // Throws std::system_error "cannot store <blob>".
  void place(const std::filesystem::path& draft, const std::string& digest) const;
  // Removes the blob of `digest`; false when it was not there or could not go.
  bool remove(const std::string& digest) const noexcept;

  struct File {
    std::filesystem::path path;
    std::string name;
    bool draft = false;  // else a blob (named by a digest) or something else
    struct stat st {};
  };
  // Calls `visit` for every regular file in the folders below the root.
  void each_file(const std::function<void(const File&)>& visit) const;

 private:
  std::filesystem::path root_;
  std::string draft_prefix_;
  std::vector<std::string> old_draft_prefixes_;
  Disk* disk_;
};

}  // namespace brenlo
