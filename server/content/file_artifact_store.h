// The artifact store kept in files in the task storage directory, beside
// the task store's:
//   "<task_id>.zip"           the project archive;
//   "<task_id>.members.json"  the member list of a task sent by content;
//   "<task_id>.space"         the name of its content space;
//   "<task_id>/output.zip"    the output archive.
// Each is written to a temporary name (an upload's spooled file is one)
// and renamed into place; the project archive, the member list and the
// space are synced, with the directory, before the call returns (a store
// made `beside_file_tasks` leaves the directory of a new task's archive,
// member list and space to the file task store's add_task, which syncs it
// before the task's queue entry is written). Any thread may call it.
#pragma once

#include <filesystem>

#include "common/disk/disk.h"
#include "server/content/artifact_store.h"

namespace brenlo::server {

class FileArtifactStore : public ArtifactStore {
 public:
  // `task_dir` must exist; uploads are spooled in it (on its file system).
  // Every sync and rename goes through `disk`.
  // `beside_file_tasks`: a FileTaskStore in the same `task_dir` takes the
  // tasks.
  explicit FileArtifactStore(std::filesystem::path task_dir, Disk& disk = real_disk(), bool beside_file_tasks = false);

  void put_archive(const std::string& id, ArchiveInHand archive) override;
  void put_new_archive(const std::string& id, ArchiveInHand archive) override;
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

  // Where task `id`'s project archive is kept: the one place that names it.
  std::filesystem::path archive_path(const std::string& id) const;

 private:
  std::filesystem::path member_list_path(const std::string& id) const;
  std::filesystem::path space_path(const std::string& id) const;
  std::filesystem::path output_path(const std::string& id) const;

  // Syncs the archive (its directory too when `with_directory`).
  void keep_archive(const std::string& id, ArchiveInHand archive, bool with_directory);

  std::filesystem::path dir_;
  Disk* disk_;
  bool beside_file_tasks_;
};

}  // namespace brenlo::server
