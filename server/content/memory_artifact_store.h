// The artifact store kept in memory, for tests: the endpoints and the
// conformance suite run against it without a disk. An upload's spooled file
// is read in and removed when put. Any thread may call it.
#pragma once

#include <map>

#include "common/mutex.h"
#include "server/content/artifact_store.h"

namespace brenlo::server {

class MemoryArtifactStore : public ArtifactStore {
 public:
  using Clock = std::chrono::steady_clock;

  void put_archive(const std::string& id, ArchiveInHand archive) override;
  std::shared_ptr<FileBody> open_archive(const std::string& id) override;
  bool has_archive(const std::string& id) override;
  void remove_archive(const std::string& id) override;
  void put_member_list(const std::string& id, const std::string& space, const MemberList& list) override;
  std::shared_ptr<FileBody> open_member_list(const std::string& id) override;
  std::optional<MemberList> read_member_list(const std::string& id, size_t max_members) override;
  void put_content_space(const std::string& id, const std::string& space) override;
  std::optional<std::string> content_space(const std::string& id) override;
  bool sent_by_content(const std::string& id) override;
  void remove_member_list(const std::string& id) override;
  std::vector<std::string> archives_to_write(std::chrono::seconds listed_for) override;
  void put_output(const std::string& id, TempPath upload) override;
  std::shared_ptr<FileBody> open_output(const std::string& id) override;

  // Moves this store's clock on (member lists age by it).
  void advance(std::chrono::seconds by);

 private:
  using Bytes = std::shared_ptr<const std::string>;
  struct Listed {
    Bytes text;
    std::string space;
    Clock::time_point at;
  };

  Mutex mutex_;
  std::map<std::string, Bytes> archives_ GUARDED_BY(mutex_);
  std::map<std::string, Listed> lists_ GUARDED_BY(mutex_);
  std::map<std::string, std::string> spaces_ GUARDED_BY(mutex_);  // of tasks sent whole
  std::map<std::string, Bytes> outputs_ GUARDED_BY(mutex_);
  std::chrono::seconds advanced_ GUARDED_BY(mutex_){0};
};

}  // namespace brenlo::server
