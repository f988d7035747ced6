/*
 * Keeps an in-memory table of the runners that polled lately and answers whether a task could find
 * a taker among them. polled() makes or refreshes a runner's entry and returns its key, handed()
 * ties a task id to that key, and heartbeat() follows the id back to the runner to renew its time.
 * live() and someone_may_take() read the table and leave out runners silent for longer than
 * kWindow. Both maps, runners by digest and digests by task id, are guarded by one mutex.
 */
#include "server/service/runner_board.h"

#include <algorithm>
#include <random>

#include "common/json_file.h"
#include "common/protocol.h"
#include "common/sha256.h"

namespace brenlo::server {

namespace {

std::string random_key() {
  std::random_device device;
  std::string key;
  for (int i = 0; i < 4; ++i) key += std::to_string(device());
  return key;
}

// The needs a task has, by their protocol names.
std::vector<std::string_view> needs_of(const TaskRecord& task) {
  std::vector<std::string_view> needs;
  if (!task.labels.empty()) needs.push_back(kKeyLabels);
  if (!task.arguments.empty()) needs.push_back(kKeyArguments);
  if (!task.environment.empty()) needs.push_back(kKeyEnvironment);
  if (task.time_limit) needs.push_back(kKeyTimeLimit);
  return needs;
}

}  // namespace

bool may_take(const RunnerOffer& offer, const TaskRecord& task) {
  // Understanding comes before labels: a runner that has the right labels but does not list the
  // labels need itself is refused.
  for (std::string_view need : needs_of(task))
    if (!offer.understands.count(std::string(need))) return false;
  for (const std::string& label : task.labels)
    if (std::find(offer.labels.begin(), offer.labels.end(), label) == offer.labels.end()) return false;
  return true;
}

std::string offer_key(const RunnerOffer& offer) {
  // The set sorts the labels and drops repeats, so offers of "b, a, b" and "a, b" give the same
  // key.
  const std::set<std::string> labels(offer.labels.begin(), offer.labels.end());
  Json key = Json::array();
  key.push_back(Json(labels));
  key.push_back(Json(offer.understands));
  return key.dump();
}

RunnerBoard::RunnerBoard() : key_(random_key()) {}

RunnerBoard::RunnerBoard(std::string key) : key_(std::move(key)) {}

std::string RunnerBoard::key_of(const std::string& name, std::string_view address) const {
  // Two runners of one name on one host are one to tell apart from the rest.
  return sha256_hex(key_ + "\n" + name + "\n" + std::string(address));
}

std::string RunnerBoard::placeholder_name(std::string_view address) const {
  // Eight hex digits can coincide for two addresses, but the full address also goes into key_of(),
  // so the entries stay apart.
  return "runner-" + sha256_hex(key_ + "\n" + std::string(address)).substr(0, 8);
}

void RunnerBoard::forget_old(Clock::time_point now) {
  // The runners go first, because the pass over tasks_ drops the ids whose runner is no longer in
  // the map. A runner last seen exactly kWindow ago stays.
  std::erase_if(runners_, [&](const auto& r) { return now - r.second.last > kWindow; });
  // A loop rather than a predicate: the analysis of locks cannot see into one.
  for (auto it = tasks_.begin(); it != tasks_.end();) it = runners_.count(it->second) ? std::next(it) : tasks_.erase(it);
}

std::string RunnerBoard::polled(const RunnerOffer& offer, std::string_view address, Clock::time_point now) {
  const std::string name = offer.name.empty() ? placeholder_name(address) : offer.name;
  const std::string key = key_of(name, address);
  MutexLock lock(mutex_);
  auto it = runners_.find(key);
  // A runner back after a longer silence counts as new, so that its `since` starts again: polls at
  // 0 s and 61 s leave 61 s, while polls at 0 s and 60 s keep 0 s.
  if (it != runners_.end() && now - it->second.last > kWindow) {
    runners_.erase(it);
    it = runners_.end();
  }
  if (it == runners_.end()) {
    if (runners_.size() >= kMaxRunners) forget_old(now);
    // With the board full of live runners the newcomer is not listed, yet it still gets its key;
    // handed() then finds no entry and does nothing.
    if (runners_.size() >= kMaxRunners) return key;
    it = runners_.emplace(key, Entry{offer, name, now, now, {}}).first;
  }
  Entry& entry = it->second;
  entry.offer = offer;
  entry.name = name;
  entry.last = now;
  // Unlinks the former task, so that a late heartbeat for it no longer renews this runner.
  if (!entry.task.empty()) tasks_.erase(entry.task);
  entry.task.clear();  // a runner that polls holds no task
  return key;
}

void RunnerBoard::handed(const std::string& key, const std::string& id) {
  MutexLock lock(mutex_);
  auto it = runners_.find(key);
  if (it == runners_.end()) return;
  it->second.task = id;
  tasks_[id] = key;
}

void RunnerBoard::heartbeat(const std::string& id, Clock::time_point now) {
  MutexLock lock(mutex_);
  auto t = tasks_.find(id);
  if (t == tasks_.end()) return;
  auto it = runners_.find(t->second);
  // Only `last` moves; `since` keeps the time the runner first appeared.
  if (it != runners_.end()) it->second.last = now;
}

std::vector<RunnerSeen> RunnerBoard::live(const std::function<bool(const std::string& id)>& running,
                                          Clock::time_point now) {
  std::vector<RunnerSeen> seen;
  std::vector<std::string> tasks;
  {
    // The lock covers only the copying. `running` is called after it is released, so that callback
    // may take locks of its own or call the board.
    MutexLock lock(mutex_);
    forget_old(now);
    for (const auto& [key, entry] : runners_) {
      seen.push_back(RunnerSeen{entry.name, entry.offer.labels, false, entry.since});
      tasks.push_back(entry.task);
    }
  }
  // Both vectors were filled in the same pass, so index i means the same runner in each; this must
  // happen before the sort reorders `seen`.
  for (size_t i = 0; i < seen.size(); ++i) seen[i].busy = !tasks[i].empty() && running && running(tasks[i]);
  std::stable_sort(seen.begin(), seen.end(), [](const RunnerSeen& a, const RunnerSeen& b) { return a.name < b.name; });
  return seen;
}

bool RunnerBoard::someone_may_take(const TaskRecord& task, Clock::time_point now) {
  MutexLock lock(mutex_);
  // Nothing is purged here, so each entry's age has to be checked.
  for (const auto& [key, entry] : runners_)
    if (now - entry.last <= kWindow && may_take(entry.offer, task)) return true;
  return false;
}

}  // namespace brenlo::server
