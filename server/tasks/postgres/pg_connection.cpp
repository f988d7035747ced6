/*
 * Runs SQL on PostgreSQL through libpq and shares a bounded number of connections between threads.
 * A borrowed connection goes through exec() or exec_all(), which first put any deferred statements
 * in front, then replace a session that died while idle, prepare what has parameters and send it.
 * Each libpq result ends either in a PgRows, which frees it, or in checked(), which turns a
 * failure into a PgError. The pool's mutex guards its counters and lists only; a connection has no
 * lock and relies on having one borrower at a time.
 */
#include "server/tasks/postgres/pg_connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>

namespace brenlo::server {

namespace {

// libpq ends its messages with a newline; line breaks inside a longer message are kept.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Gives -1 for a character that is no hex digit, which bytes() turns into an error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

PgRows::~PgRows() {
  if (result_) PQclear(result_);
}

int PgRows::size() const { return PQntuples(result_); }

bool PgRows::is_null(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }

std::string PgRows::text(int row, int column) const {
  return std::string(PQgetvalue(result_, row, column), static_cast<size_t>(PQgetlength(result_, row, column)));
}

// Keeps NULL apart from an empty string; text() gives an empty string for both.
std::optional<std::string> PgRows::maybe(int row, int column) const {
  if (is_null(row, column)) return std::nullopt;
  return text(row, column);
}

// NULL gives 0, so a caller to whom the difference matters asks is_null() first.
int64_t PgRows::number(int row, int column) const {
  return is_null(row, column) ? 0 : std::strtoll(PQgetvalue(result_, row, column), nullptr, 10);
}

bool PgRows::flag(int row, int column) const { return !is_null(row, column) && PQgetvalue(result_, row, column)[0] == 't'; }

// Decodes two hex digits a byte after the "\x" prefix: `\x4a6f` has length 6 and gives two bytes,
// 4 * 16 + 10 = 74 and 6 * 16 + 15 = 111. A NULL column has length 0 and so throws; ask is_null()
// first where NULL can occur. An empty bytea is just the prefix and gives an empty string.
std::string PgRows::bytes(int row, int column) const {
  const char* value = PQgetvalue(result_, row, column);
  const size_t length = static_cast<size_t>(PQgetlength(result_, row, column));
  if (length < 2 || value[0] != '\\' || value[1] != 'x') throw PgError("a bytea column not in hex form");
  std::string out;
  out.reserve((length - 2) / 2);
  for (size_t i = 2; i + 1 < length; i += 2) {
    const int high = hex_value(value[i]);
    const int low = hex_value(value[i + 1]);
    if (high < 0 || low < 0) throw PgError("a bytea column not in hex form");
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

// PQcmdTuples gives an empty string for a command that counts no rows (BEGIN, say), which becomes
// 0.
int64_t PgRows::changed() const {
  const char* count = PQcmdTuples(result_);
  return count && *count ? std::strtoll(count, nullptr, 10) : 0;
}

std::string pg_bytes(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string text = "\\x";
  text.reserve(2 + bytes.size() * 2);
  // Unsigned, so that a byte of 128 or more does not become a negative index into kHex: 0xE9 gives
  // index 14, then 9, and is written "e9".
  for (unsigned char c : bytes) {
    text.push_back(kHex[c >> 4]);
    text.push_back(kHex[c & 15]);
  }
  return text;
}

namespace {

// Connects with `conninfo`, and with `-c synchronous_commit=off` added to
// the options it may give the session.
pg_conn* connect_to(const std::string& conninfo, PgCommit commit) {
  if (commit == PgCommit::kDurable) return PQconnectdb(conninfo.c_str());
  std::string options;
  char* error = nullptr;
  if (PQconninfoOption* given = PQconninfoParse(conninfo.c_str(), &error)) {
    for (PQconninfoOption* o = given; o->keyword; ++o) {
      if (std::string_view(o->keyword) == "options" && o->val) options = o->val;
    }
    PQconninfoFree(given);
  }
  if (error) PQfreemem(error);  // PQconnectdbParams tells it again
  // Appended to the caller's options, since the "options" keyword below replaces the one in the
  // connection string as a whole: "-c search_path=a" becomes "-c search_path=a -c
  // synchronous_commit=off".
  options += (options.empty() ? "" : " ") + std::string("-c synchronous_commit=off");
  // The connection string first; the options given after it win.
  const char* keywords[] = {"dbname", "options", nullptr};
  const char* values[] = {conninfo.c_str(), options.c_str(), nullptr};
  return PQconnectdbParams(keywords, values, /*expand_dbname=*/1);
}

}  // namespace

// A failed attempt still gives a pg_conn holding the reason. The message is copied before PQfinish
// frees it, and the freeing is done here because the destructor does not run for an object whose
// constructor threw.
PgConnection::PgConnection(const std::string& conninfo, PgCommit commit) : conn_(connect_to(conninfo, commit)) {
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
    const std::string why = conn_ ? trimmed(PQerrorMessage(conn_)) : std::string("out of memory");
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    throw PgError("Cannot connect to the database: " + why);
  }
  // Notices (of tables that exist already, say) are not the console's
  // business; a session's end told while it sat idle is noted.
  PQsetNoticeReceiver(
      conn_,
      [](void* self, const PGresult* notice) {
        // The non-localized field stays in English whatever language the server's messages are in,
        // so the comparison holds. The receiver keeps `this`, so the object must stay at its
        // address.
        const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
        if (severity && (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC")) {
          static_cast<PgConnection*>(self)->ended_ = true;
        }
      },
      this);
}

PgConnection::~PgConnection() {
  if (conn_) PQfinish(conn_);
}

// Names count up with the map: with two statements stored, the next is "brenlo_3". A statement
// that fails to prepare is not stored, so its name is free for the next one and the same text is
// tried again next time. The text itself is the key, so SQL with values written into it would add
// a prepared statement for each value.
std::string PgConnection::prepared(const std::string& sql, int params) {
  auto it = prepared_.find(sql);
  if (it != prepared_.end()) return it->second;
  std::string name = "brenlo_" + std::to_string(prepared_.size() + 1);
  PGresult* made = PQprepare(conn_, name.c_str(), sql.c_str(), params, nullptr);
  const bool ok = made && PQresultStatus(made) == PGRES_COMMAND_OK;
  if (made) PQclear(made);
  if (!ok) return {};
  prepared_.emplace(sql, name);
  return name;
}

pg_result* PgConnection::send(const std::string& sql, const std::vector<PgParam>& params) {
  // Without parameters several statements may be sent at once (the schema).
  if (params.empty()) return PQexec(conn_, sql.c_str());
  std::vector<const char*> values;
  values.reserve(params.size());
  // A null pointer is how libpq is told NULL. The pointers point into `params`, which has to stay
  // unchanged until the call returns.
  for (const PgParam& p : params) values.push_back(p ? p->c_str() : nullptr);
  std::vector<int> lengths;
  lengths.reserve(params.size());
  for (const PgParam& p : params) lengths.push_back(p ? static_cast<int>(p->size()) : 0);
  const int count = static_cast<int>(params.size());
  // Prepared once per connection: parsed and planned once. One that does
  // not prepare is sent as it is, to meet its error there.
  const std::string name = prepared(sql, count);
  if (name.empty()) return PQexecParams(conn_, sql.c_str(), count, nullptr, values.data(), lengths.data(), nullptr, 0);
  return PQexecPrepared(conn_, name.c_str(), count, values.data(), lengths.data(), nullptr, 0);
}

// PQreset reconnects with the same parameters inside the same pg_conn, so the commit mode and the
// notice receiver carry over. What belonged to the old session is forgotten here, and the callback
// runs only when the new session is up.
void PgConnection::reset() {
  const int old_pid = PQbackendPID(conn_);
  PQreset(conn_);
  ended_ = false;
  prepared_.clear();  // the new session knows none of them
  if (PQstatus(conn_) == CONNECTION_OK && reconnected_) reconnected_(old_pid, PQbackendPID(conn_));
}

void PgConnection::revive_if_broken() {
  // Only one that sat idle outside a transaction: one that broke in the
  // middle of one is given up by its borrower.
  if (PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) != PQTRANS_IDLE) return;
  // An idle connection has nothing to read unless the server went away (it
  // sends a FATAL error and closes) or sent a notice.
  pollfd fd{PQsocket(conn_), POLLIN, 0};
  // A timeout of 0 only looks at the socket, so the usual case, nothing to read, costs no round
  // trip.
  if (fd.fd < 0 || ::poll(&fd, 1, 0) <= 0) return;
  if (PQconsumeInput(conn_) == 1) PQisBusy(conn_);  // reads what came, parses it
  // Parsing the input may have run the notice receiver, which sets ended_ on a FATAL message even
  // while libpq still calls the connection good. If only a notice or a notification came, the
  // session is kept.
  if (PQstatus(conn_) == CONNECTION_OK && !ended_) return;
  reset();
}

PgRows PgConnection::exec(const std::string& sql, const std::vector<PgParam>& params) {
  if (!deferred_.empty()) {
    std::vector<PgStatement> all = std::move(deferred_);
    deferred_.clear();
    all.push_back({sql, params});
    std::vector<PgRows> rows = exec_all(all);
    // The asked statement was put last, so its rows are the last ones; those of the deferred
    // statements are dropped.
    return std::move(rows.back());
  }
  revive_if_broken();
  // Taken before sending: once the connection is broken, libpq reports the transaction state as
  // unknown, and the test below could no longer tell whether a transaction was open.
  const bool outside_transaction = PQtransactionStatus(conn_) == PQTRANS_IDLE;
  PGresult* result = send(sql, params);
  if (outside_transaction && PQstatus(conn_) == CONNECTION_BAD) {
    if (result) PQclear(result);
    reset();
    result = PQstatus(conn_) == CONNECTION_OK ? send(sql, params) : nullptr;
  }
  return checked(result);
}

// Takes over `result` either way: PgRows owns it on success, and on failure it is freed here. The
// message and SQLSTATE are copied first because they point into it. With a null result the
// connection's own message is used and the SQLSTATE stays empty.
PgRows PgConnection::checked(pg_result* result) {
  const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    std::string message = result ? trimmed(PQresultErrorMessage(result)) : std::string();
    if (message.empty()) message = trimmed(PQerrorMessage(conn_));
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    std::string sqlstate = state ? state : "";
    if (result) PQclear(result);
    throw PgError("Database error: " + message, sqlstate);
  }
  return PgRows(result);
}

std::vector<PgRows> PgConnection::exec_all(const std::vector<PgStatement>& statements) {
  if (!deferred_.empty()) {
    std::vector<PgStatement> all = std::move(deferred_);
    // Emptied before the call below, which would otherwise take this branch again.
    deferred_.clear();
    const size_t skipped = all.size();
    all.insert(all.end(), statements.begin(), statements.end());
    std::vector<PgRows> rows = exec_all(all);
    std::vector<PgRows> asked;
    // After a deferred BEGIN and SET LOCAL, `skipped` is 2, so one asked statement gives rows[2]
    // alone, and the caller's indexes match its own statements.
    for (size_t i = skipped; i < rows.size(); ++i) asked.push_back(std::move(rows[i]));
    return asked;
  }
  revive_if_broken();
  // Prepared first, one by one, the first time only.
  std::vector<std::string> names;
  for (const PgStatement& statement : statements) {
    // An empty name means "send unprepared", for a statement without parameters as for one that
    // failed to prepare; the latter then reports its error in its place in the pipeline.
    names.push_back(statement.params.empty() ? std::string()
                                             : prepared(statement.sql, static_cast<int>(statement.params.size())));
  }
  if (PQenterPipelineMode(conn_) != 1) throw PgError("Database error: " + trimmed(PQerrorMessage(conn_)));
  size_t sent = 0;
  for (size_t i = 0; i < statements.size(); ++i) {
    const PgStatement& statement = statements[i];
    std::vector<const char*> values;
    std::vector<int> lengths;
    for (const PgParam& p : statement.params) {
      values.push_back(p ? p->c_str() : nullptr);
      lengths.push_back(p ? static_cast<int>(p->size()) : 0);
    }
    const int count = static_cast<int>(statement.params.size());
    const int* formats = statement.binary.empty() ? nullptr : statement.binary.data();
    // Both calls take a single command, unlike PQexec in send(), so a statement here cannot hold
    // several separated by semicolons.
    const int ok = names[i].empty()
                       ? PQsendQueryParams(conn_, statement.sql.c_str(), count, nullptr, values.data(), lengths.data(),
                                           formats, 0)
                       : PQsendQueryPrepared(conn_, names[i].c_str(), count, values.data(), lengths.data(), formats, 0);
    if (ok != 1) break;
    ++sent;
  }
  // The sync flushes what was queued and marks where the server takes up work again after an
  // error.
  const bool synced = sent == statements.size() && PQpipelineSync(conn_) == 1;
  // Every result read, the first error kept.
  std::vector<PgRows> rows;
  std::optional<PgError> error;
  // Lets checked() build the error and free the result, but holds the throw back until the
  // pipeline has been read out.
  auto fail = [&](pg_result* result) {
    try {
      checked(result);
    } catch (const PgError& e) {
      if (!error) error = e;
    }
  };
  for (size_t i = 0; i < sent; ++i) {
    PGresult* result = PQgetResult(conn_);
    if (!result) {
      fail(nullptr);
      break;
    }
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      // Rows line up with `statements` only when nothing failed; otherwise they are thrown away
      // with the error.
      rows.emplace_back(result);
    } else if (status == PGRES_PIPELINE_ABORTED) {
      // Skipped because an earlier statement failed. With three statements of which the second
      // fails, the first gives rows, the second sets `error` and the third ends here, adding no
      // error of its own.
      PQclear(result);
    } else {
      fail(result);
    }
    // Each statement's results end with a null one.
    while (PGresult* more = PQgetResult(conn_)) PQclear(more);
  }
  if (synced) {
    // Reads up to the sync's own result, since libpq refuses to leave pipeline mode while results
    // are pending.
    while (PGresult* result = PQgetResult(conn_)) {
      const bool end = PQresultStatus(result) == PGRES_PIPELINE_SYNC;
      PQclear(result);
      if (end) break;
    }
  }
  PQexitPipelineMode(conn_);
  if (!error && !synced) fail(nullptr);
  if (error) throw *error;
  return rows;
}

// This is libpq's view, with no question sent to the server: a connection that died unnoticed
// still counts as working until something is read or sent.
bool PgConnection::ok() const { return PQstatus(conn_) == CONNECTION_OK; }

// Also true on a broken connection, whose state is unknown rather than idle, which is why
// transact() asks ok() first.
bool PgConnection::in_transaction() const { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }

int PgConnection::socket() const { return PQsocket(conn_); }

bool PgConnection::consume_input() { return PQconsumeInput(conn_) == 1 && ok(); }

// PQnotifies does not read the socket, so a listener calls consume_input() first. Each call
// empties the queue.
std::vector<PgConnection::Notification> PgConnection::notifications() {
  std::vector<Notification> found;
  while (PGnotify* notify = PQnotifies(conn_)) {
    found.push_back({notify->relname, notify->extra ? notify->extra : "", notify->be_pid});
    PQfreemem(notify);
  }
  return found;
}

int PgConnection::backend_pid() const { return PQbackendPID(conn_); }

// A maximum of 0 would leave every borrower waiting for ever, so it counts as 1.
PgPool::PgPool(std::string conninfo, size_t max, PgCommit commit)
    : conninfo_(std::move(conninfo)), max_(max == 0 ? 1 : max), commit_(commit) {}

// A lease that was moved from holds no connection, so each one is given back once.
PgPool::Lease::~Lease() {
  if (conn_) pool_->give_back(std::move(conn_));
}

PgPool::Lease PgPool::borrow() {
  MutexLock lock(mutex_);
  while (idle_.empty() && out_ >= max_) returned_.wait(mutex_);
  // The slot is taken before the lock is let go, so the limit holds while connecting: with a
  // maximum of 2 and one out, this makes it 2 and a third borrower waits.
  ++out_;
  if (!idle_.empty()) {
    std::unique_ptr<PgConnection> conn = std::move(idle_.back());
    idle_.pop_back();
    return Lease(*this, std::move(conn));
  }
  // Connecting can take long; without the lock, other threads can borrow and give back meanwhile.
  lock.unlock();
  try {
    auto conn = std::make_unique<PgConnection>(conninfo_, commit_);
    conn->on_reconnect([this](int old_pid, int new_pid) {
      // Runs on the borrower's thread from within exec() or exec_all(), so neither may be called
      // with mutex_ held.
      MutexLock relock(mutex_);
      std::erase(pids_, old_pid);
      pids_.push_back(new_pid);
    });
    const int pid = conn->backend_pid();
    lock.lock();
    pids_.push_back(pid);
    lock.unlock();
    return Lease(*this, std::move(conn));
  } catch (...) {
    lock.lock();
    // Without this each failed connect would use up a slot for good, until borrowers waited with
    // nothing out.
    --out_;
    returned_.notify_one();
    throw;
  }
}

// Looks only at whether the connection works: a transaction left open or a statement still
// deferred would pass to the next borrower, so the lease's holder ends them first, as transact()
// does.
void PgPool::give_back(std::unique_ptr<PgConnection> conn) {
  MutexLock lock(mutex_);
  --out_;
  if (conn->ok()) {
    idle_.push_back(std::move(conn));
  } else {
    std::erase(pids_, conn->backend_pid());
  }
  // Also after a broken connection: its slot is free, and the woken borrower makes a new one.
  returned_.notify_one();
}

bool PgPool::is_own(int pid) {
  MutexLock lock(mutex_);
  return std::find(pids_.begin(), pids_.end(), pid) != pids_.end();
}

}  // namespace brenlo::server
