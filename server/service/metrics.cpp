/*
 * Turns the server's events into Prometheus series and writes them out for a scrape. Counters and
 * histograms are updated as events arrive, while the running tasks, the runners seen and the open
 * streams are kept in plain members under mutex_ and copied into gauges when text() is called. The
 * set of running ids also decides whether a terminal marker counts as a finish, so the calls for
 * handing out, requeueing, cancelling and losing a task must reach this class for the totals to
 * agree.
 */
#include "server/service/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <functional>

#include "brenlo_version.h"
#include "common/protocol.h"
#include "server/service/process_metrics.h"
#include "server/tasks/task_life_record.h"

namespace brenlo::server {

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

// Shared by the "done" and "failed" counters, which are two series of one family and so have one
// help text.
constexpr const char* kFinishedHelp = "Tasks handed out that finished, by outcome.";
constexpr const char* kEndedHelp = "Tasks the server ended itself, by reason.";

// Registering a name again yields the family already there, so two calls with the same name and
// different labels add two series to it. The registry owns the counter; the reference is good for
// as long as the registry lives.
prometheus::Counter& one_counter(prometheus::Registry& registry, const std::string& name, const std::string& help,
                                 const std::map<std::string, std::string>& labels = {}) {
  return BuildCounter().Name(name).Help(help).Register(registry).Add(labels);
}

prometheus::Gauge& one_gauge(prometheus::Registry& registry, const std::string& name, const std::string& help) {
  return BuildGauge().Name(name).Help(help).Register(registry).Add({});
}

// Builds a family with a single unlabelled sample by hand, outside the registry, for values that
// are read afresh at each scrape.
prometheus::MetricFamily family_of(const std::string& name, const std::string& help, prometheus::MetricType type,
                                   double value) {
  prometheus::MetricFamily family;
  family.name = name;
  family.help = help;
  family.type = type;
  prometheus::ClientMetric metric;
  // The serializer reads the field that matches the family's type, so the value must go into that
  // one. Every type other than Counter is treated as a gauge here; callers pass just these two.
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  family.metric.push_back(std::move(metric));
  return family;
}

// The process_* families, read as the scrape comes; none when /proc cannot
// be read.
std::vector<prometheus::MetricFamily> process_families() {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  const std::optional<ProcessUsage> usage = process_usage();
  if (!usage) return out;
  out.push_back(family_of("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                          MetricType::Counter, usage->cpu_seconds));
  out.push_back(family_of("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                          static_cast<double>(usage->resident_bytes)));
  out.push_back(family_of("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
                          static_cast<double>(usage->virtual_bytes)));
  out.push_back(family_of("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
                          static_cast<double>(usage->open_fds)));
  out.push_back(family_of("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
                          static_cast<double>(usage->max_fds)));
  out.push_back(family_of("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                          MetricType::Gauge, usage->start_time_seconds));
  return out;
}

}  // namespace

// The members are references into registry_, which is therefore declared first and destroyed last.
// Counters made here show up as 0 from the first scrape, whereas requests_ and durations_ have no
// series until request_served() adds one for a route.
Metrics::Metrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      requests_(BuildCounter()
                    .Name("brenlo_http_requests_total")
                    .Help("HTTP requests answered, by endpoint and status.")
                    .Register(*registry_)),
      durations_(BuildHistogram()
                     .Name("brenlo_http_request_duration_seconds")
                     .Help("Time from a request's first byte to the end of its reply, by endpoint.")
                     .Register(*registry_)),
      queue_length_(one_gauge(*registry_, "brenlo_queue_length", "Tasks waiting for a runner.")),
      tasks_running_(one_gauge(*registry_, "brenlo_tasks_running", "Tasks handed out to a runner and not finished yet.")),
      runners_seen_(one_gauge(*registry_, "brenlo_runners_seen",
                              "Runners (token and address) that polled for a task in the last minute.")),
      streams_open_(one_gauge(*registry_, "brenlo_streams_open", "Streams being read now.")),
      submitted_(one_counter(*registry_, "brenlo_tasks_submitted_total", "Tasks accepted by /submit.")),
      done_(one_counter(*registry_, "brenlo_tasks_finished_total", kFinishedHelp, {{"outcome", "done"}})),
      failed_(one_counter(*registry_, "brenlo_tasks_finished_total", kFinishedHelp, {{"outcome", "failed"}})),
      cancelled_(one_counter(*registry_, "brenlo_tasks_ended_total", kEndedHelp, {{"reason", "cancelled"}})),
      lost_(one_counter(*registry_, "brenlo_tasks_ended_total", kEndedHelp, {{"reason", "lost"}})),
      refused_polls_(one_counter(*registry_, "brenlo_runner_polls_refused_total",
                                 "Polls for a task refused for their token.")),
      output_lines_(one_counter(*registry_, "brenlo_output_lines_total", "Output lines stored for the streams.")),
      output_bytes_(one_counter(*registry_, "brenlo_output_bytes_total",
                                "Bytes of output lines stored, line ends included.")),
      stream_bytes_(one_counter(*registry_, "brenlo_stream_bytes_sent_total",
                                "Bytes of output sent to the readers of streams.")),
      content_members_(one_counter(*registry_, "brenlo_content_members_received_total",
                                   "Project members received by content upload.")),
      content_bytes_(one_counter(*registry_, "brenlo_content_bytes_received_total",
                                 "Compressed bytes of project members received by content upload.")) {
  // Set once and not kept in a member: the registry holds the gauge, and the version travels in
  // its label.
  BuildGauge()
      .Name("brenlo_build_info")
      .Help("The server's version; the value is always 1.")
      .Register(*registry_)
      .Add({{"version", BRENLO_VERSION}})
      .Set(1);
}

Metrics::~Metrics() = default;

// Finds or makes the two series under the lock, then updates them outside it, which
// prometheus-cpp's metrics allow from several threads. The pointers stay valid because series are
// not removed here.
void Metrics::request_served(std::string_view route, int status, Clock::duration took) {
  static const prometheus::Histogram::BucketBoundaries kBounds(std::begin(kDurationBuckets),
                                                               std::end(kDurationBuckets));
  prometheus::Counter* requests = nullptr;
  prometheus::Histogram* durations = nullptr;
  {
    MutexLock lock(mutex_);
    const std::string name(route);
    // operator[] puts in a null pointer for a new key, which the next line fills. One route
    // answered with 200 and with 404 gets two counters but one histogram, as the status is no part
    // of the histogram's key.
    auto& counter = request_series_[{name, status}];
    if (!counter) counter = &requests_.Add({{"route", name}, {"code", std::to_string(status)}});
    auto& histogram = duration_series_[name];
    if (!histogram) histogram = &durations_.Add({{"route", name}}, kBounds);
    requests = counter;
    durations = histogram;
  }
  requests->Increment();
  // Converted to fractional seconds, the unit of the bounds: 250 ms becomes 0.25 and falls in the
  // bucket that ends at 0.5.
  durations->Observe(std::chrono::duration<double>(took).count());
}

void Metrics::task_submitted() { submitted_.Increment(); }

void Metrics::task_handed_out(const std::string& id) {
  MutexLock lock(mutex_);
  // A set, so an id handed out twice without a requeue between still counts as one running task.
  running_.insert(id);
}

void Metrics::task_requeued(const std::string& id) {
  MutexLock lock(mutex_);
  // No counter changes, since the task has not ended; the next task_handed_out() puts the id back.
  running_.erase(id);
}

void Metrics::task_cancelled(const std::string& id) {
  {
    MutexLock lock(mutex_);
    // A task cancelled while still queued is not in the set; erasing it does nothing, and the
    // cancellation is counted all the same.
    running_.erase(id);
  }
  cancelled_.Increment();
}

void Metrics::task_lost(const std::string& id) {
  {
    MutexLock lock(mutex_);
    // With the id gone, a terminal marker that the runner sends later finds nothing to erase in
    // output_stored(), so the task is not counted as finished as well as lost.
    running_.erase(id);
  }
  lost_.Increment();
}

void Metrics::output_stored(const std::string& id, std::string_view text) {
  if (text.empty()) return;
  // The last line has no "\n" of its own in `text`, hence the start at 1 here and the extra byte
  // below: "a\nb" counts as 2 lines and 4 bytes.
  uint64_t lines = 1;
  for (char c : text) lines += c == '\n';
  const std::string_view marker = first_terminal_marker(text);
  output_lines_.Increment(static_cast<double>(lines));
  output_bytes_.Increment(static_cast<double>(text.size() + 1));
  if (marker.empty()) return;
  bool finished = false;
  {
    // Only the first terminal marker finishes the task.
    MutexLock lock(mutex_);
    // erase() returns 1 just for an id still counted as running, so a repeated marker, or one for
    // a task already cancelled or lost, adds nothing.
    finished = running_.erase(id) > 0;
  }
  // Any terminal marker other than kTaskDone counts as a failure.
  if (finished) (marker == kTaskDone ? done_ : failed_).Increment();
}

void Metrics::forget_old_runners(Clock::time_point now) {
  for (auto it = runners_.begin(); it != runners_.end();) {
    // A runner whose last poll is exactly kRunnerWindow old is dropped already. erase() returns
    // the next entry, so the loop must not advance by itself in that case.
    it = now - it->second >= kRunnerWindow ? runners_.erase(it) : std::next(it);
  }
}

void Metrics::runner_polled(std::string_view token, std::string_view address, Clock::time_point now) {
  std::string key;
  key.reserve(token.size() + address.size() + 1);
  key += token;
  // The separator keeps pairs apart that would otherwise join to the same text, such as "ab" with
  // "c" and "a" with "bc".
  key += '\0';
  key += address;
  // The map keeps this hash in place of the token and address; two pairs with equal hashes would
  // count as one runner. It is worked out before the lock is taken, to hold that briefly.
  const uint64_t hash = std::hash<std::string>{}(key);
  MutexLock lock(mutex_);
  auto found = runners_.find(hash);
  if (found != runners_.end()) {
    found->second = now;
    return;
  }
  // Old entries are cleared here only when the map is full, as that walks all of it. If 4096
  // runners are still within the window, a new one is left out of the count, while those known go
  // on being refreshed above.
  if (runners_.size() >= kMaxRunners) forget_old_runners(now);
  if (runners_.size() < kMaxRunners) runners_.emplace(hash, now);
}

void Metrics::runner_refused() { refused_polls_.Increment(); }

void Metrics::content_received(uint64_t members, uint64_t bytes) {
  content_members_.Increment(static_cast<double>(members));
  content_bytes_.Increment(static_cast<double>(bytes));
}

void Metrics::stream_sent(size_t bytes) { stream_bytes_.Increment(static_cast<double>(bytes)); }

std::shared_ptr<void> Metrics::stream_opened() {
  {
    MutexLock lock(mutex_);
    ++open_streams_;
  }
  // A shared_ptr made with a deleter runs it even for a null pointer, once the last copy is gone.
  // The handle therefore tests as false although it counts a stream. The deleter uses `this`, so
  // the Metrics object must outlive every handle.
  return std::shared_ptr<void>(nullptr, [this](void*) {
    MutexLock lock(mutex_);
    --open_streams_;
  });
}

std::string Metrics::text(size_t queued, Clock::time_point now) {
  std::vector<prometheus::MetricFamily> families;
  {
    // The gauges set and read in one step: a scrape at the same time sets
    // its own after this one has read.
    MutexLock lock(mutex_);
    // Done before the gauges are set, so that runners_seen_ covers just the window up to `now`,
    // even if no runner has polled since.
    forget_old_runners(now);
    queue_length_.Set(static_cast<double>(queued));
    tasks_running_.Set(static_cast<double>(running_.size()));
    runners_seen_.Set(static_cast<double>(runners_.size()));
    streams_open_.Set(static_cast<double>(open_streams_));
    families = registry_->Collect();
  }
  // The process figures touch no shared member, so they are read and appended after the lock is
  // released, and the text is built outside it too; a slow scrape does not hold up the calls that
  // report events.
  for (prometheus::MetricFamily& family : process_families()) families.push_back(std::move(family));
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace brenlo::server
