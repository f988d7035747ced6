// Writes to the PostgreSQL database that need no answer (who runs a task,
// the runners seen), sent by a thread of their own in the order they were
// given, so that the request that made them is answered without waiting
// for them. They commit without waiting for the database's disk (on a
// PgCommit::kLazy connection), those that queued up meanwhile sent in one
// round trip. flush() waits until every write given before it was sent and
// answered: a read of this server that must see them calls it first. A
// write that fails (the database unreachable) is reported and dropped.
// At most `most_waiting` writes wait at once: while the database does not
// answer, one more is reported and dropped at once instead of queued.
// Any thread may call write() and flush().
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "server/tasks/postgres/pg_connection.h"

namespace brenlo::server {

class PgWriteBehind {
 public:
  static constexpr size_t kMostWaiting = 10000;

  // `report` is told "❌ Cannot <what>: <why>" of a write that failed; it
  // is called on the writing thread.
  PgWriteBehind(std::string conninfo, std::function<void(const std::string&)> report,
                size_t most_waiting = kMostWaiting);
  // Sends what is left, then stops.
  ~PgWriteBehind() EXCLUDES(mutex_);
  PgWriteBehind(const PgWriteBehind&) = delete;
  PgWriteBehind& operator=(const PgWriteBehind&) = delete;

  // `what` names the write in a report of its failure ("note a runner's poll").
  void write(PgStatement statement, std::string what) EXCLUDES(mutex_);
  void flush() EXCLUDES(mutex_);

 private:
  struct Write {
    PgStatement statement;
    std::string what;
  };
  void loop() EXCLUDES(mutex_);
  // Sends `batch` in one round trip; when that fails, each alone.
  void send(const std::deque<Write>& batch);

  const std::string conninfo_;
  const std::function<void(const std::string&)> report_;
  const size_t most_waiting_;
  std::unique_ptr<PgConnection> conn_;  // the writing thread's alone

  Mutex mutex_;
  CondVar changed_;
  std::deque<Write> queue_ GUARDED_BY(mutex_);
  uint64_t given_ GUARDED_BY(mutex_) = 0;    // writes given so far
  uint64_t written_ GUARDED_BY(mutex_) = 0;  // of those, sent and answered (or failed)
  bool closing_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // last: started once the rest is made
};

}  // namespace brenlo::server
