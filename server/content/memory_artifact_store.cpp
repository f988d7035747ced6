/*
 * Holds archives, member lists, content spaces and outputs in maps keyed by task id, all under one
 * mutex. Spooled files are read and lists rendered before the lock is taken, and lists are parsed
 * after it is dropped, so slow work holds up no other caller. A member list carries its own space
 * and time, which content_space and archives_to_write read back.
 */
#include "server/content/memory_artifact_store.h"

#include <sstream>
#include <stdexcept>

#include "server/tasks/durable_file.h"

namespace brenlo::server {

namespace {

// The bytes of a spooled file, which goes.
std::shared_ptr<const std::string> take_file(TempPath& file) {
  bool found = false;
  auto bytes = std::make_shared<const std::string>(read_whole_file(file.path(), found));
  if (!found) throw std::runtime_error("cannot read " + file.path().string());
  // Reached only once the bytes are in memory; when the read fails, the throw above comes first
  // and the file is not removed here.
  file.remove();
  return bytes;
}

}  // namespace

void MemoryArtifactStore::put_archive(const std::string& id, ArchiveInHand archive) {
  // An empty path means the archive came in `bytes`, as MemoryContentStore::write_archive leaves
  // it; otherwise it is a spooled file. Putting an id again replaces its archive.
  auto bytes = archive.file.path().empty() ? std::make_shared<const std::string>(std::move(archive.bytes))
                                           : take_file(archive.file);
  MutexLock lock(mutex_);
  archives_[id] = std::move(bytes);
}

std::shared_ptr<FileBody> MemoryArtifactStore::open_archive(const std::string& id) {
  MutexLock lock(mutex_);
  auto it = archives_.find(id);
  return it == archives_.end() ? nullptr : FileBody::of_bytes(it->second);
}

bool MemoryArtifactStore::has_archive(const std::string& id) {
  MutexLock lock(mutex_);
  return archives_.count(id) > 0;
}

void MemoryArtifactStore::remove_archive(const std::string& id) {
  MutexLock lock(mutex_);
  archives_.erase(id);
}

void MemoryArtifactStore::put_member_list(const std::string& id, const std::string& space, const MemberList& list) {
  auto text = std::make_shared<const std::string>(member_list_text(list));
  MutexLock lock(mutex_);
  // Stamped with the same shifted clock that archives_to_write compares against; putting the list
  // again starts its age afresh.
  lists_[id] = Listed{std::move(text), space, Clock::now() + advanced_};
}

std::shared_ptr<FileBody> MemoryArtifactStore::open_member_list(const std::string& id) {
  MutexLock lock(mutex_);
  auto it = lists_.find(id);
  return it == lists_.end() ? nullptr : FileBody::of_bytes(it->second.text);
}

std::optional<MemberList> MemoryArtifactStore::read_member_list(const std::string& id, size_t max_members) {
  Bytes text;
  {
    MutexLock lock(mutex_);
    auto it = lists_.find(id);
    if (it == lists_.end()) return std::nullopt;
    // Copying the pointer keeps the text alive through the parse below, even if another thread
    // replaces or removes the list meanwhile.
    text = it->second.text;
  }
  std::string error;
  std::optional<MemberList> list = parse_member_list(std::string_view(*text), max_members, error);
  // A list that is held but does not parse throws, so std::nullopt means just that the task has no
  // list.
  if (!list) throw std::runtime_error("the member list of task " + id + " is damaged: " + error);
  return list;
}

void MemoryArtifactStore::put_content_space(const std::string& id, const std::string& space) {
  MutexLock lock(mutex_);
  spaces_[id] = space;
}

std::optional<std::string> MemoryArtifactStore::content_space(const std::string& id) {
  MutexLock lock(mutex_);
  auto it = lists_.find(id);
  // The space named with a member list goes before one put by put_content_space.
  if (it != lists_.end()) return it->second.space;
  auto whole = spaces_.find(id);
  if (whole == spaces_.end()) return std::nullopt;
  return whole->second;
}

bool MemoryArtifactStore::sent_by_content(const std::string& id) {
  MutexLock lock(mutex_);
  return lists_.count(id) > 0;
}

void MemoryArtifactStore::remove_member_list(const std::string& id) {
  MutexLock lock(mutex_);
  lists_.erase(id);
  // Without this, content_space would still answer from the other map after the list has gone.
  spaces_.erase(id);
}

std::vector<std::string> MemoryArtifactStore::archives_to_write(std::chrono::seconds listed_for) {
  MutexLock lock(mutex_);
  // For example, with `listed_for` 60 s and the clock at 160 s, a list put at 100 s is returned
  // and one put at 101 s is not.
  const Clock::time_point listed_before = Clock::now() + advanced_ - listed_for;
  std::vector<std::string> ids;
  for (const auto& [id, listed] : lists_)
    if (!archives_.count(id) && listed.at <= listed_before) ids.push_back(id);
  return ids;
}

void MemoryArtifactStore::put_output(const std::string& id, TempPath upload) {
  auto bytes = take_file(upload);
  MutexLock lock(mutex_);
  outputs_[id] = std::move(bytes);
}

std::shared_ptr<FileBody> MemoryArtifactStore::open_output(const std::string& id) {
  MutexLock lock(mutex_);
  auto it = outputs_.find(id);
  return it == outputs_.end() ? nullptr : FileBody::of_bytes(it->second);
}

void MemoryArtifactStore::advance(std::chrono::seconds by) {
  MutexLock lock(mutex_);
  // Ages the lists already held; later ones are stamped with the new sum and start at age zero.
  advanced_ += by;
}

}  // namespace brenlo::server
