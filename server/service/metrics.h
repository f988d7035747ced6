// The server's metrics, for an operator's monitoring to scrape from
// GET /metrics: the endpoints report what they do through the small calls
// below, and text() writes it all in the Prometheus text exposition format
// (version 0.0.4). The registry and the text form are prometheus-cpp's; the
// values only this server can tell (the queue, the tasks running, the
// runners seen lately) are set as each scrape begins. Every name of the
// server's own begins with "brenlo_" (brenlo_build_info names the version);
// the process_* families are those exporters usually give. Nothing in the
// text names a task or a token: requests are counted by the name of their
// endpoint, runners only as a number. Any thread may call any method.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/mutex.h"

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace brenlo::server {

class Metrics {
 public:
  using Clock = std::chrono::steady_clock;
  // A runner counts as seen for this long after its last poll.
  static constexpr std::chrono::seconds kRunnerWindow{60};
  // At most this many runners are told apart within the window.
  static constexpr size_t kMaxRunners = 4096;
  // The upper bounds of the request duration histogram's buckets, seconds.
  static constexpr double kDurationBuckets[] = {0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5, 30, 300};

  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One request answered: the name of its endpoint (`route`, "other" for a
  // path that none serves), its status and how long it took.
  void request_served(std::string_view route, int status, Clock::duration took);

  void task_submitted();
  // A task taken off the queue for a runner; it counts as running until a
  // terminal marker is stored for it or it is queued again.
  void task_handed_out(const std::string& id);
  void task_requeued(const std::string& id);
  // A task the server ended itself: cancelled at a user's request (queued,
  // or running on a runner that sends no heartbeats), or lost with its
  // runner.
  void task_cancelled(const std::string& id);
  void task_lost(const std::string& id);
  // A text the store has taken for the task's output (empty texts are not
  // stored and not counted); its lines and bytes as readers receive them.
  void output_stored(const std::string& id, std::string_view text);

  // A poll of /get_task with an accepted token, from `address`.
  void runner_polled(std::string_view token, std::string_view address, Clock::time_point now = Clock::now());
  // A poll of /get_task whose token was refused.
  void runner_refused();

  // A content upload taken: its members and their compressed bytes.
  void content_received(uint64_t members, uint64_t bytes);

  // Bytes of output sent to a stream's reader.
  void stream_sent(size_t bytes);
  // Counts an open stream for as long as the returned handle lives.
  std::shared_ptr<void> stream_opened();

  // The whole exposition, with `queued` tasks waiting in the queue.
  std::string text(size_t queued, Clock::time_point now = Clock::now());

 private:
  void forget_old_runners(Clock::time_point now) REQUIRES(mutex_);

  const std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>& requests_;        // by route and code
  prometheus::Family<prometheus::Histogram>& durations_;     // by route
  prometheus::Gauge& queue_length_;
  prometheus::Gauge& tasks_running_;
  prometheus::Gauge& runners_seen_;
  prometheus::Gauge& streams_open_;
  prometheus::Counter& submitted_;
  prometheus::Counter& done_;
  prometheus::Counter& failed_;
  prometheus::Counter& cancelled_;
  prometheus::Counter& lost_;
  prometheus::Counter& refused_polls_;
  prometheus::Counter& output_lines_;
  prometheus::Counter& output_bytes_;
  prometheus::Counter& stream_bytes_;
  prometheus::Counter& content_members_;
  prometheus::Counter& content_bytes_;

  Mutex mutex_;
  // The series of each route and code, once made: the family's own look-up
  // builds and hashes a label set on every call (some 4 µs a request,
  // against 0.4 µs for this map).
  std::map<std::pair<std::string, int>, prometheus::Counter*, std::less<>> request_series_ GUARDED_BY(mutex_);
  std::map<std::string, prometheus::Histogram*, std::less<>> duration_series_ GUARDED_BY(mutex_);
  std::unordered_set<std::string> running_ GUARDED_BY(mutex_);
  int64_t open_streams_ GUARDED_BY(mutex_) = 0;
  std::unordered_map<uint64_t, Clock::time_point> runners_ GUARDED_BY(mutex_);  // by a hash of token and address
};

}  // namespace brenlo::server
