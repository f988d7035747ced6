// The content store kept in memory, for tests: the endpoints and the
// conformance suite run against it without a disk. Blobs are kept in the
// form of common/content_blob.h; durable() tells content kept from an
// archive sent whole until an archive is planned from it. Its clock can be
// moved on (collect_garbage goes by it) and a blob damaged, for tests. Any
// thread may call it.
#pragma once

#include <map>

#include "common/mutex.h"
#include "server/content/content_store.h"

namespace brenlo::server {

class MemoryContentStore : public ContentStore {
 public:
  using Clock = std::chrono::steady_clock;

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

  // Moves this store's clock on.
  void advance(std::chrono::seconds by);
  // Changes a byte of the blob's Deflate data, as a failing disk would.
  void damage(const std::string& space, const std::string& digest);

 private:
  struct Blob {
    std::shared_ptr<const std::string> bytes;  // header, then Deflate data
    StoredBlob header;
    bool durable = false;
    Clock::time_point used;
  };
  // Keeps `blob` unless an intact one is there; true when it did.
  bool keep(const std::string& space, const std::string& digest, Blob blob) EXCLUDES(mutex_);
  Clock::time_point now() const REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::map<std::string, std::map<std::string, Blob>> spaces_ GUARDED_BY(mutex_);
  std::chrono::seconds advanced_ GUARDED_BY(mutex_){0};
};

}  // namespace brenlo::server
