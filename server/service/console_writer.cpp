#include "server/service/console_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>

#include "common/file_descriptor.h"
#include "common/mutex.h"
#include "server/tasks/task_id.h"

namespace brenlo::server {

namespace {

// How long request log lines gather before they are written.
constexpr auto kGather = std::chrono::milliseconds(20);

std::string dropped_note(uint64_t count, bool stamped) {
  const std::string stamp = stamped ? utc_stamp(std::chrono::system_clock::now()) : std::string();
  return stamp + "ℹ️ Request log: " + std::to_string(count) + (count == 1 ? " line" : " lines") +
         " left out, the console did not keep up\n";
}

}  // namespace

struct ConsoleWriter::State {
  struct Entry {
    bool error;
    std::string text;  // with its "\n"
  };

  int out;
  int err;
  size_t max_pending;
  std::chrono::milliseconds error_wait;
  bool stamped;
  bool journal_errors;

  Mutex mutex;
  CondVar wake;     // the writer: something to write, or stop
  CondVar written;  // error reports and the destructor: progress
  std::deque<Entry> queue GUARDED_BY(mutex);
  size_t queued_log_bytes GUARDED_BY(mutex) = 0;
  size_t queued_errors GUARDED_BY(mutex) = 0;
  uint64_t dropped GUARDED_BY(mutex) = 0;
  uint64_t queued_count GUARDED_BY(mutex) = 0;   // entries ever queued
  uint64_t written_count GUARDED_BY(mutex) = 0;  // entries ever written (or given up on)
  bool stopping GUARDED_BY(mutex) = false;
  bool finished GUARDED_BY(mutex) = false;

  void push(bool error, std::string text) REQUIRES(mutex) {
    if (dropped > 0) {
      queue.push_back({false, dropped_note(dropped, stamped)});
      ++queued_count;
      dropped = 0;
    }
    if (error) {
      ++queued_errors;
    } else {
      queued_log_bytes += text.size();
    }
    queue.push_back({error, std::move(text)});
    ++queued_count;
    wake.notify_one();
  }

  void run() EXCLUDES(mutex) {
    MutexLock lock(mutex);
    for (;;) {
      while (!stopping && queue.empty()) wake.wait(mutex);
      if (queue.empty()) break;  // stopping, all written
      const auto gathered = CondVar::Clock::now() + kGather;
      while (!stopping && queued_errors == 0 && wake.wait_until(mutex, gathered)) {
      }
      std::deque<Entry> batch;
      batch.swap(queue);
      if (dropped > 0) {
        batch.push_back({false, dropped_note(dropped, stamped)});
        ++queued_count;
        dropped = 0;
      }
      const uint64_t batch_end = queued_count;
      queued_log_bytes = 0;
      queued_errors = 0;
      lock.unlock();
      write_batch(batch);
      batch.clear();
      lock.lock();
      written_count = batch_end;
      written.notify_all();
    }
    finished = true;
    written.notify_all();
  }

  // Consecutive log lines go out in one write, straight to the descriptor
  // (not through stdio, whose buffer a stalled output would keep full until
  // the process exits). A console that cannot be written to has no one to
  // tell: such failures are let go.
  void write_batch(const std::deque<Entry>& batch) const {
    std::string lines;
    for (const Entry& entry : batch) {
      if (!entry.error) {
        lines += entry.text;
        continue;
      }
      (void)write_fully(out, lines.data(), lines.size());
      lines.clear();
      (void)write_fully(err, entry.text.data(), entry.text.size());
    }
    (void)write_fully(out, lines.data(), lines.size());
  }
};

ConsoleWriter::ConsoleWriter(std::FILE* out, std::FILE* err, size_t max_pending,
                             std::chrono::milliseconds error_wait, Stamps stamps, Errors errors)
    : state_(std::make_shared<State>()) {
  std::fflush(out);
  std::fflush(err);
  state_->out = fileno(out);
  state_->err = fileno(err);
  state_->max_pending = max_pending;
  state_->error_wait = error_wait;
  state_->stamped = stamps == Stamps::kUtcTime;
  state_->journal_errors = errors == Errors::kJournal;
  thread_ = std::thread([state = state_] { state->run(); });
}

ConsoleWriter::~ConsoleWriter() {
  bool finished;
  {
    MutexLock lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
    const auto deadline = CondVar::Clock::now() + state_->error_wait;
    while (!state_->finished && state_->written.wait_until(state_->mutex, deadline)) {
    }
    finished = state_->finished;
  }
  // A writer stuck on a stalled output keeps its own share of the state.
  if (finished) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

Console standard_console(bool journal) {
  // A console that is no terminal is kept by a service manager or a file:
  // its request log lines carry the time, unless the journal stamps them.
  const auto stamps = journal || isatty(fileno(stdout)) ? ConsoleWriter::Stamps::kNone
                                                        : ConsoleWriter::Stamps::kUtcTime;
  auto writer = std::make_shared<ConsoleWriter>(stdout, stderr, ConsoleWriter::kMaxPending, ConsoleWriter::kErrorWait,
                                                stamps,
                                                journal ? ConsoleWriter::Errors::kJournal : ConsoleWriter::Errors::kPlain);
  Console console;
  console.request_log = [writer](const std::string& line) { writer->write_line(line); };
  // Task identifiers grant access to a task's data: the console shows a prefix.
  console.error = [writer](const std::string& line) { writer->write_error(with_short_task_ids(line)); };
  return console;
}

void ConsoleWriter::write_line(const std::string& line) {
  std::string text = state_->stamped ? utc_stamp(std::chrono::system_clock::now()) : std::string();
  text += line;
  text += '\n';
  MutexLock lock(state_->mutex);
  if (state_->queued_log_bytes + text.size() > state_->max_pending) {
    ++state_->dropped;
    return;
  }
  state_->push(false, std::move(text));
}

bool journal_console() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char rest = 0;
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
  struct stat info {};
  if (fstat(STDERR_FILENO, &info) != 0) return false;
  return static_cast<unsigned long long>(info.st_dev) == device && static_cast<unsigned long long>(info.st_ino) == inode;
}

std::string journal_error(const std::string& text) {
  std::string out = "<3>";
  for (char c : text) {
    out += c;
    if (c == '\n') out += "<3>";
  }
  return out;
}

void ConsoleWriter::write_error(const std::string& line) {
  std::string text = state_->journal_errors ? journal_error(line) : line;
  text += '\n';
  MutexLock lock(state_->mutex);
  state_->push(true, std::move(text));
  const uint64_t mine = state_->queued_count;
  const auto deadline = CondVar::Clock::now() + state_->error_wait;
  while (state_->written_count < mine && state_->written.wait_until(state_->mutex, deadline)) {
  }
}

std::string utc_stamp(std::chrono::system_clock::time_point when) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when - seconds).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[48];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ ", static_cast<int>(millis));
  return buf;
}

}  // namespace brenlo::server
