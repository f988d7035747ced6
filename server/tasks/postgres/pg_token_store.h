// The accepted tokens of a service on PostgreSQL: the table brenlo_tokens
// of the service's database (pg_schema.h) holds their SHA-256 digests
// (token_digest()), never a token itself, so that the token commands with
// --store act on it and every server of the service checks against it.
// Any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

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
  bool accepted(const std::optional<std::string>& token);

 private:
  PgPool pool_;
};

}  // namespace brenlo::server
