#include "server/tasks/postgres/pg_connection.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>

namespace brenlo::server {

namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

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

std::optional<std::string> PgRows::maybe(int row, int column) const {
  if (is_null(row, column)) return std::nullopt;
  return text(row, column);
}

int64_t PgRows::number(int row, int column) const {
  return is_null(row, column) ? 0 : std::strtoll(PQgetvalue(result_, row, column), nullptr, 10);
}

bool PgRows::flag(int row, int column) const { return !is_null(row, column) && PQgetvalue(result_, row, column)[0] == 't'; }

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

int64_t PgRows::changed() const {
  const char* count = PQcmdTuples(result_);
  return count && *count ? std::strtoll(count, nullptr, 10) : 0;
}

std::string pg_bytes(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string text = "\\x";
  text.reserve(2 + bytes.size() * 2);
  for (unsigned char c : bytes) {
    text.push_back(kHex[c >> 4]);
    text.push_back(kHex[c & 15]);
  }
  return text;
}

PgConnection::PgConnection(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
    const std::string why = conn_ ? trimmed(PQerrorMessage(conn_)) : std::string("out of memory");
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    throw PgError("Cannot connect to the database: " + why);
  }
  // Notices (of tables that exist already, say) are not the console's business.
  PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
}

PgConnection::~PgConnection() {
  if (conn_) PQfinish(conn_);
}

pg_result* PgConnection::send(const std::string& sql, const std::vector<PgParam>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const PgParam& p : params) values.push_back(p ? p->c_str() : nullptr);
  std::vector<int> lengths;
  lengths.reserve(params.size());
  for (const PgParam& p : params) lengths.push_back(p ? static_cast<int>(p->size()) : 0);
  // Without parameters several statements may be sent at once (the schema).
  return params.empty() ? PQexec(conn_, sql.c_str())
                        : PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(),
                                       lengths.data(), nullptr, 0);
}

PgRows PgConnection::exec(const std::string& sql, const std::vector<PgParam>& params) {
  const bool outside_transaction = PQtransactionStatus(conn_) == PQTRANS_IDLE;
  PGresult* result = send(sql, params);
  if (outside_transaction && PQstatus(conn_) == CONNECTION_BAD) {
    if (result) PQclear(result);
    const int old_pid = PQbackendPID(conn_);
    PQreset(conn_);
    if (PQstatus(conn_) == CONNECTION_OK && reconnected_) reconnected_(old_pid, PQbackendPID(conn_));
    result = PQstatus(conn_) == CONNECTION_OK ? send(sql, params) : nullptr;
  }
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

bool PgConnection::ok() const { return PQstatus(conn_) == CONNECTION_OK; }

int PgConnection::socket() const { return PQsocket(conn_); }

bool PgConnection::consume_input() { return PQconsumeInput(conn_) == 1 && ok(); }

std::vector<PgConnection::Notification> PgConnection::notifications() {
  std::vector<Notification> found;
  while (PGnotify* notify = PQnotifies(conn_)) {
    found.push_back({notify->relname, notify->extra ? notify->extra : "", notify->be_pid});
    PQfreemem(notify);
  }
  return found;
}

int PgConnection::backend_pid() const { return PQbackendPID(conn_); }

PgPool::PgPool(std::string conninfo, size_t max) : conninfo_(std::move(conninfo)), max_(max == 0 ? 1 : max) {}

PgPool::Lease::~Lease() {
  if (conn_) pool_->give_back(std::move(conn_));
}

PgPool::Lease PgPool::borrow() {
  std::unique_lock<std::mutex> lock(mutex_);
  returned_.wait(lock, [&] { return !idle_.empty() || out_ < max_; });
  ++out_;
  if (!idle_.empty()) {
    std::unique_ptr<PgConnection> conn = std::move(idle_.back());
    idle_.pop_back();
    return Lease(*this, std::move(conn));
  }
  lock.unlock();
  try {
    auto conn = std::make_unique<PgConnection>(conninfo_);
    conn->on_reconnect([this](int old_pid, int new_pid) {
      std::lock_guard<std::mutex> relock(mutex_);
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
    --out_;
    returned_.notify_one();
    throw;
  }
}

void PgPool::give_back(std::unique_ptr<PgConnection> conn) {
  std::lock_guard<std::mutex> lock(mutex_);
  --out_;
  if (conn->ok()) {
    idle_.push_back(std::move(conn));
  } else {
    std::erase(pids_, conn->backend_pid());
  }
  returned_.notify_one();
}

bool PgPool::is_own(int pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(pids_.begin(), pids_.end(), pid) != pids_.end();
}

}  // namespace brenlo::server
