#include "server/tasks/postgres/pg_runner_board.h"

#include "common/json_file.h"
#include "server/tasks/postgres/pg_schema.h"

namespace brenlo::server {

namespace {

// The window of RunnerBoard::kWindow as an SQL interval.
const std::string kWindowSql = "interval '" + std::to_string(RunnerBoard::kWindow.count()) + " seconds'";

// The service's key of runner digests, kept in the database.
std::string service_key(const std::string& conninfo) {
  PgConnection conn(conninfo);
  ensure_pg_schema(conn);
  PgRows rows = conn.exec("SELECT value FROM brenlo_settings WHERE name = 'runner_key'");
  if (rows.empty()) throw PgError("The database holds no key of runner names (brenlo_settings)");
  return rows.text(0, 0);
}

std::string json_list(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const std::string& item : items) list.push_back(item);
  return list.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::vector<std::string> list_of(const std::string& text) {
  std::vector<std::string> items;
  const Json list = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) return items;
  for (const Json& item : list)
    if (item.is_string()) items.push_back(item.get<std::string>());
  return items;
}

}  // namespace

PgRunnerBoard::PgRunnerBoard(const std::string& conninfo, size_t connections)
    // What it keeps is told, not relied on (the file store keeps it in
    // memory alone): its writes do not wait for the database's disk.
    : RunnerBoard(service_key(conninfo)),
      pool_(conninfo, connections, PgCommit::kLazy),
      writes_(conninfo, [this](const std::string& message) {
        if (report_) report_(message);
      }) {}

void PgRunnerBoard::report(const std::string& what, const std::exception& e) const {
  if (report_) report_("❌ Cannot " + what + ": " + e.what());
}

std::string PgRunnerBoard::polled(const RunnerOffer& offer, std::string_view address, Clock::time_point) {
  const std::string name = offer.name.empty() ? placeholder_name(address) : offer.name;
  const std::string key = key_of(name, address);
  const std::vector<std::string> understands(offer.understands.begin(), offer.understands.end());
  // A runner that polls holds no task; one not seen for the window starts
  // a new run of polls.
  writes_.write(
      {"INSERT INTO brenlo_runners AS r (key, name, labels, understands, since, last_seen, task) "
       "VALUES ($1, $2, $3, $4, clock_timestamp(), clock_timestamp(), NULL) "
       "ON CONFLICT (key) DO UPDATE SET name = EXCLUDED.name, labels = EXCLUDED.labels, "
       "understands = EXCLUDED.understands, task = NULL, last_seen = EXCLUDED.last_seen, "
       "since = CASE WHEN r.last_seen < EXCLUDED.last_seen - " + kWindowSql + " THEN EXCLUDED.since ELSE r.since END",
       {key, name, json_list(offer.labels), json_list(understands)}},
      "note a runner's poll");
  return key;
}

void PgRunnerBoard::handed(const std::string& key, const std::string& id) {
  writes_.write({"UPDATE brenlo_runners SET task = $2 WHERE key = $1", {key, id}}, "note a runner's task");
}

void PgRunnerBoard::heartbeat(const std::string& id, Clock::time_point) {
  writes_.write({"UPDATE brenlo_runners SET last_seen = clock_timestamp() WHERE task = $1", {id}},
                "note a runner's heartbeat");
}

std::vector<RunnerSeen> PgRunnerBoard::live(const std::function<bool(const std::string& id)>&, Clock::time_point) {
  writes_.flush();  // this server's own polls and heartbeats are in it
  PgPool::Lease conn = pool_.borrow();
  // Those gone for long are forgotten (a runner seen again starts anew).
  conn->exec("DELETE FROM brenlo_runners WHERE last_seen < clock_timestamp() - 10 * " + kWindowSql);
  PgRows rows = conn->exec(
      "SELECT r.name, r.labels, (extract(epoch FROM r.since) * 1000)::bigint, "
      "EXISTS (SELECT 1 FROM brenlo_tasks t WHERE t.id = r.task AND t.state = 'running') "
      "FROM brenlo_runners r WHERE r.last_seen >= clock_timestamp() - " + kWindowSql + " ORDER BY r.name, r.key");
  std::vector<RunnerSeen> seen;
  for (int r = 0; r < rows.size(); ++r) {
    RunnerSeen runner;
    runner.name = rows.text(r, 0);
    runner.labels = list_of(rows.text(r, 1));
    runner.since = Clock::time_point(std::chrono::milliseconds(rows.number(r, 2)));
    runner.busy = rows.flag(r, 3);
    seen.push_back(std::move(runner));
  }
  return seen;
}

bool PgRunnerBoard::someone_may_take(const TaskRecord& task, Clock::time_point) {
  writes_.flush();
  try {
    PgPool::Lease conn = pool_.borrow();
    PgRows rows = conn->exec("SELECT labels, understands FROM brenlo_runners WHERE last_seen >= clock_timestamp() - " +
                             kWindowSql);
    for (int r = 0; r < rows.size(); ++r) {
      RunnerOffer offer;
      offer.labels = list_of(rows.text(r, 0));
      for (std::string& need : list_of(rows.text(r, 1))) offer.understands.insert(std::move(need));
      if (may_take(offer, task)) return true;
    }
    return false;
  } catch (const std::exception& e) {
    report("look for the runners seen", e);
    return true;  // no notice of needs none meets
  }
}

}  // namespace brenlo::server
