// Where the server keeps the files of a task beside its record (the task
// store, server/tasks/task_store.h): its project archive, the member list
// and content space of a task sent by content (its archive is written from
// them and the content store when first wanted), and the output archive its
// runner sent back. A submission puts the project archive (or, by content,
// the member list) here first and adds the task to the task store only
// then: a task that can be taken always has what its runner fetches.
// Implementations: FileArtifactStore (file_artifact_store.h),
// MemoryArtifactStore (memory_artifact_store.h, for tests). One store
// lives as long as the service; every method may be called from any thread
// at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/content_manifest.h"
#include "common/temp_file.h"
#include "server/content/content_store.h"
#include "server/http/request_reply.h"

namespace brenlo::server {

class ArtifactStore {
 public:
  virtual ~ArtifactStore() = default;

  // Takes `archive` (an upload's spooled file, or one written from stored
  // content) as the project archive of task `id`, replacing one there;
  // durable once this returns, which is before the task is added to the
  // task store. Throws std::runtime_error (a full disk among them) when it
  // cannot be kept; nothing of it is left then.
  virtual void put_archive(const std::string& id, ArchiveInHand archive) = 0;
  // put_archive for a submission, whose task is added to the task store
  // next: a store whose directory that task store syncs before the task can
  // be taken (FileArtifactStore beside FileTaskStore) leaves the archive's
  // name to that sync.
  virtual void put_new_archive(const std::string& id, ArchiveInHand archive) { put_archive(id, std::move(archive)); }
  // The project archive, opened for a reply; nullptr when it is not there.
  virtual std::shared_ptr<FileBody> open_archive(const std::string& id) = 0;
  virtual bool has_archive(const std::string& id) = 0;
  // Removes the project archive of a task that was not queued after all.
  virtual void remove_archive(const std::string& id) = 0;

  // Keeps the member list of task `id`, sent by content, and the name of
  // its content space (both durable once this returns, or, as for
  // put_new_archive, once the task is added): they stand for the archive
  // until it is written. Throws
  // std::runtime_error when they cannot be kept.
  virtual void put_member_list(const std::string& id, const std::string& space, const MemberList& list) = 0;
  // The member list as it is kept (the text of common/content_manifest.h),
  // opened for a reply; nullptr for a task not sent by content.
  virtual std::shared_ptr<FileBody> open_member_list(const std::string& id) = 0;
  // The member list read back; std::nullopt for a task not sent by content.
  // Throws std::runtime_error when it is damaged (or holds more than
  // `max_members`).
  virtual std::optional<MemberList> read_member_list(const std::string& id, size_t max_members) = 0;
  // Keeps the name of the content space of task `id`, sent whole, for its
  // work group (not durable: a crash may lose it, and the task then has
  // none). Throws std::runtime_error when it cannot be kept.
  virtual void put_content_space(const std::string& id, const std::string& space) = 0;
  // The content space of a task sent by content, or of one sent whole that
  // put_content_space named; std::nullopt for another.
  virtual std::optional<std::string> content_space(const std::string& id) = 0;
  // Whether the task was sent by content (it has a member list).
  virtual bool sent_by_content(const std::string& id) = 0;
  // Removes the member list and space of a task that was not queued.
  virtual void remove_member_list(const std::string& id) = 0;
  // The tasks sent by content whose archive is not written and whose
  // member list was kept at least `listed_for` ago.
  virtual std::vector<std::string> archives_to_write(std::chrono::seconds listed_for) = 0;

  // Takes an upload's spooled file as the output archive of task `id`,
  // replacing one there. Throws std::runtime_error when it cannot be kept.
  virtual void put_output(const std::string& id, TempPath upload) = 0;
  // The output archive, opened for a reply; nullptr when there is none.
  virtual std::shared_ptr<FileBody> open_output(const std::string& id) = 0;
};

}  // namespace brenlo::server
