// The tables of a brenlo service in PostgreSQL and their version: made at
// a server's start when absent (one server at a time, under an advisory
// lock), those of an older version brought up to this one, refused when
// the database holds a newer version than this program knows. Every server started with the same database is one service. On
// the thread that opens the store.
#pragma once

#include "server/tasks/postgres/pg_connection.h"

namespace brenlo::server {

// The version of the tables this program writes (the row of brenlo_schema).
inline constexpr int kPgSchemaVersion = 2;

// Makes the tables when absent, upgrades those of version 1; throws PgError when the database's version
// is newer than kPgSchemaVersion (or the tables cannot be made).
void ensure_pg_schema(PgConnection& conn);

}  // namespace brenlo::server
