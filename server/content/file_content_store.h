// The content store kept in files, Linux-only: each blob in
// "<task dir>/content/<space>/<first two digits>/<digest>" (the form of
// common/content_blob.h), written to a temporary name and renamed into
// place, each space a BlobDirectory (common/content/blob_directory.h). Content uploaded as such is synced before it is kept; content kept
// from an archive sent whole is not, and is marked so by its file mode
// (0400 instead of 0600) until plan_archive syncs it. Using a blob touches
// its time, which collect_garbage goes by. An archive written from content
// is drafted in the directory above "content" (the task storage directory,
// where the artifact store renames it into place). Any thread may call it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "common/content/blob_directory.h"
#include "common/disk/disk.h"
#include "common/mutex.h"
#include "server/content/content_store.h"

namespace brenlo::server {

class FileContentStore : public ContentStore {
 public:
  // The mode of a blob kept synced, and of one kept without being synced.
  static constexpr unsigned kBlobMode = 0600;
  static constexpr unsigned kUnsyncedMode = 0400;

  // `root` is "<task dir>/content", created when first needed; every sync
  // and rename of a blob goes through `disk`.
  explicit FileContentStore(std::filesystem::path root, Disk& disk = real_disk());

  // The disk the store's blobs are written and synced through.
  Disk& disk() const { return *disk_; }

  std::vector<std::string> missing(const std::string& space, const std::vector<std::string>& wanted) const override;
  std::optional<StoredBlob> stat(const std::string& space, const std::string& digest) const override;
  bool durable(const std::string& space, const std::string& digest) const override;
  std::shared_ptr<FileBody> open_blob(const std::string& space, const std::string& digest) const override;
  void forget(const std::string& space, const std::string& digest) override;
  ContentIntake take_archive(const std::string& space, const FileBody& upload, const ServerLimits& limits) override;
  size_t take_project(const std::string& space, const FileBody& archive, const ServerLimits& limits) override;
  MemberList plan_archive(const std::string& space, const Manifest& manifest) override;
  ArchiveInHand write_archive(const std::string& space, const MemberList& list) override;
  size_t collect_garbage(std::chrono::seconds unused_for) override;

  // Where the blob is kept (whether or not it is there).
  std::filesystem::path blob_path(const std::string& space, const std::string& digest) const;
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path space_dir(const std::string& space) const;
  // The folder of a space's blobs (common/content/blob_directory.h).
  BlobDirectory blobs_of(const std::string& space) const;

  // A take_project under way, hurried by hurry_keeping.
  struct Keeping;
  // Has the keepings of `space` under way go on at their own priority.
  void hurry_keeping(const std::string& space) const EXCLUDES(keeping_mutex_);

  std::filesystem::path root_;
  Disk* disk_;
  mutable Mutex keeping_mutex_;
  std::multimap<std::string, std::shared_ptr<Keeping>> keeping_ GUARDED_BY(keeping_mutex_);
};

}  // namespace brenlo::server
