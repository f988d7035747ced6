/*
 * Keeps what belongs to a task in files whose names are built from its id, so that the presence of
 * a file is the state: has_archive and sent_by_content only look for one. Writers rename a
 * finished temporary file to its final name, so a reader does not meet a half-written one. When
 * storing an archive or member list fails, the final names are removed again. archives_to_write
 * scans the directory for member lists that have no archive yet.
 */
#include "server/content/file_artifact_store.h"

#include <exception>
#include <fstream>
#include <system_error>
#include <thread>

#include "server/tasks/durable_file.h"
#include "common/text.h"

namespace brenlo::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMemberListSuffix = ".members.json";

// Renames `from` to `to`, replacing what is there.
void rename_into_place(Disk& disk, const fs::path& from, const fs::path& to) {
  try {
    disk.rename(from, to);
  } catch (const std::system_error& e) {
    // Keeps the error code, so that callers can still tell the kinds of failure apart, and names
    // the target in the message.
    throw std::system_error(e.code(), "cannot store " + to.string());
  }
}

}  // namespace

FileArtifactStore::FileArtifactStore(fs::path task_dir, Disk& disk, bool beside_file_tasks)
    : dir_(std::move(task_dir)), disk_(&disk), beside_file_tasks_(beside_file_tasks) {}

fs::path FileArtifactStore::archive_path(const std::string& id) const { return dir_ / (id + ".zip"); }
fs::path FileArtifactStore::member_list_path(const std::string& id) const {
  return dir_ / (id + std::string(kMemberListSuffix));
}
fs::path FileArtifactStore::space_path(const std::string& id) const { return dir_ / (id + ".space"); }
fs::path FileArtifactStore::output_path(const std::string& id) const { return dir_ / id / "output.zip"; }

void FileArtifactStore::put_archive(const std::string& id, ArchiveInHand archive) {
  keep_archive(id, std::move(archive), /*with_directory=*/true);
}

void FileArtifactStore::put_new_archive(const std::string& id, ArchiveInHand archive) {
  keep_archive(id, std::move(archive), /*with_directory=*/!beside_file_tasks_);
}

void FileArtifactStore::keep_archive(const std::string& id, ArchiveInHand archive, bool with_directory) {
  const fs::path target = archive_path(id);
  try {
    if (!archive.file.path().empty()) {
      // Synced before the rename; the other way round, a crash could leave the final name on
      // incomplete data.
      disk_->sync_file(archive.file.path());
      rename_into_place(*disk_, archive.file.path(), target);
      // The temporary name is gone, so the handle must no longer own it; when the rename throws,
      // it still does.
      archive.file.release();
    } else {
      disk_->write_file_synced(dir_ / temp_name("archive-" + id), target, archive.bytes);
    }
    if (with_directory) disk_->sync_directory(dir_);
  } catch (...) {
    // The directory sync may fail after the rename, so the final name is removed too, lest
    // has_archive report an archive whose caller saw a failure. An error of the removal is dropped
    // in favour of the first one.
    std::error_code ec;
    fs::remove(target, ec);
    throw;
  }
}

std::shared_ptr<FileBody> FileArtifactStore::open_archive(const std::string& id) {
  return FileBody::open(archive_path(id));
}

bool FileArtifactStore::has_archive(const std::string& id) {
  std::error_code ec;
  return fs::exists(archive_path(id), ec);
}

void FileArtifactStore::remove_archive(const std::string& id) {
  std::error_code ec;
  fs::remove(archive_path(id), ec);
}

void FileArtifactStore::put_member_list(const std::string& id, const std::string& space, const MemberList& list) {
  // The two synced side by side: the submission waits for both.
  std::exception_ptr failed;
  try {
    {
      // An exception leaving the thread would end the process, so it is carried out in failed. The
      // end of the block joins the thread before failed is read. When the write below throws,
      // unwinding joins it too, before remove_member_list runs, so the space file cannot appear
      // after the removal.
      std::jthread space_writer([&] {
        try {
          disk_->write_file_synced(dir_ / temp_name("space-" + id), space_path(id), space);
        } catch (...) {
          failed = std::current_exception();
        }
      });
      disk_->write_file_synced(dir_ / temp_name("members-" + id), member_list_path(id), member_list_text(list));
    }
    if (failed) std::rethrow_exception(failed);
    if (!beside_file_tasks_) disk_->sync_directory(dir_);
  } catch (...) {
    remove_member_list(id);
    throw;
  }
}

std::shared_ptr<FileBody> FileArtifactStore::open_member_list(const std::string& id) {
  return FileBody::open(member_list_path(id));
}

std::optional<MemberList> FileArtifactStore::read_member_list(const std::string& id, size_t max_members) {
  std::ifstream text(member_list_path(id), std::ios::binary);
  if (!text) return std::nullopt;
  std::string error;
  std::optional<MemberList> list = parse_member_list(text, max_members, error);
  if (!list) throw std::runtime_error("the member list of task " + id + " is damaged: " + error);
  return list;
}

void FileArtifactStore::put_content_space(const std::string& id, const std::string& space) {
  disk_->write_file_synced(dir_ / temp_name("space-" + id), space_path(id), space);
}

std::optional<std::string> FileArtifactStore::content_space(const std::string& id) {
  bool found = false;
  // found tells a missing file from an empty one: an empty space is returned as a value, which
  // ContentTasks::work_group answers with an empty group.
  std::string space = read_whole_file(space_path(id), found);
  if (!found) return std::nullopt;
  return space;
}

bool FileArtifactStore::sent_by_content(const std::string& id) {
  std::error_code ec;
  return fs::exists(member_list_path(id), ec);
}

void FileArtifactStore::remove_member_list(const std::string& id) {
  std::error_code ec;
  fs::remove(member_list_path(id), ec);
  fs::remove(space_path(id), ec);
}

std::vector<std::string> FileArtifactStore::archives_to_write(std::chrono::seconds listed_for) {
  const auto listed_before = fs::file_time_type::clock::now() - listed_for;
  std::vector<std::string> ids;
  std::error_code ec;
  // An error while scanning ends the loop, and the ids found so far are returned.
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kMemberListSuffix)) continue;
    // For "abc.members.json", 16 characters less the 13 of the suffix leave "abc".
    const std::string id = name.substr(0, name.size() - kMemberListSuffix.size());
    if (!is_task_id(id) || has_archive(id)) continue;
    std::error_code time_ec;
    const auto listed = fs::last_write_time(it->path(), time_ec);
    if (!time_ec && listed <= listed_before) ids.push_back(id);
  }
  return ids;
}

void FileArtifactStore::put_output(const std::string& id, TempPath upload) {
  const fs::path dir = dir_ / id;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw std::system_error(ec, "cannot create " + dir.string());
  // A rename works only within one file system, so the upload must be spooled on that of dir_.
  rename_into_place(*disk_, upload.path(), output_path(id));
  upload.release();
}

std::shared_ptr<FileBody> FileArtifactStore::open_output(const std::string& id) {
  return FileBody::open(output_path(id));
}

}  // namespace brenlo::server
