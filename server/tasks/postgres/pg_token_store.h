// The accepted tokens of a service on PostgreSQL: the table brenlo_tokens
// of the service's database (pg_schema.h) holds their SHA-256 digests
// (token_digest()), never a token itself, so that the token commands with
// --store act on it and every server of the service checks against it.
// A token found there is taken again without asking the database for
// kRecheckAfter (a token removed by `token-remove` stops working on every
// server within that time). Any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"

#include "server/tasks/postgres/pg_connection.h"

namespace brenlo::server {

class PgTokenStore {
 public:
  // Connects and makes the tables when absent; throws PgError.
  explicit PgTokenStore(const std::string& conninfo);

  // True when added (false: it was there).
  bool add(const std::string& token);
  // True when removed (false: it was not there).
  bool remove(const std::string& token);
  // The digests, in the order they were added.
  std::vector<std::string> digests();
  bool accepted(const std::optional<std::string>& token) EXCLUDES(mutex_);

  static constexpr std::chrono::seconds kRecheckAfter{2};

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMostKept = 4096;

  PgPool pool_;
  Mutex mutex_;
  // Digests found in the table, and when.
  std::unordered_map<std::string, Clock::time_point> found_ GUARDED_BY(mutex_);
};

}  // namespace brenlo::server
