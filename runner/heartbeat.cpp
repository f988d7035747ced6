/*
 * Reports one running task to a server and turns the replies into a verdict. The constructor posts
 * first on the calling thread, and loop() gets a thread of its own only if that first beat()
 * returns true. The two threads then share their flags under mutex_. wake_ works both ways: it
 * tells the loop of an exit status or of quitting, and tells report_exit() that the status has
 * gone out.
 */
#include "runner/heartbeat.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/json_file.h"
#include "common/protocol.h"

namespace brenlo::runner {

// Parses without exceptions, so a malformed body ends as kUnexpected, just like a missing or
// non-boolean "cancel".
HeartbeatReply classify_heartbeat_reply(const HttpReply& reply) {
  if (reply.status == 404) return HeartbeatReply::kGone;
  if (reply.status != 200) return HeartbeatReply::kUnexpected;
  Json body = Json::parse(reply.body, nullptr, false);
  if (!body.is_object()) return HeartbeatReply::kUnexpected;
  auto it = body.find("cancel");
  if (it == body.end() || !it->is_boolean()) return HeartbeatReply::kUnexpected;
  return it->get<bool>() ? HeartbeatReply::kCancel : HeartbeatReply::kRunOn;
}

Heartbeat::Heartbeat(HttpTransport& http, HeartbeatSettings settings) : http_(http), settings_(std::move(settings)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    stop_read_ = FileDescriptor(fds[0]);
    stop_write_ = FileDescriptor(fds[1]);
  }
  if (!beat()) return;
  try {
    thread_ = std::thread(&Heartbeat::loop, this);
  } catch (const std::system_error&) {
    // No thread: the task runs on as with a server without heartbeats.
  }
}

Heartbeat::~Heartbeat() {
  {
    // Set under the lock so that loop() cannot test quit_, miss the wake-up and then sleep out its
    // interval.
    MutexLock lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

HeartbeatVerdict Heartbeat::verdict() const {
  MutexLock lock(mutex_);
  return verdict_;
}

int Heartbeat::accepted() const {
  MutexLock lock(mutex_);
  return accepted_;
}

// The verdict is stored before the byte is written, so whoever wakes on stop_fd() already gets the
// new value from verdict().
void Heartbeat::decide(HeartbeatVerdict verdict) {
  {
    MutexLock lock(mutex_);
    verdict_ = verdict;
  }
  const char byte = 1;
  if (stop_write_) (void)write_fully(stop_write_.get(), &byte, 1);
}

void Heartbeat::report_exit(int status, std::chrono::milliseconds wait) {
  MutexLock lock(mutex_);
  if (!thread_.joinable() || exit_reported_) return;  // no heartbeats go out
  exit_status_ = status;
  wake_.notify_all();
  const auto deadline = CondVar::Clock::now() + wait;
  while (!exit_reported_ && wake_.wait_until(mutex_, deadline)) {
  }
}

bool Heartbeat::beat() {
  Json body = Json::object();
  body[std::string(kKeyToken)] = settings_.token;
  bool with_exit = false;
  {
    MutexLock lock(mutex_);
    if (exit_status_ && !exit_reported_) {
      body[std::string(kKeyExitStatus)] = *exit_status_;
      with_exit = true;
    }
  }
  // Whatever came of it, the exit status is not sent again.
  auto reported = [&] {
    // Runs after a failed request too: with the status left pending, loop() would skip its wait
    // and post again without a pause.
    if (!with_exit) return;
    {
      MutexLock lock(mutex_);
      exit_reported_ = true;
    }
    wake_.notify_all();
  };
  HeartbeatReply reply;
  try {
    reply = classify_heartbeat_reply(
        http_.post_json(settings_.server + std::string(kHeartbeatPath) + "/" + settings_.task_id, body.dump(),
                        settings_.handout.empty() ? std::vector<std::string>()
                                                  : std::vector<std::string>{std::string(kHandoutHeader) + ": " +
                                                                             settings_.handout}));
  } catch (const HttpError&) {
    reported();
    return true;  // tried again at the interval
  } catch (...) {
    reported();
    return false;  // the runner is cancelled: its task ends anyway
  }
  reported();
  HeartbeatVerdict verdict = HeartbeatVerdict::kRunOn;
  {
    MutexLock lock(mutex_);
    // One accepted reply changes what a 404 means: with accepted_ at 0 the beats stop without a
    // verdict, with accepted_ at 1 the task counts as kEnded.
    const bool known = accepted_ > 0;
    switch (reply) {
      case HeartbeatReply::kRunOn:
        ++accepted_;
        return true;
      case HeartbeatReply::kCancel:
        ++accepted_;
        verdict = HeartbeatVerdict::kCancelled;
        break;
      case HeartbeatReply::kGone:
        if (!known) return false;  // a server without heartbeats
        verdict = HeartbeatVerdict::kEnded;
        break;
      case HeartbeatReply::kUnexpected:
        return known;  // a passing fault of a server that knows them
    }
  }
  decide(verdict);
  return false;
}

void Heartbeat::loop() {
  for (;;) {
    {
      MutexLock lock(mutex_);
      const auto deadline = CondVar::Clock::now() + settings_.interval;
      // The deadline stays fixed across early wake-ups, while a pending exit status ends the wait
      // at once.
      while (!quit_ && !(exit_status_ && !exit_reported_) && wake_.wait_until(mutex_, deadline)) {
      }
      if (quit_) break;
    }
    if (!beat()) break;
  }
  // No more heartbeats: nobody waits for one to carry the exit status.
  {
    MutexLock lock(mutex_);
    // thread_ stays joinable after the loop ends, so without this flag report_exit() would sit out
    // its full wait.
    exit_reported_ = true;
  }
  wake_.notify_all();
}

}  // namespace brenlo::runner
