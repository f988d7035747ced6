// The runners seen lately, for `brenlo runners` (POST /runners), the web
// page and the "waiting for a runner with ..." notices: each runner's name,
// labels, whether it understands the needs of the newer protocol, since
// when it has been polling and which task it took last. Filled from the
// bodies of /get_task and from heartbeats. Never holds a token; an address
// only as a keyed digest (a runner of the original protocol, which sends
// no name, is shown as "runner-<digest>"). Kept in this server's memory;
// servers that share a database share their runners there instead
// (PgRunnerBoard, server/tasks/postgres/pg_runner_board.h, which overrides
// each method). Any request thread may call any method.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "common/task_record.h"
#include "common/thread_annotations.h"

namespace brenlo::server {

// What a runner says of itself in its /get_task body.
struct RunnerOffer {
  std::string name;                 // empty: none given
  std::vector<std::string> labels;
  std::set<std::string> understands;  // the needs it knows ("labels", "arguments", ...)
};

// Whether a runner that offers `offer` may take `task`: a task without
// needs goes to anyone; one with needs only to a runner that understands
// each of them and has all of the task's labels.
bool may_take(const RunnerOffer& offer, const TaskRecord& task);
// What may_take() looks at in `offer` (its labels and what it understands,
// in order, each once): offers of one key may take the same tasks
// (TaskWaiter::filter_key).
std::string offer_key(const RunnerOffer& offer);

struct RunnerSeen {
  std::string name;
  std::vector<std::string> labels;
  bool busy = false;
  std::chrono::system_clock::time_point since;
};

class RunnerBoard {
 public:
  using Clock = std::chrono::system_clock;
  // A runner counts as there for this long after its last poll or heartbeat.
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr size_t kMaxRunners = 4096;

  RunnerBoard();
  virtual ~RunnerBoard() = default;
  RunnerBoard(const RunnerBoard&) = delete;
  RunnerBoard& operator=(const RunnerBoard&) = delete;

  // A poll from `address`; returns the runner's key (for handed()).
  virtual std::string polled(const RunnerOffer& offer, std::string_view address, Clock::time_point now = Clock::now())
      EXCLUDES(mutex_);
  // The runner of `key` took the task `id`.
  virtual void handed(const std::string& key, const std::string& id) EXCLUDES(mutex_);
  // A heartbeat for the task `id`: its runner is still there.
  virtual void heartbeat(const std::string& id, Clock::time_point now = Clock::now()) EXCLUDES(mutex_);

  // The runners seen within kWindow, by name; `running` tells whether a
  // task is still running (its runner is busy then).
  virtual std::vector<RunnerSeen> live(const std::function<bool(const std::string& id)>& running,
                                       Clock::time_point now = Clock::now()) EXCLUDES(mutex_);
  // Whether a runner seen within kWindow may take `task`.
  virtual bool someone_may_take(const TaskRecord& task, Clock::time_point now = Clock::now()) EXCLUDES(mutex_);

  // The name shown for a runner that gave none.
  std::string placeholder_name(std::string_view address) const;

 protected:
  // With the key of the digests given (one that several servers share).
  explicit RunnerBoard(std::string key);
  // The key of a runner: a digest of its name and address.
  std::string key_of(const std::string& name, std::string_view address) const;

 private:
  struct Entry {
    RunnerOffer offer;
    std::string name;
    Clock::time_point since;
    Clock::time_point last;
    std::string task;  // the last one it took, until its next poll
  };
  void forget_old(Clock::time_point now) REQUIRES(mutex_);

  const std::string key_;  // drawn at random: digests of addresses tell nothing across servers
  Mutex mutex_;
  std::map<std::string, Entry> runners_ GUARDED_BY(mutex_);     // by key
  std::map<std::string, std::string> tasks_ GUARDED_BY(mutex_);  // task id -> runner key
};

}  // namespace brenlo::server
