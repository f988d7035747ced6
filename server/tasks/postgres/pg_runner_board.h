// The runners seen lately, kept in the PostgreSQL database that the servers
// of one service share (the table brenlo_runners), so that every server
// lists every runner, whichever server it polls or sends heartbeats to:
// POST /runners, the "runners_seen" of a queued task's status and the
// notices of needs no runner meets. A runner's last poll or heartbeat is
// kept on the database's clock (the `now` arguments of RunnerBoard are not
// used); names and digests as RunnerBoard makes them, under a key drawn
// once for the service and kept in the database. Its writes are sent behind
// the answer to the poll or heartbeat (PgWriteBehind; a listing on this
// server waits for those it sent first), and commit without waiting for the
// database's disk (a crash of the database may forget the last polls, as a
// restart of a server on files forgets them all). Safe for concurrent use
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/service/runner_board.h"
#include "server/tasks/postgres/pg_connection.h"
#include "server/tasks/postgres/pg_write_behind.h"

namespace brenlo::server {

class PgRunnerBoard : public RunnerBoard {
 public:
  // Connects (the tables made when absent: pg_schema.h); throws PgError
  // when the database cannot be reached.
  explicit PgRunnerBoard(const std::string& conninfo, size_t connections = 8);

  // The three below write behind the answer: a failure of the database is
  // reported and passed over, the runner's poll or heartbeat is answered
  // all the same.
  std::string polled(const RunnerOffer& offer, std::string_view address, Clock::time_point now = Clock::now()) override;
  void handed(const std::string& key, const std::string& id) override;
  void heartbeat(const std::string& id, Clock::time_point now = Clock::now()) override;
  // `running` is not asked: a runner is busy while the task it took last
  // runs, as the database tells.
  std::vector<RunnerSeen> live(const std::function<bool(const std::string& id)>& running,
                               Clock::time_point now = Clock::now()) override;
  bool someone_may_take(const TaskRecord& task, Clock::time_point now = Clock::now()) override;

  // Waits until this server's polls, hand-outs and heartbeats told before
  // are in the database (the listings here wait so themselves).
  void flush() { writes_.flush(); }

  // Where failures of the database are reported; may be empty.
  void on_error(std::function<void(const std::string&)> report) { report_ = std::move(report); }

 private:
  void report(const std::string& what, const std::exception& e) const;

  PgPool pool_;
  std::function<void(const std::string&)> report_;  // set before the service starts
  PgWriteBehind writes_;  // last: its thread stops first, reporting through report_
};

}  // namespace brenlo::server
