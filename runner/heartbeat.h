// Telling the server, while a task runs, that this runner is alive, and
// learning from its replies whether the task still stands: POST
// "/heartbeat/<task_id>" {"token": ...} at an interval. A server that does
// not know heartbeats (it answers the first one 404 or with anything but
// {"cancel": false|true}) is left alone and the task runs on as before.
//
// Threads: the task thread constructs a Heartbeat (which posts the first
// heartbeat on that thread), reads verdict() and stop_fd() and destroys it;
// a thread of its own posts the later heartbeats. The transport it is given
// is used by nobody else while the Heartbeat lives.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "common/file_descriptor.h"
#include "common/http_transport.h"
#include "common/mutex.h"

namespace brenlo::runner {

inline constexpr std::chrono::milliseconds kHeartbeatInterval{5000};

// What one heartbeat's reply says.
enum class HeartbeatReply {
  kRunOn,       // 200 {"cancel": false}
  kCancel,      // 200 {"cancel": true}
  kGone,        // 404: the server knows no running task of that id
  kUnexpected,  // any other status or body
};

HeartbeatReply classify_heartbeat_reply(const HttpReply& reply);

// What the heartbeats have decided about the task.
enum class HeartbeatVerdict {
  kRunOn,      // nothing: the task goes on
  kCancelled,  // its submitter cancelled it
  kEnded,      // the server ended it (after accepting heartbeats)
};

struct HeartbeatSettings {
  std::string server;
  std::string task_id;
  std::string token;
  std::chrono::milliseconds interval = kHeartbeatInterval;
  std::string handout;  // the hand-out's token, sent as Brenlo-Handout; none when empty
};

class Heartbeat {
 public:
  // Posts the first heartbeat at once, on the calling thread, then, unless
  // the server does not know heartbeats or the verdict is already in, starts
  // the thread that posts one every `interval`. Failed requests never end
  // the task: they are tried again at the interval. Throws nothing.
  Heartbeat(HttpTransport& http, HeartbeatSettings settings);
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;
  // Stops posting; waits for a request under way to end.
  ~Heartbeat();

  HeartbeatVerdict verdict() const;
  // Readable from the moment the verdict is other than kRunOn.
  int stop_fd() const { return stop_read_.get(); }
  // The number of heartbeats answered {"cancel": ...} so far.
  int accepted() const;
  // The task's program has ended: the heartbeat thread posts one heartbeat
  // at once whose body also has "exit_status" (a server that does not keep
  // it ignores the key), and this waits for it, at most `wait`. Nothing is
  // posted once the heartbeats have stopped. Throws nothing.
  static constexpr std::chrono::seconds kExitReportWait{5};
  void report_exit(int status, std::chrono::milliseconds wait = kExitReportWait) EXCLUDES(mutex_);

 private:
  // Posts one heartbeat and takes in its reply; false once no more are to
  // be sent.
  bool beat() EXCLUDES(mutex_);
  void loop() EXCLUDES(mutex_);
  void decide(HeartbeatVerdict verdict) EXCLUDES(mutex_);

  HttpTransport& http_;
  const HeartbeatSettings settings_;
  FileDescriptor stop_read_, stop_write_;
  mutable Mutex mutex_;
  CondVar wake_;
  bool quit_ GUARDED_BY(mutex_) = false;  // the destructor has begun
  HeartbeatVerdict verdict_ GUARDED_BY(mutex_) = HeartbeatVerdict::kRunOn;
  int accepted_ GUARDED_BY(mutex_) = 0;
  std::optional<int> exit_status_ GUARDED_BY(mutex_);  // to be reported
  bool exit_reported_ GUARDED_BY(mutex_) = false;       // a heartbeat carried it (or none will)
  std::thread thread_;
};

}  // namespace brenlo::runner
