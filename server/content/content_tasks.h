// What the endpoints of tasks sent by content share, one object per
// service, made by its composition root: the member lists last read (a
// runner asks for the content of one task in several requests, and several
// runners fetch at once), the writing of a task's archive from its member
// list and stored content (one at a time), the work-group key, and the
// sweep of stored content unused for long, which the service's background
// thread runs every so often. Any thread may call it.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/content_manifest.h"
#include "common/mutex.h"
#include "server/content/artifact_store.h"
#include "server/content/content_store.h"
#include "server/http/limits.h"

namespace brenlo::server {

class ContentTasks {
 public:
  // How many member lists are kept in memory.
  static constexpr size_t kKeptLists = 4;
  // How often the service's background thread sweeps.
  static constexpr std::chrono::hours kSweepEvery{1};

  // Draws the work-group key from the secure random generator.
  ContentTasks(ArtifactStore& artifacts, ContentStore& content, ServerLimits limits);
  ContentTasks(const ContentTasks&) = delete;
  ContentTasks& operator=(const ContentTasks&) = delete;

  // The member list of task `id`; nullptr when it has none. Throws when it
  // is damaged.
  std::shared_ptr<const MemberList> member_list(const std::string& id) EXCLUDES(lists_mutex_);

  // Writes the archive of task `id`, sent by content, from its member list
  // and stored content when it is not there yet (one at a time); true when
  // the task has its archive afterwards. Throws when it cannot be written.
  bool ensure_archive(const std::string& id) EXCLUDES(writing_);

  // The work group of task `id`, sent by content, for the task handed out
  // ("work_group"): the same for the tasks of one token while the service
  // runs, and derived from the token's content space with this object's
  // key, so that a runner learns nothing of the token from it. Empty for a
  // task sent whole. A runner lets a task take over the work directory of
  // the last task only within one group (runner/workspace/kept_work_dir.h).
  std::string work_group(const std::string& id);

  // Writes the archives of the tasks whose content the next sweeps may take
  // (`report` hears of one that cannot be written), then removes content
  // unused for the limits' `content_keep`; returns how many blobs went.
  size_t sweep(const std::function<void(const std::string&)>& report);
  // sweep() when none ran yet or the last began kSweepEvery ago; called
  // every so often from the service's background thread. With `alone`, the
  // sweep runs through it (TaskStore::run_alone: one server of those that
  // share the directory at a time; one that finds another sweeping leaves
  // it to that one until its own next turn).
  using Alone = std::function<bool(const std::function<void()>& work)>;
  void sweep_when_due(const std::function<void(const std::string&)>& report, const Alone& alone = {})
      EXCLUDES(sweeping_);

 private:
  ArtifactStore& artifacts_;
  ContentStore& content_;
  const ServerLimits limits_;
  const std::string key_;
  // Taken in this order: a sweep writes archives, and writing one reads its list.
  Mutex sweeping_ ACQUIRED_BEFORE(writing_);
  Mutex writing_ ACQUIRED_BEFORE(lists_mutex_);  // held while an archive is written
  Mutex lists_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_sweep_ GUARDED_BY(sweeping_);
  // The lists last read, the latest first.
  std::list<std::pair<std::string, std::shared_ptr<const MemberList>>> lists_ GUARDED_BY(lists_mutex_);
};

}  // namespace brenlo::server
