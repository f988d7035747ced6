/*
 * Serves tasks sent by content: member lists are read through a small cache in memory, and an
 * archive is written from stored content when it is first needed. The sweep calls ensure_archive
 * for tasks whose content is getting old before it removes unused content, so that order matters.
 * sweep_when_due limits how often this happens.
 */
#include "server/content/content_tasks.h"

#include <openssl/rand.h>

#include <exception>
#include <stdexcept>

#include "common/sha256.h"

namespace brenlo::server {

namespace {

std::string random_key() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the secure random generator failed");
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

}  // namespace

ContentTasks::ContentTasks(ArtifactStore& artifacts, ContentStore& content, ServerLimits limits)
    : artifacts_(artifacts), content_(content), limits_(limits), key_(random_key()) {}

// The file is read with lists_mutex_ free, so a slow read holds up no request for a cached list.
// Two threads may then read the same list, and the later one replaces the earlier entry.
std::shared_ptr<const MemberList> ContentTasks::member_list(const std::string& id) {
  {
    MutexLock lock(lists_mutex_);
    for (auto it = lists_.begin(); it != lists_.end(); ++it) {
      if (it->first != id) continue;
      lists_.splice(lists_.begin(), lists_, it);
      return lists_.front().second;
    }
  }
  std::optional<MemberList> list = artifacts_.read_member_list(id, limits_.manifest_members);
  if (!list) return nullptr;
  auto shared = std::make_shared<const MemberList>(std::move(*list));
  MutexLock lock(lists_mutex_);
  for (auto it = lists_.begin(); it != lists_.end(); ++it) {
    if (it->first == id) {  // read meanwhile by another request
      lists_.erase(it);
      break;
    }
  }
  lists_.emplace_front(id, shared);
  // With four kept, a fifth drops the one used longest ago; callers still holding its pointer keep
  // it alive.
  if (lists_.size() > kKeptLists) lists_.pop_back();
  return shared;
}

bool ContentTasks::ensure_archive(const std::string& id) {
  if (artifacts_.has_archive(id)) return true;
  MutexLock lock(writing_);
  // Another thread may have written it while this one waited for the lock.
  if (artifacts_.has_archive(id)) return true;
  std::optional<std::string> space = artifacts_.content_space(id);
  if (!space) return false;
  std::shared_ptr<const MemberList> list = member_list(id);
  if (!list) return false;
  artifacts_.put_archive(id, content_.write_archive(*space, *list));
  return true;
}

std::string ContentTasks::work_group(const std::string& id) {
  std::optional<std::string> space = artifacts_.content_space(id);
  if (!space || space->empty()) return {};
  return sha256_hex(key_ + "brenlo work group\n" + *space).substr(0, 32);
}

size_t ContentTasks::sweep(const std::function<void(const std::string&)>& report) {
  // A task's content was used when it was submitted: a task that old may
  // lose it in this sweep or the next, so its archive is written first.
  const auto soon = std::chrono::duration_cast<std::chrono::seconds>(limits_.content_keep - 2 * kSweepEvery);
  // With a content_keep of 1 hour, soon is -1 hour and is raised to 0, so even a list just written
  // qualifies.
  for (const std::string& id : artifacts_.archives_to_write(std::max(soon, std::chrono::seconds(0)))) {
    try {
      ensure_archive(id);
    } catch (const std::exception& e) {
      if (report) report("❌ Cannot write the archive of task " + id + ": " + e.what());
    }
  }
  return content_.collect_garbage(limits_.content_keep);
}

void ContentTasks::sweep_when_due(const std::function<void(const std::string&)>& report, const Alone& alone) {
  MutexLock lock(sweeping_);
  const auto now = std::chrono::steady_clock::now();
  if (last_sweep_ && now - *last_sweep_ < kSweepEvery) return;
  // Set before the work, so a sweep that throws or is left to another server also waits
  // kSweepEvery for its next turn.
  last_sweep_ = now;
  if (!alone) {
    sweep(report);
  } else if (!alone([&] { sweep(report); }) && report) {
    report("ℹ️ Stored content is being swept by another server now: this one leaves it to that one");
  }
}

}  // namespace brenlo::server
