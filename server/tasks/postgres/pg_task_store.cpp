#include "server/tasks/postgres/pg_task_store.h"

#include <poll.h>

#include <algorithm>
#include <climits>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "common/protocol.h"
#include "common/text.h"
#include "server/tasks/postgres/pg_schema.h"
#include "server/tasks/task_id.h"

namespace brenlo::server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kIncompleteOutputLine = "[SERVER ERROR] Output incomplete: the server ran out of space";
// The notification channels: a task to take, lines of a task ("<id> <bytes> <done>").
constexpr char kTasksChannel[] = "brenlo_tasks";
constexpr char kLinesChannel[] = "brenlo_lines";
// Held (for a transaction, tried: one server at a time) by whoever requeues
// unfetched hand-outs, and by whoever ends lost tasks.
constexpr char kRequeueLock[] = "SELECT pg_try_advisory_xact_lock(7423100002)";
constexpr char kLostLock[] = "SELECT pg_try_advisory_xact_lock(7423100003)";
// Those of the shared duties (run_alone): this plus the duty's number.
constexpr int64_t kSharedDutyLocks = 7423100100;

// Stores a post of lines (no terminal marker, text $2 of $3 bytes and $4
// lines, the runner's count before it $5 or NULL) at the end of the task's
// output, when it takes them as they are: the task not ended by the
// server, its output not sealed, no line of the post taken before. Its
// place (byte offset, first line) is read from the task's row as the same
// statement moves the row's end on, and the other servers are told.
// No row when it does not apply.
constexpr char kAppendLines[] =
    "WITH t AS (UPDATE brenlo_tasks SET out_bytes = out_bytes + $3, out_lines = out_lines + $4, "
    "next_seq = COALESCE($5::bigint, next_seq) + $4 "
    "WHERE id = $1 AND state NOT IN ('lost', 'cancelled') AND NOT out_sealed "
    "AND ($5::bigint IS NULL OR next_seq <= $5::bigint) RETURNING id, out_bytes, out_lines, out_done), "
    "batch AS (INSERT INTO brenlo_output (task_id, start_at, first_line, lines, body) "
    "SELECT id, out_bytes - $3, out_lines - $4, $4, $2::bytea FROM t) "
    "SELECT out_bytes, out_done, pg_notify('brenlo_lines', id || ' ' || out_bytes::text || ' ' || out_done::text) "
    "FROM t";

// A UTC time text of a timestamptz column (utc_time_text()'s form).
#define BRENLO_PG_TIME(column) "to_char(" column " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"

constexpr char kLifeColumns[] = "state, " BRENLO_PG_TIME("submitted_at") ", " BRENLO_PG_TIME("started_at") ", "
    BRENLO_PG_TIME("finished_at") ", runner, owner, cancel_requested, heartbeats, exit_status";

TaskLife life_of(const PgRows& rows, int row, int first) {
  TaskLife life;
  life.state = state_from_name(rows.text(row, first)).value_or(TaskState::kQueued);
  life.submitted_at = rows.maybe(row, first + 1);
  life.started_at = rows.maybe(row, first + 2);
  life.finished_at = rows.maybe(row, first + 3);
  life.runner = rows.maybe(row, first + 4);
  life.owner = rows.text(row, first + 5);
  life.cancel_requested = rows.flag(row, first + 6);
  life.heartbeats = rows.flag(row, first + 7);
  if (!rows.is_null(row, first + 8)) life.exit_status = static_cast<int>(rows.number(row, first + 8));
  return life;
}

std::string number(int64_t value) { return std::to_string(value); }
std::string number(uint64_t value) { return std::to_string(value); }
std::string millis(std::chrono::milliseconds value) { return std::to_string(value.count()); }

std::string environment_text(const TaskRecord& task) {
  Json pairs = Json::array();
  for (const auto& [name, value] : task.environment) pairs.push_back(Json::array({name, value}));
  return pairs.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The record of a row's `record` and `environment` columns; std::nullopt
// when the record does not read.
std::optional<TaskRecord> task_of(const PgRows& rows, int row, int record_column) {
  const Json value = Json::parse(rows.text(row, record_column), nullptr, /*allow_exceptions=*/false);
  std::optional<TaskRecord> task = task_from_json(value);
  if (!task || rows.is_null(row, record_column + 1)) return task;
  const Json env = Json::parse(rows.text(row, record_column + 1), nullptr, false);
  if (env.is_array()) {
    for (const Json& pair : env) {
      if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string()) {
        task->environment.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
      }
    }
  }
  return task;
}

bool holds_terminal_marker(std::string_view text) { return !first_terminal_marker(text).empty(); }

// The lines a posted text stores: its "\n"-separated pieces.
uint64_t lines_of(std::string_view text) {
  return text.empty() ? 0 : static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// `text` without its first `n` lines (fewer than it holds).
std::string_view without_lines(std::string_view text, uint64_t n) {
  size_t at = 0;
  for (uint64_t i = 0; i < n; ++i) at = text.find('\n', at) + 1;
  return text.substr(at);
}

// The lines of `text` before its first terminal marker, then the closing
// lines of an output that the server could not keep whole.
std::string incomplete_ending(std::string_view text) {
  std::string ending;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (is_terminal_marker(line)) break;
    ending.append(line).append("\n");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return ending.append(kIncompleteOutputLine).append("\n").append(kTaskFailed);
}

// "{id,id}" for a text[] parameter (task identifiers need no quoting).
std::string id_array(const std::vector<std::string>& ids) {
  std::string text = "{";
  for (size_t i = 0; i < ids.size(); ++i) text += (i ? "," : "") + ids[i];
  return text + "}";
}

}  // namespace

PgTaskStore::PgTaskStore(const std::string& conninfo, Options options)
    : options_(std::move(options)),
      pool_(conninfo, options_.connections),
      lazy_pool_(conninfo, options_.lazy_connections, PgCommit::kLazy),
      writes_(conninfo, options_.report) {
  {
    PgPool::Lease conn = pool_.borrow();
    ensure_pg_schema(*conn);
  }
  listener_ = std::thread([this] { listen_loop(); });
}

PgTaskStore::~PgTaskStore() {
  closing_ = true;
  if (listener_.joinable()) listener_.join();
}

void PgTaskStore::report(const std::string& message) const {
  if (options_.report) options_.report(message);
}

void PgTaskStore::add_task(const TaskRecord& task, const std::string& owner) {
  if (!is_task_id(task.id)) throw std::logic_error("not a task identifier: " + task.id);
  {
    PgPool::Lease conn = pool_.borrow();
    conn->exec(
        "WITH added AS (INSERT INTO brenlo_tasks (id, record, environment, owner, state, queue_pos, submitted_at) "
        "VALUES ($1, $2, $3, $4, 'queued', nextval('brenlo_queue_seq'), clock_timestamp()) RETURNING id) "
        "SELECT pg_notify('brenlo_tasks', '') FROM added",
        {task.id, task_to_json(task).dump(-1, ' ', false, Json::error_handler_t::replace),
         task.environment.empty() ? PgParam() : PgParam(environment_text(task)), owner});
  }
  serve_takers();
}

PgTaskStore::Claim PgTaskStore::claim_task(const TaskFilter& may_take, const std::function<bool()>& still_there,
                                           TaskRecord& task) {
  return pool_.transact([&](PgConnection& conn) {
    // The head first (it mostly will do, and each row looked at is
    // locked), then, with a filter that passed it over, a page at a time.
    int64_t page = 1;
    int64_t after = INT64_MIN;
    for (;; page = may_take ? 32 : 1) {
      PgRows rows = conn.exec(
          "SELECT id, queue_pos, record, environment FROM brenlo_tasks WHERE state = 'queued' AND queue_pos > $1 "
          "ORDER BY queue_pos LIMIT $2 FOR UPDATE SKIP LOCKED",
          {number(after), number(page)});
      for (int r = 0; r < rows.size(); ++r) {
        after = rows.number(r, 1);
        std::optional<TaskRecord> found = task_of(rows, r, 2);
        if (!found) {
          report("❌ Queued task " + rows.text(r, 0) + " passed over: its record is unreadable");
          continue;
        }
        if (may_take && !may_take(*found)) continue;
        if (still_there && !still_there()) return Claim::kGone;
        found->handout = make_task_id();  // this hand-out's token
        // The hand-out and its commit in one round trip.
        conn.exec_all(
            {{"UPDATE brenlo_tasks SET state = 'running', queue_pos = NULL, started_at = clock_timestamp(), "
              "last_beat = clock_timestamp(), handed_no = nextval('brenlo_handout_seq'), "
              "handed_at = clock_timestamp(), handout = $2 WHERE id = $1",
              {found->id, found->handout}},
             {"COMMIT", {}}});
        task = std::move(*found);
        return Claim::kTaken;
      }
      if (rows.size() < page) return Claim::kNone;
    }
  });
}

std::optional<TaskRecord> PgTaskStore::take_task(const TaskFilter& may_take) {
  TaskRecord task;
  if (claim_task(may_take, {}, task) != Claim::kTaken) return std::nullopt;
  return task;
}

void PgTaskStore::wait_for_task(std::shared_ptr<TaskWaiter> waiter, std::function<bool()> still_there) {
  {
    MutexLock lock(mutex_);
    if (stopped_) {
      lock.unlock();
      // Queued tasks are still handed out; nothing is waited for.
      if (!waiter->claim()) return;
      TaskRecord task;
      Claim claim = Claim::kNone;
      try {
        claim = claim_task(waiter->may_take, {}, task);
      } catch (const std::exception& e) {
        report(std::string("❌ Cannot hand out tasks: ") + e.what());
      }
      if (claim == Claim::kTaken) waiter->task = std::move(task);
      waiter->wake(claim == Claim::kTaken ? WakeReason::kArrived : WakeReason::kStopped);
      return;
    }
    // Those that left are dropped by serve_takers(): one it has claimed is
    // not pending either, and still in line.
    takers_.push_back({std::move(waiter), std::move(still_there)});
  }
  serve_takers();
}

void PgTaskStore::serve_takers() {
  {
    MutexLock lock(mutex_);
    if (serving_) {
      serve_again_ = true;  // the thread that serves them goes round once more
      return;
    }
    serving_ = true;
  }
  auto leave = [this](const std::shared_ptr<TaskWaiter>& waiter) {
    MutexLock lock(mutex_);
    std::erase_if(takers_, [&](const Taker& t) { return t.waiter == waiter; });
  };
  // A taker let go after a claim found nothing: stop_waiting() may have
  // passed it over meanwhile (it was claimed here) and dropped it, so it is
  // called back here once the store has stopped.
  auto let_go = [this, &leave](const std::shared_ptr<TaskWaiter>& waiter) {
    waiter->unclaim();
    bool stopped = false;
    {
      MutexLock lock(mutex_);
      stopped = stopped_;
    }
    if (!stopped || !waiter->claim()) return;
    leave(waiter);
    waiter->wake(WakeReason::kStopped);
  };
  for (;;) {
    std::vector<Taker> line;
    {
      MutexLock lock(mutex_);
      serve_again_ = false;
      std::erase_if(takers_, [](const Taker& t) { return !t.waiter->pending(); });
      line.assign(takers_.begin(), takers_.end());
    }
    for (Taker& taker : line) {
      if (!taker.waiter->claim()) {  // cancelled, or fired at its deadline
        leave(taker.waiter);
        continue;
      }
      TaskRecord task;
      Claim claim = Claim::kNone;
      try {
        claim = claim_task(taker.waiter->may_take, taker.still_there, task);
      } catch (const std::exception& e) {
        let_go(taker.waiter);
        report(std::string("❌ Cannot hand out tasks: ") + e.what());
        break;
      }
      if (claim == Claim::kNone) {
        let_go(taker.waiter);
        // Nothing queued at all: those further back find nothing either.
        if (!taker.waiter->may_take) break;
        continue;
      }
      leave(taker.waiter);
      if (claim == Claim::kTaken) taker.waiter->task = std::move(task);
      taker.waiter->wake(claim == Claim::kTaken ? WakeReason::kArrived : WakeReason::kGone);
    }
    MutexLock lock(mutex_);
    if (!serve_again_) {
      serving_ = false;
      return;
    }
  }
}

bool PgTaskStore::handout_current(const std::string& id, const std::string& handout) {
  if (handout.empty()) return true;
  PgPool::Lease conn = pool_.borrow();
  PgRows rows = conn->exec("SELECT state, handout FROM brenlo_tasks WHERE id = $1", {id});
  if (rows.empty()) return true;  // unknown: the state tells
  if (rows.text(0, 0) == "queued") return false;
  return rows.is_null(0, 1) || rows.text(0, 1) == handout;
}

void PgTaskStore::mark_fetched(const std::string& id) {
  PgPool::Lease conn = pool_.borrow();
  conn->exec("UPDATE brenlo_tasks SET handed_no = NULL, handed_at = NULL WHERE id = $1", {id});
}

std::vector<std::string> PgTaskStore::requeue_unfetched(std::chrono::milliseconds deadline) {
  std::vector<std::string> ids = pool_.transact([&](PgConnection& conn) {
    std::vector<std::string> late;
    if (!conn.exec(kRequeueLock).flag(0, 0)) return late;  // another server does it now
    PgRows rows = conn.exec(
        "SELECT id FROM brenlo_tasks WHERE state = 'running' AND handed_no IS NOT NULL "
        "AND handed_at <= clock_timestamp() - $1::bigint * interval '1 millisecond' ORDER BY handed_no FOR UPDATE",
        {millis(deadline)});
    if (rows.empty()) return late;
    // Before everything queued, the oldest hand-out first.
    const int64_t head =
        std::min<int64_t>(0, conn.exec("SELECT min(queue_pos) FROM brenlo_tasks WHERE state = 'queued'").number(0, 0));
    const int64_t count = rows.size();
    for (int r = 0; r < rows.size(); ++r) {
      late.push_back(rows.text(r, 0));
      conn.exec(
          "UPDATE brenlo_tasks SET state = 'queued', queue_pos = $2, started_at = NULL, runner = NULL, "
          "exit_status = NULL, "
          "heartbeats = false, handed_no = NULL, handed_at = NULL, handout = NULL WHERE id = $1",
          {late.back(), number(head - count + r)});
    }
    conn.exec("SELECT pg_notify('brenlo_tasks', '')");
    return late;
  });
  if (!ids.empty()) serve_takers();
  return ids;
}

bool PgTaskStore::give_back(const std::string& id) {
  const bool given = pool_.transact([&](PgConnection& conn) {
    PgRows rows = conn.exec(
        "SELECT id FROM brenlo_tasks WHERE id = $1 AND state = 'running' AND NOT cancel_requested "
        "AND out_bytes = 0 AND NOT out_done FOR UPDATE",
        {id});
    if (rows.empty()) return false;
    // Before everything queued, as a requeued hand-out.
    const int64_t head =
        std::min<int64_t>(0, conn.exec("SELECT min(queue_pos) FROM brenlo_tasks WHERE state = 'queued'").number(0, 0));
    conn.exec(
        "UPDATE brenlo_tasks SET state = 'queued', queue_pos = $2, started_at = NULL, runner = NULL, "
        "heartbeats = false, handed_no = NULL, handed_at = NULL WHERE id = $1",
        {id, number(head - 1)});
    conn.exec("SELECT pg_notify('brenlo_tasks', '')");
    return true;
  });
  if (given) serve_takers();
  return given;
}

size_t PgTaskStore::queued() const {
  PgPool::Lease conn = pool_.borrow();
  return static_cast<size_t>(conn->exec("SELECT count(*) FROM brenlo_tasks WHERE state = 'queued'").number(0, 0));
}

size_t PgTaskStore::waiting() const {
  MutexLock lock(mutex_);
  return static_cast<size_t>(
      std::count_if(takers_.begin(), takers_.end(), [](const Taker& t) { return t.waiter->pending(); }));
}

PgTaskStore::Stored PgTaskStore::store_text(PgConnection& conn, const std::string& id, const std::string& text,
                                            bool posted, std::optional<uint64_t> first_seq, bool seal) {
  Stored stored;
  PgRows row = conn.exec(
      "SELECT out_bytes, out_lines, out_done, out_sealed, out_incomplete, next_seq FROM brenlo_tasks "
      "WHERE id = $1 FOR UPDATE",
      {id});
  if (row.empty()) return stored;
  const auto bytes = static_cast<uint64_t>(row.number(0, 0));
  const auto lines = static_cast<uint64_t>(row.number(0, 1));
  const bool done = row.flag(0, 2);
  const bool incomplete = row.flag(0, 4);
  const auto next_seq = static_cast<uint64_t>(row.number(0, 5));
  stored.bytes = bytes;
  stored.done = done;
  if (row.flag(0, 3)) return stored;  // sealed
  stored.taken = true;
  if (text.empty()) return stored;
  std::string_view kept = text;
  bool marker = holds_terminal_marker(kept);
  const uint64_t posted_lines = posted ? lines_of(text) : 0;
  if (posted && first_seq && next_seq > *first_seq) {
    const uint64_t repeats = next_seq - *first_seq;
    if (repeats >= posted_lines) return stored;  // all of it was taken before
    kept = without_lines(kept, repeats);
    marker = holds_terminal_marker(kept);
  }
  // An entry that lost output ends with the lines that say so, failed
  // whatever the runner's marker.
  std::string ending;
  if (marker && !done && incomplete) {
    ending = incomplete_ending(kept);
    kept = ending;
  }
  std::string body(kept);
  body.push_back('\n');
  const uint64_t body_lines = static_cast<uint64_t>(std::count(body.begin(), body.end(), '\n'));
  const uint64_t seq_after =
      posted ? (first_seq ? std::max(next_seq, *first_seq + posted_lines) : next_seq + posted_lines) : next_seq;
  stored.finished = marker && !done;
  stored.bytes = bytes + body.size();
  stored.done = done || stored.finished;
  conn.exec(
      "WITH batch AS (INSERT INTO brenlo_output (task_id, start_at, first_line, lines, body) "
      "VALUES ($1, $2, $3, $4, $5::bytea)) "
      "UPDATE brenlo_tasks SET out_bytes = $6, out_lines = $7, out_done = $8, out_sealed = out_sealed OR $9, "
      "next_seq = $10 WHERE id = $1 RETURNING pg_notify('brenlo_lines', id || ' ' || out_bytes::text || ' ' || out_done::text)",
      {id, number(bytes), number(lines), number(body_lines), pg_bytes(body), number(stored.bytes),
       number(lines + body_lines), stored.done ? "true" : "false", seal ? "true" : "false", number(seq_after)});
  return stored;
}

bool PgTaskStore::append_output(const std::string& id, const std::string& text, std::optional<uint64_t> first_seq) {
  // Lines in the middle of a run, that follow on from those stored: one
  // statement, one round trip. Committed without waiting for the
  // database's disk, as the files keep lines in batches (a crash of the
  // database may lose the last fraction of a second of them, and the next
  // post's count tells the gap); an end at once, below.
  if (!text.empty() && !holds_terminal_marker(text)) {
    const uint64_t lines = lines_of(text);
    // One statement, a transaction of its own (sent alone: never sent
    // again, whatever becomes of the connection).
    std::vector<PgRows> rows = lazy_pool_.borrow()->exec_all(
        {{kAppendLines,
          {id, text + "\n", number(static_cast<uint64_t>(text.size() + 1)), number(lines),
           first_seq ? PgParam(number(*first_seq)) : PgParam()},
          {0, 1, 0, 0, 0}}});
    if (!rows.front().empty()) {
      const auto end = static_cast<uint64_t>(rows.front().number(0, 0));
      lines_stored(id, end - (text.size() + 1), text + "\n", rows.front().flag(0, 1));
      return true;
    }
    // Repeats, a task the server ended, one unknown: looked at closely.
  }
  const Stored stored = pool_.transact([&](PgConnection& conn) {
    PgRows state = conn.exec("SELECT state, out_incomplete FROM brenlo_tasks WHERE id = $1 FOR UPDATE", {id});
    // The server ended it (lost, cancelled): its runner's output is not taken.
    if (state.empty() || state.text(0, 0) == "lost" || state.text(0, 0) == "cancelled") return Stored();
    Stored s = store_text(conn, id, text, /*posted=*/true, first_seq, /*seal=*/false);
    if (s.finished) {
      // An output that lost lines ended as failed, whatever the runner said.
      const bool done = first_terminal_marker(text) == kTaskDone && !state.flag(0, 1);
      conn.exec(
          "UPDATE brenlo_tasks SET environment = NULL, handed_no = NULL, handed_at = NULL, "
          "finished_at = CASE WHEN state IN ('queued', 'running') THEN clock_timestamp() ELSE finished_at END, "
          "state = CASE WHEN state NOT IN ('queued', 'running') THEN state WHEN $2 THEN 'done' "
          "WHEN cancel_requested THEN 'cancelled' ELSE 'failed' END WHERE id = $1",
          {id, done ? "true" : "false"});
    }
    return s;
  }, /*lazy_commit=*/!holds_terminal_marker(text));  // lines in batches, an end at once (as the files)
  if (stored.taken) wake_readers(id, stored.bytes, stored.done);
  return stored.taken;
}

void PgTaskStore::note_output_lost(const std::string& id) {
  PgPool::Lease conn = pool_.borrow();
  conn->exec("UPDATE brenlo_tasks SET out_incomplete = true WHERE id = $1", {id});
}

OutputBatch PgTaskStore::read_output(const std::string& id, uint64_t cursor, size_t max_bytes) {
  if (std::optional<OutputBatch> kept = read_tail(id, cursor, max_bytes)) return std::move(*kept);
  OutputBatch batch;
  const uint64_t most = std::max<size_t>(max_bytes, 1);
  uint64_t mark = 0;
  {
    MutexLock lock(mutex_);
    Fresh& fresh = fresh_[id];
    fresh = Fresh{++marks_};
    mark = fresh.mark;
  }
  // Noted when no other read began and no wake came meanwhile.
  auto note = [&](std::optional<std::pair<uint64_t, bool>> seen) {
    MutexLock lock(mutex_);
    auto it = fresh_.find(id);
    if (it == fresh_.end() || it->second.mark != mark) return;
    if (!seen) {
      fresh_.erase(it);
    } else {
      it->second.seen = true;
      it->second.end = seen->first;
      it->second.done = seen->second;
    }
  };
  PgRows rows = [&] {
    PgPool::Lease conn = pool_.borrow();
    // The end and the batches from the one holding `cursor` on, in one snapshot.
    return conn->exec(
        "SELECT t.out_bytes, t.out_done, o.start_at, o.body FROM brenlo_tasks t LEFT JOIN LATERAL ("
        "SELECT start_at, body FROM brenlo_output WHERE task_id = t.id AND start_at >= COALESCE(("
        "SELECT max(start_at) FROM brenlo_output WHERE task_id = t.id AND start_at <= $2), 0) "
        "AND start_at < $2 + $3 ORDER BY start_at LIMIT 256) o ON true WHERE t.id = $1 ORDER BY o.start_at",
        {id, number(cursor), number(most)});
  }();
  if (rows.empty()) {
    note(std::nullopt);
    return batch;
  }
  batch.known = true;
  const auto end = static_cast<uint64_t>(rows.number(0, 0));
  const bool done = rows.flag(0, 1);
  note(std::make_pair(end, done));
  cursor = std::min(cursor, end);
  const uint64_t until = std::min(end, cursor + most);
  for (int r = 0; r < rows.size() && cursor + batch.text.size() < until; ++r) {
    if (rows.is_null(r, 2)) continue;
    const auto start = static_cast<uint64_t>(rows.number(r, 2));
    const std::string body = rows.bytes(r, 3);
    const uint64_t from = cursor + batch.text.size();
    if (start + body.size() <= from || start > from) continue;
    const uint64_t take = std::min<uint64_t>(start + body.size(), until) - from;
    batch.text.append(body, static_cast<size_t>(from - start), static_cast<size_t>(take));
  }
  batch.next = cursor + batch.text.size();
  batch.finished = done && batch.next >= end;
  return batch;
}

std::optional<OutputBatch> PgTaskStore::read_tail(const std::string& id, uint64_t cursor, size_t max_bytes) {
  MutexLock lock(mutex_);
  auto it = tails_.find(id);
  if (it == tails_.end()) return std::nullopt;
  const Tail& tail = it->second;
  const uint64_t end = tail.start + tail.text.size();
  if (cursor < tail.start || cursor > end) return std::nullopt;
  OutputBatch batch;
  batch.known = true;
  if (cursor == end) {
    // Nothing after the tail, as far as this server knows: only while what
    // the latest read saw was moved on by lines stored here since, and no
    // other wake came (lines through another server wake its readers).
    auto fresh = fresh_.find(id);
    if (fresh == fresh_.end() || !fresh->second.seen || fresh->second.done || fresh->second.end != end)
      return std::nullopt;
    batch.next = cursor;
    return batch;
  }
  batch.text = tail.text.substr(static_cast<size_t>(cursor - tail.start), std::max<size_t>(max_bytes, 1));
  batch.next = cursor + batch.text.size();
  return batch;
}

void PgTaskStore::lines_stored(const std::string& id, uint64_t start, const std::string& body, bool done) {
  Wakes wakes;
  MutexLock lock(mutex_);
  auto it = tails_.find(id);
  const bool read = readers_.count(id) || fresh_.count(id);
  if (it == tails_.end() && read && !done && tails_.size() < kMostTails) it = tails_.emplace(id, Tail()).first;
  if (it != tails_.end()) {
    Tail& tail = it->second;
    if (start != tail.start + tail.text.size()) tail = Tail{start, {}};  // not on from it: begins anew
    tail.text += body;
    if (tail.text.size() > kTailBytes) {
      // Whole lines kept only: the tail begins after a line's end.
      size_t cut = tail.text.size() - kTailBytes;
      cut = tail.text.find('\n', cut == 0 ? 0 : cut - 1);
      cut = cut == std::string::npos ? tail.text.size() : cut + 1;
      tail.text.erase(0, cut);
      tail.start += cut;
    }
  }
  // What the latest read saw of the end, moved on by these lines when they
  // follow on from it (no others were stored in between): a reader that
  // waits from the new end needs no look of its own.
  auto fresh = fresh_.find(id);
  const bool follows = !done && fresh != fresh_.end() && fresh->second.seen && !fresh->second.done &&
                       fresh->second.end == start;
  wake_readers_locked(id, start + body.size(), done, wakes);
  if (follows) fresh_[id] = Fresh{++marks_, true, start + body.size(), false};
}

void PgTaskStore::wake_readers(const std::string& id, uint64_t bytes, bool done) {
  Wakes wakes;
  MutexLock lock(mutex_);
  wake_readers_locked(id, bytes, done, wakes);
}

void PgTaskStore::wake_readers_locked(const std::string& id, uint64_t bytes, bool done, Wakes& wakes) {
  fresh_.erase(id);  // a read that began before may not have seen this
  if (done) tails_.erase(id);  // read from the database to its end
  auto it = readers_.find(id);
  if (it == readers_.end()) return;
  std::erase_if(it->second, [&](Reader& reader) {
    if (!reader.waiter->pending()) return true;
    if (reader.cursor >= bytes && !done) return false;
    if (reader.waiter->claim()) wakes.add(std::move(reader.waiter), WakeReason::kArrived);
    return true;
  });
  if (it->second.empty()) readers_.erase(it);
}

void PgTaskStore::wait_for_output(const std::string& id, uint64_t cursor, std::shared_ptr<Waiter> waiter) {
  {
    MutexLock lock(mutex_);
    if (stopped_) {
      lock.unlock();
      waiter->fire(WakeReason::kStopped);
      return;
    }
    // Registered before the look below, so that lines stored meanwhile wake it.
    readers_[id].push_back({cursor, waiter});
    // The latest read saw the end where this reader is, and no lines were
    // told of since it began: those stored after it wake the reader (here
    // at once, by a notification from another server, or the re-check).
    auto fresh = fresh_.find(id);
    if (fresh != fresh_.end() && fresh->second.seen && !fresh->second.done && fresh->second.end == cursor) return;
  }
  std::optional<std::pair<uint64_t, bool>> end;
  try {
    PgPool::Lease conn = pool_.borrow();
    PgRows rows = conn->exec("SELECT out_bytes, out_done FROM brenlo_tasks WHERE id = $1", {id});
    if (!rows.empty()) end = {static_cast<uint64_t>(rows.number(0, 0)), rows.flag(0, 1)};
  } catch (const std::exception&) {
    end = {0, true};  // the reader looks again, and meets the error there
  }
  if (end) {
    wake_readers(id, end->first, end->second);
  } else {
    waiter->fire(WakeReason::kArrived);  // no such task: a read tells so at once
  }
}

void PgTaskStore::recheck_readers() {
  std::vector<std::string> ids;
  {
    MutexLock lock(mutex_);
    for (const auto& [id, readers] : readers_) ids.push_back(id);
    // Kept for the tasks read now and then only.
    // A loop rather than a predicate: the analysis of locks cannot see into one.
    for (auto it = fresh_.begin(); it != fresh_.end();) it = readers_.count(it->first) ? std::next(it) : fresh_.erase(it);
    for (auto it = tails_.begin(); it != tails_.end();) it = readers_.count(it->first) ? std::next(it) : tails_.erase(it);
  }
  if (ids.empty()) return;
  PgPool::Lease conn = pool_.borrow();
  PgRows rows =
      conn->exec("SELECT id, out_bytes, out_done FROM brenlo_tasks WHERE id = ANY($1::text[])", {id_array(ids)});
  for (int r = 0; r < rows.size(); ++r) {
    wake_readers(rows.text(r, 0), static_cast<uint64_t>(rows.number(r, 1)), rows.flag(r, 2));
  }
}

std::optional<TaskLife> PgTaskStore::life(const std::string& id) {
  writes_.flush();  // who runs it, as this server was told
  PgPool::Lease conn = pool_.borrow();
  PgRows rows = conn->exec(std::string("SELECT ") + kLifeColumns + " FROM brenlo_tasks WHERE id = $1", {id});
  if (rows.empty()) return std::nullopt;
  return life_of(rows, 0, 0);
}

std::vector<std::pair<std::string, TaskLife>> PgTaskStore::lives_of(const std::string& owner) {
  std::vector<std::pair<std::string, TaskLife>> lives;
  if (owner.empty()) return lives;
  writes_.flush();
  PgPool::Lease conn = pool_.borrow();
  PgRows rows = conn->exec(
      std::string("SELECT id, ") + kLifeColumns + " FROM brenlo_tasks WHERE owner = $1 ORDER BY submit_no DESC",
      {owner});
  for (int r = 0; r < rows.size(); ++r) lives.emplace_back(rows.text(r, 0), life_of(rows, r, 1));
  return lives;
}

std::optional<size_t> PgTaskStore::ahead_of(const std::string& id) {
  PgPool::Lease conn = pool_.borrow();
  PgRows rows = conn->exec(
      "SELECT (SELECT count(*) FROM brenlo_tasks q WHERE q.state = 'queued' AND q.queue_pos < t.queue_pos) "
      "FROM brenlo_tasks t WHERE t.id = $1 AND t.state = 'queued'",
      {id});
  if (rows.empty()) return std::nullopt;
  return static_cast<size_t>(rows.number(0, 0));
}

std::optional<TaskRecord> PgTaskStore::record(const std::string& id) {
  PgPool::Lease conn = pool_.borrow();
  PgRows rows = conn->exec("SELECT record, environment FROM brenlo_tasks WHERE id = $1", {id});
  if (rows.empty()) return std::nullopt;
  return task_of(rows, 0, 0);
}

void PgTaskStore::set_runner(const std::string& id, const std::string& runner) {
  // Who runs it is told, not relied on (the files write it behind): written
  // behind the answer, not waited for on the database's disk.
  writes_.write({"UPDATE brenlo_tasks SET runner = $2 WHERE id = $1 AND state = 'running'", {id, runner}},
                "note who runs a task");
}

void PgTaskStore::set_exit_status(const std::string& id, int status) {
  PgPool::Lease conn = pool_.borrow();
  conn->exec("UPDATE brenlo_tasks SET exit_status = $2 WHERE id = $1 AND state = 'running'",
             {id, std::to_string(status)});
}

PgTaskStore::Stored PgTaskStore::end_task(PgConnection& conn, const std::string& id, const std::string& state,
                                          const std::string& ending) {
  conn.exec(
      "UPDATE brenlo_tasks SET state = $2, cancel_requested = cancel_requested OR $2 = 'cancelled', "
      "finished_at = clock_timestamp(), queue_pos = NULL, handed_no = NULL, handed_at = NULL, environment = NULL "
      "WHERE id = $1",
      {id, state});
  return store_text(conn, id, ending, /*posted=*/false, std::nullopt, /*seal=*/true);
}

TaskStore::CancelResult PgTaskStore::cancel(const std::string& id, const std::string& ending) {
  Stored ended;
  const CancelResult result = pool_.transact([&](PgConnection& conn) {
    PgRows rows = conn.exec("SELECT state, heartbeats FROM brenlo_tasks WHERE id = $1 FOR UPDATE", {id});
    if (rows.empty()) return CancelResult::kUnknown;
    const TaskState state = state_from_name(rows.text(0, 0)).value_or(TaskState::kQueued);
    if (is_final(state)) return CancelResult::kFinished;
    if (state == TaskState::kRunning && rows.flag(0, 1)) {
      conn.exec("UPDATE brenlo_tasks SET cancel_requested = true WHERE id = $1", {id});
      return CancelResult::kCancelling;
    }
    ended = end_task(conn, id, "cancelled", ending);
    return CancelResult::kCancelled;
  });
  if (ended.taken) wake_readers(id, ended.bytes, ended.done);
  return result;
}

std::optional<bool> PgTaskStore::heartbeat(const std::string& id) {
  PgPool::Lease conn = pool_.borrow();
  PgRows beat = conn->exec(
      "UPDATE brenlo_tasks SET heartbeats = true, last_beat = clock_timestamp() "
      "WHERE id = $1 AND state = 'running' RETURNING cancel_requested",
      {id});
  if (!beat.empty()) return beat.flag(0, 0);
  // A task cancelled before its runner's first heartbeat: the runner is told.
  PgRows state = conn->exec("SELECT state FROM brenlo_tasks WHERE id = $1", {id});
  if (!state.empty() && state.text(0, 0) == "cancelled") return true;
  return std::nullopt;
}

std::vector<std::string> PgTaskStore::end_lost(std::chrono::milliseconds timeout, const std::string& ending) {
  std::vector<std::pair<std::string, Stored>> ended = pool_.transact([&](PgConnection& conn) {
    std::vector<std::pair<std::string, Stored>> lost;
    if (!conn.exec(kLostLock).flag(0, 0)) return lost;  // another server does it now
    PgRows rows = conn.exec(
        "SELECT id FROM brenlo_tasks WHERE state = 'running' AND heartbeats "
        "AND last_beat <= clock_timestamp() - $1::bigint * interval '1 millisecond' ORDER BY submit_no FOR UPDATE",
        {millis(timeout)});
    for (int r = 0; r < rows.size(); ++r) {
      const std::string id = rows.text(r, 0);
      lost.emplace_back(id, end_task(conn, id, "lost", ending));
    }
    return lost;
  });
  std::vector<std::string> ids;
  for (const auto& [id, stored] : ended) {
    ids.push_back(id);
    if (stored.taken) wake_readers(id, stored.bytes, stored.done);
  }
  return ids;
}

void PgTaskStore::stop_waiting() {
  Wakes wakes;
  MutexLock lock(mutex_);
  stopped_ = true;
  for (Taker& taker : takers_) {
    if (taker.waiter->claim()) wakes.add(std::move(taker.waiter), WakeReason::kStopped);
  }
  takers_.clear();
  for (auto& [id, readers] : readers_) {
    for (Reader& reader : readers) {
      if (reader.waiter->claim()) wakes.add(std::move(reader.waiter), WakeReason::kStopped);
    }
  }
  readers_.clear();
}

bool PgTaskStore::healthy() {
  try {
    PgPool::Lease conn = pool_.borrow();
    conn->exec("SELECT 1");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool PgTaskStore::run_alone(SharedDuty duty, const std::function<void()>& work) {
  // Held by the session for as long as the work takes (a sweep may take
  // long: no transaction is kept open meanwhile); a server that dies lets
  // it go with its connection.
  const std::string key = number(kSharedDutyLocks + static_cast<int64_t>(duty));
  PgPool::Lease conn = pool_.borrow();
  if (!conn->exec("SELECT pg_try_advisory_lock($1::bigint)", {key}).flag(0, 0)) return false;
  struct Unlock {
    PgConnection& conn;
    const std::string& key;
    ~Unlock() {
      try {
        conn.exec("SELECT pg_advisory_unlock($1::bigint)", {key});
      } catch (const std::exception&) {
        // A broken connection took the lock with it.
      }
    }
  } unlock{*conn, key};
  work();
  return true;
}

void PgTaskStore::listen_loop() {
  bool told = false;  // the loss of the connection was reported
  while (!closing_) {
    std::unique_ptr<PgConnection> conn;
    try {
      conn = std::make_unique<PgConnection>(pool_.conninfo());
      conn->exec(std::string("LISTEN ") + kTasksChannel);
      conn->exec(std::string("LISTEN ") + kLinesChannel);
    } catch (const std::exception& e) {
      if (!told) report(std::string("❌ Cannot listen for the database's notifications: ") + e.what());
      told = true;
      for (int i = 0; i < 10 && !closing_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (told) report("ℹ️ Listening for the database's notifications again");
    told = false;
    {
      // The database may have restarted, and lost lines committed without
      // waiting for its disk: the tails may hold them, read anew.
      MutexLock lock(mutex_);
      tails_.clear();
    }
    // Notifications may have been missed before this connection listened.
    auto next_look = Clock::now();
    while (!closing_) {
      if (Clock::now() >= next_look) {
        try {
          serve_takers();
          recheck_readers();
        } catch (const std::exception& e) {
          report(std::string("❌ Cannot look at the database: ") + e.what());
        }
        next_look = Clock::now() + options_.recheck;
      }
      pollfd fd{conn->socket(), POLLIN, 0};
      if (poll(&fd, 1, 200) <= 0) continue;
      if (!conn->consume_input()) break;
      bool tasks = false;
      // Those that came together, one wake a task (its furthest end).
      std::unordered_map<std::string, std::pair<uint64_t, bool>> ends;
      for (const PgConnection::Notification& note : conn->notifications()) {
        // This server's own submissions and posts woke its waiters already.
        if (pool_.is_own(note.sender) || lazy_pool_.is_own(note.sender)) continue;
        if (note.channel == kTasksChannel) {
          tasks = true;
        } else if (note.channel == kLinesChannel) {
          std::istringstream in(note.payload);
          std::string id, done;
          uint64_t bytes = 0;
          if (!(in >> id >> bytes >> done)) continue;
          auto& end = ends[id];
          end = {std::max(end.first, bytes), end.second || done == "true"};
        }
      }
      for (const auto& [id, end] : ends) wake_readers(id, end.first, end.second);
      if (tasks) serve_takers();
    }
    if (!closing_) {
      report("❌ Lost the database's notifications: listening again");
      told = true;
    }
  }
}

}  // namespace brenlo::server
