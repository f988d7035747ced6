#include "server/tasks/postgres/pg_schema.h"

#include <string>

namespace brenlo::server {

namespace {

// Held while a server makes or checks the tables.
constexpr char kSchemaLock[] = "SELECT pg_advisory_xact_lock(7423100001)";

// Version 1. Task lives, queue and output entries in brenlo_tasks (a task
// is queued while `queue_pos` orders it; a hand-out not fetched yet has
// `handed_no` and `handed_at`); each stored post of output one row of
// brenlo_output, found by its byte offset in the task's output and carrying
// the sequence number of its first line; the accepted tokens' digests.
constexpr char kTables[] = R"sql(
CREATE SEQUENCE IF NOT EXISTS brenlo_queue_seq;
CREATE SEQUENCE IF NOT EXISTS brenlo_handout_seq;
CREATE TABLE IF NOT EXISTS brenlo_tasks (
  id text PRIMARY KEY,
  submit_no bigserial NOT NULL UNIQUE,
  record text NOT NULL,
  environment text,
  owner text NOT NULL,
  state text NOT NULL,
  queue_pos bigint,
  submitted_at timestamptz NOT NULL,
  started_at timestamptz,
  finished_at timestamptz,
  runner text,
  cancel_requested boolean NOT NULL DEFAULT false,
  heartbeats boolean NOT NULL DEFAULT false,
  last_beat timestamptz,
  handed_no bigint,
  handed_at timestamptz,
  out_bytes bigint NOT NULL DEFAULT 0,
  out_lines bigint NOT NULL DEFAULT 0,
  out_done boolean NOT NULL DEFAULT false,
  out_sealed boolean NOT NULL DEFAULT false,
  out_incomplete boolean NOT NULL DEFAULT false,
  next_seq bigint NOT NULL DEFAULT 0
);
-- Added within version 1 (a server without it ignores the column).
ALTER TABLE brenlo_tasks ADD COLUMN IF NOT EXISTS exit_status integer;
CREATE INDEX IF NOT EXISTS brenlo_tasks_queue ON brenlo_tasks (queue_pos) WHERE state = 'queued';
CREATE INDEX IF NOT EXISTS brenlo_tasks_owner ON brenlo_tasks (owner, submit_no);
CREATE INDEX IF NOT EXISTS brenlo_tasks_handed ON brenlo_tasks (handed_no) WHERE handed_no IS NOT NULL;
CREATE INDEX IF NOT EXISTS brenlo_tasks_beating ON brenlo_tasks (last_beat) WHERE state = 'running' AND heartbeats;
CREATE TABLE IF NOT EXISTS brenlo_output (
  task_id text NOT NULL REFERENCES brenlo_tasks (id) ON DELETE CASCADE,
  start_at bigint NOT NULL,
  first_line bigint NOT NULL,
  lines integer NOT NULL,
  body bytea NOT NULL,
  PRIMARY KEY (task_id, start_at)
);
CREATE TABLE IF NOT EXISTS brenlo_tokens (
  digest text PRIMARY KEY,
  added_at timestamptz NOT NULL DEFAULT now()
);
)sql";

// Version 2 adds, to the tables of version 1: the runners seen (one row a
// runner, keyed by a digest of its name and address, with its last poll or
// heartbeat on the database's clock and the task it took last), the
// service's settings (the key of those digests, drawn once, so that every
// server names a runner alike) and each running task's hand-out token.
constexpr char kTablesOfVersion2[] = R"sql(
CREATE TABLE IF NOT EXISTS brenlo_runners (
  key text PRIMARY KEY,
  name text NOT NULL,
  labels text NOT NULL,
  understands text NOT NULL,
  since timestamptz NOT NULL,
  last_seen timestamptz NOT NULL,
  task text
);
CREATE INDEX IF NOT EXISTS brenlo_runners_task ON brenlo_runners (task) WHERE task IS NOT NULL;
CREATE INDEX IF NOT EXISTS brenlo_runners_seen ON brenlo_runners (last_seen);
CREATE TABLE IF NOT EXISTS brenlo_settings (
  name text PRIMARY KEY,
  value text NOT NULL
);
INSERT INTO brenlo_settings (name, value) VALUES ('runner_key', md5(random()::text) || md5(random()::text))
  ON CONFLICT (name) DO NOTHING;
ALTER TABLE brenlo_tasks ADD COLUMN IF NOT EXISTS handout text;
)sql";

}  // namespace

void ensure_pg_schema(PgConnection& conn) {
  conn.exec("BEGIN");
  try {
    conn.exec(kSchemaLock);
    conn.exec("CREATE TABLE IF NOT EXISTS brenlo_schema (version integer NOT NULL)");
    PgRows found = conn.exec("SELECT max(version) FROM brenlo_schema");
    const bool fresh = found.is_null(0, 0);
    const int64_t version = found.number(0, 0);
    if (version > kPgSchemaVersion) {
      throw PgError("The database holds brenlo's tables of version " + std::to_string(version) +
                    ", newer than this server knows (" + std::to_string(kPgSchemaVersion) +
                    "): start the newer server on this database");
    }
    conn.exec(kTables);
    // Tables of version 1 are brought up to this version in the same
    // transaction (a server of version 1 then refuses them as newer).
    conn.exec(kTablesOfVersion2);
    if (fresh || version < kPgSchemaVersion) {
      conn.exec("INSERT INTO brenlo_schema (version) VALUES ($1)", {std::to_string(kPgSchemaVersion)});
    }
    conn.exec("COMMIT");
  } catch (...) {
    if (conn.ok()) {
      try {
        conn.exec("ROLLBACK");
      } catch (...) {
      }
    }
    throw;
  }
}

}  // namespace brenlo::server
