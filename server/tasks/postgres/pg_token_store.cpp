/*
 * Checks, adds and removes service tokens by digest, with a map of recent finds in front of the
 * PostgreSQL table. A check trusts a fresh entry of the map and otherwise asks the table, then
 * records or erases the entry by the answer. The mutex guards the map alone and is released before
 * a query, so a slow database does not hold up checks the map can answer.
 */
#include "server/tasks/postgres/pg_token_store.h"

#include "server/tasks/postgres/pg_schema.h"
#include "server/tasks/task_life_record.h"

namespace brenlo::server {

PgTokenStore::PgTokenStore(const std::string& conninfo) : pool_(conninfo, 4) {
  PgPool::Lease conn = pool_.borrow();
  ensure_pg_schema(*conn);
}

bool PgTokenStore::add(const std::string& token) {
  PgPool::Lease conn = pool_.borrow();
  // A digest already there conflicts, inserts no row and so gives false, without an error.
  return conn->exec("INSERT INTO brenlo_tokens (digest) VALUES ($1) ON CONFLICT DO NOTHING", {token_digest(token)})
             .changed() > 0;
}

bool PgTokenStore::remove(const std::string& token) {
  {
    MutexLock lock(mutex_);
    found_.erase(token_digest(token));
  }
  PgPool::Lease conn = pool_.borrow();
  return conn->exec("DELETE FROM brenlo_tokens WHERE digest = $1", {token_digest(token)}).changed() > 0;
}

std::vector<std::string> PgTokenStore::digests() {
  PgPool::Lease conn = pool_.borrow();
  PgRows rows = conn->exec("SELECT digest FROM brenlo_tokens ORDER BY added_at, digest");
  std::vector<std::string> found;
  for (int r = 0; r < rows.size(); ++r) found.push_back(rows.text(r, 0));
  return found;
}

bool PgTokenStore::accepted(const std::optional<std::string>& token) {
  if (!token) return false;
  const std::string digest = token_digest(*token);
  const Clock::time_point now = Clock::now();
  {
    MutexLock lock(mutex_);
    auto it = found_.find(digest);
    if (it != found_.end() && now - it->second < kRecheckAfter) return true;
  }
  bool found = false;
  {
    PgPool::Lease conn = pool_.borrow();
    found = !conn->exec("SELECT 1 FROM brenlo_tokens WHERE digest = $1", {digest}).empty();
  }
  MutexLock lock(mutex_);
  if (!found) {
    found_.erase(digest);
    return false;
  }
  // At 4096 entries the whole map goes, which bounds its memory; a token still in use costs one
  // more query.
  if (found_.size() >= kMostKept) found_.clear();
  found_[digest] = now;  // the time it was asked: the bound counts from before the look
  return true;
}

}  // namespace brenlo::server
