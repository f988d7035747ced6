// A small wrapper over libpq for the PostgreSQL task store: one connection
// (PgConnection) that runs statements with text parameters and gives text
// results (each statement with parameters prepared once per connection,
// several sent in one round trip when asked), and a pool of them (PgPool)
// that request threads borrow one from for the length of a statement or a
// transaction. A connection is
// used by one thread at a time (the one that borrowed it); the pool may be
// used from any thread. Errors are thrown as PgError.
#pragma once

#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"

struct pg_conn;
struct pg_result;

namespace brenlo::server {

class PgError : public std::runtime_error {
 public:
  PgError(const std::string& message, std::string sqlstate = {})
      : std::runtime_error(message), sqlstate_(std::move(sqlstate)) {}
  const std::string& sqlstate() const { return sqlstate_; }

 private:
  std::string sqlstate_;
};

// A statement's parameter: text, or NULL.
using PgParam = std::optional<std::string>;

// The rows a statement returned, as text (bytea columns in hex: see
// pg_bytes()).
class PgRows {
 public:
  explicit PgRows(pg_result* result) : result_(result) {}
  ~PgRows();
  PgRows(PgRows&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  PgRows(const PgRows&) = delete;
  PgRows& operator=(const PgRows&) = delete;
  PgRows& operator=(PgRows&&) = delete;

  int size() const;
  bool empty() const { return size() == 0; }
  bool is_null(int row, int column) const;
  std::string text(int row, int column) const;
  std::optional<std::string> maybe(int row, int column) const;
  int64_t number(int row, int column) const;
  bool flag(int row, int column) const;  // a boolean column ("t")
  // A bytea column, decoded.
  std::string bytes(int row, int column) const;
  // Rows changed by an UPDATE, INSERT or DELETE.
  int64_t changed() const;

 private:
  pg_result* result_;
};

// `bytes` as a bytea parameter's text ("\x" and hex).
std::string pg_bytes(std::string_view bytes);

// One statement of several sent together (PgConnection::exec_all).
struct PgStatement {
  std::string sql;
  std::vector<PgParam> params = {};
  // Empty, or one entry a parameter: 1 where it is sent as raw bytes (a
  // bytea written `$N::bytea`: no hex), 0 where as text.
  std::vector<int> binary = {};
};

// How a connection's transactions commit: waiting for the database's disk
// (its own setting, on by default), or not (`synchronous_commit` off for
// the whole session, so that one statement alone commits so, with no
// transaction block around it): for what is told rather than relied on,
// and for lines in the middle of a run, which the files sync in batches.
enum class PgCommit { kDurable, kLazy };

class PgConnection {
 public:
  // Connects; throws PgError saying why it could not.
  explicit PgConnection(const std::string& conninfo, PgCommit commit = PgCommit::kDurable);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Runs one statement (several when there are no parameters). A
  // connection found broken when no transaction is open on it (one kept in
  // a pool while the database restarted) is made anew and the statement
  // sent once more.
  PgRows exec(const std::string& sql, const std::vector<PgParam>& params = {});
  // Runs the statements one after another, sent in one round trip (a
  // pipeline), and gives their rows in order. Throws the first error; the
  // statements after a failed one are not run (an open transaction is
  // then aborted: roll it back). A connection found broken before anything
  // was sent is made anew first.
  std::vector<PgRows> exec_all(const std::vector<PgStatement>& statements);
  // The statements sent before the next exec() or exec_all(), in the same
  // round trip (BEGIN, say).
  void defer(std::string sql) { deferred_.push_back({std::move(sql), {}}); }
  // Forgets the deferred statements (none was sent).
  bool drop_deferred() {
    const bool had = !deferred_.empty();
    deferred_.clear();
    return had;
  }
  // Whether the connection still works (false once the server went away).
  bool ok() const;
  // Whether a transaction is open on it (or failed and awaits its rollback).
  bool in_transaction() const;
  // The socket, for a listener's poll(); -1 when there is none.
  int socket() const;
  // Reads what the server sent (notifications); false when the connection broke.
  bool consume_input();
  // The notifications that came.
  struct Notification {
    std::string channel;
    std::string payload;
    int sender = 0;  // the backend process of the connection that sent it
  };
  std::vector<Notification> notifications();
  // This connection's backend process in the database server.
  int backend_pid() const;
  // Called with the old and the new backend process when exec() made the
  // connection anew.
  void on_reconnect(std::function<void(int, int)> told) { reconnected_ = std::move(told); }

 private:
  pg_result* send(const std::string& sql, const std::vector<PgParam>& params);
  // The name `sql` is prepared under on this connection, preparing it
  // first when it is not yet; empty when that failed (the result is freed).
  std::string prepared(const std::string& sql, int params);
  // Makes the connection anew when it broke while it sat idle (the
  // database restarted): the socket tells so before anything is sent.
  void revive_if_broken();
  void reset();
  // The rows of `result`, or its error thrown (the result freed).
  PgRows checked(pg_result* result);

  pg_conn* conn_;
  std::function<void(int, int)> reconnected_;
  std::unordered_map<std::string, std::string> prepared_;  // statement text -> its name on this connection
  std::vector<PgStatement> deferred_;
  bool ended_ = false;  // the server said it ends the session
};

// Connections to one database, at most `max` at once; a borrower waits for
// one to come back when all are out. A connection that broke is dropped
// when it comes back, and a new one made the next time one is needed.
class PgPool {
 public:
  PgPool(std::string conninfo, size_t max, PgCommit commit = PgCommit::kDurable);

  class Lease {
   public:
    Lease(PgPool& pool, std::unique_ptr<PgConnection> conn) : pool_(&pool), conn_(std::move(conn)) {}
    ~Lease();
    Lease(Lease&& other) noexcept = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    PgConnection* operator->() { return conn_.get(); }
    PgConnection& operator*() { return *conn_; }

   private:
    PgPool* pool_;
    std::unique_ptr<PgConnection> conn_;
  };

  Lease borrow() EXCLUDES(mutex_);
  const std::string& conninfo() const { return conninfo_; }
  // Whether `pid` is the backend process of one of this pool's connections
  // (a notification this server sent itself).
  bool is_own(int pid) EXCLUDES(mutex_);

  // Runs `work(connection)` in a transaction: committed when it returns,
  // rolled back when it throws (and the exception passed on). With
  // `lazy_commit` the commit returns before it is on the database's disk
  // (as lines written in batches are: a crash of the database may lose
  // the last fraction of a second of them). A pool of PgCommit::kLazy
  // commits so whatever `lazy_commit` says.
  // BEGIN goes with the first statement of `work`, in one round trip; a
  // `work` that ran no statement opens no transaction.
  template <class Work>
  auto transact(Work&& work, bool lazy_commit = false) {
    Lease conn = borrow();
    conn->defer("BEGIN");
    if (lazy_commit) conn->defer("SET LOCAL synchronous_commit = off");
    auto commit = [&] {
      // Nothing to commit when nothing ran, or when `work` committed itself.
      if (!conn->drop_deferred() && conn->in_transaction()) conn->exec("COMMIT");
    };
    try {
      if constexpr (std::is_void_v<decltype(work(*conn))>) {
        work(*conn);
        commit();
      } else {
        auto result = work(*conn);
        commit();
        return result;
      }
    } catch (...) {
      conn->drop_deferred();
      if (conn->ok() && conn->in_transaction()) {
        try {
          conn->exec("ROLLBACK");
        } catch (...) {
        }
      }
      throw;
    }
  }

 private:
  void give_back(std::unique_ptr<PgConnection> conn) EXCLUDES(mutex_);

  const std::string conninfo_;
  const size_t max_;
  const PgCommit commit_;
  Mutex mutex_;
  CondVar returned_;
  std::vector<std::unique_ptr<PgConnection>> idle_ GUARDED_BY(mutex_);
  size_t out_ GUARDED_BY(mutex_) = 0;  // borrowed now
  std::vector<int> pids_ GUARDED_BY(mutex_);  // the backends of the connections made and kept
};

}  // namespace brenlo::server
