/*
 * Takes writes into a bounded queue and sends them in batches from a single thread. Two counters
 * tie both sides together: one rises as a write is queued, the other once its batch has been dealt
 * with, and flush() compares them. One condition variable serves new work, progress and closing,
 * so waiters test their own condition again after each wake.
 */
#include "server/tasks/postgres/pg_write_behind.h"

namespace brenlo::server {

namespace {

constexpr size_t kMostInOneTrip = 64;

}  // namespace

PgWriteBehind::PgWriteBehind(std::string conninfo, std::function<void(const std::string&)> report,
                             size_t most_waiting)
    : conninfo_(std::move(conninfo)),
      report_(std::move(report)),
      most_waiting_(most_waiting),
      thread_([this] { loop(); }) {}

PgWriteBehind::~PgWriteBehind() {
  {
    MutexLock lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PgWriteBehind::write(PgStatement statement, std::string what) {
  bool queued = false;
  {
    MutexLock lock(mutex_);
    if (queue_.size() < most_waiting_) {
      queue_.push_back({std::move(statement), std::move(what)});
      // Counted only when queued: a refused write is never sent, and flush() must not wait for it.
      ++given_;
      queued = true;
    }
  }
  if (queued) {
    changed_.notify_all();
  } else if (report_) {
    report_("❌ Cannot " + what + ": too many writes are waiting for the database");
  }
}

void PgWriteBehind::flush() {
  MutexLock lock(mutex_);
  // Read once, so later writes do not prolong the wait: with 7 given and 4 written it ends when
  // written_ reaches 7 or more.
  const uint64_t until = given_;
  while (written_ < until) changed_.wait(mutex_);
}

void PgWriteBehind::send(const std::deque<Write>& batch) {
  auto failed = [this](const std::string& what, const std::exception& e) {
    if (report_) report_("❌ Cannot " + what + ": " + e.what());
  };
  try {
    // A connection that broke is replaced when the next batch comes.
    if (!conn_ || !conn_->ok()) conn_ = std::make_unique<PgConnection>(conninfo_, PgCommit::kLazy);
  } catch (const std::exception& e) {
    conn_.reset();
    for (const Write& w : batch) failed(w.what, e);
    return;
  }
  if (batch.size() > 1) {
    // One round trip; a failure there (which drops the rest of the trip)
    // sends each again alone, as the database may have taken none.
    std::vector<PgStatement> statements;
    for (const Write& w : batch) statements.push_back(w.statement);
    try {
      conn_->exec_all(statements);
      return;
    } catch (const std::exception&) {
    }
  }
  for (const Write& w : batch) {
    try {
      conn_->exec_all({w.statement});
    } catch (const std::exception& e) {
      failed(w.what, e);
    }
  }
}

void PgWriteBehind::loop() {
  MutexLock lock(mutex_);
  for (;;) {
    while (queue_.empty() && !closing_) changed_.wait(mutex_);
    if (queue_.empty()) return;  // closing, all sent
    std::deque<Write> batch;
    while (!queue_.empty() && batch.size() < kMostInOneTrip) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    // Unlocked while the database works, so that write() can go on queueing.
    lock.unlock();
    send(batch);
    lock.lock();
    // Failed writes count too, or flush() would wait for them forever.
    written_ += batch.size();
    changed_.notify_all();
  }
}

}  // namespace brenlo::server
