#include "server/service/metrics.h"

#include "server/tasks/task_life_record.h"

#include <charconv>
#include <functional>

#include "common/protocol.h"

namespace brenlo::server {

namespace {

std::string number(uint64_t value) { return std::to_string(value); }

// A sample value: the shortest text that reads back as the same double.
std::string number(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
}

std::string bound_text(double bound) { return number(bound); }

// Writes the exposition one family at a time: its HELP and TYPE lines, then
// its samples.
class Exposition {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;  // the fixed texts below hold neither "\" nor line feeds
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
  }
  // `labels`: name and value pairs, the values unescaped.
  void sample(std::string_view name, const std::vector<std::pair<std::string_view, std::string>>& labels,
              const std::string& value) {
    text_ += name;
    if (!labels.empty()) {
      text_ += '{';
      for (size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) text_ += ',';
        text_ += labels[i].first;
        text_ += "=\"";
        text_ += escape_label_value(labels[i].second);
        text_ += '"';
      }
      text_ += '}';
    }
    text_ += ' ';
    text_ += value;
    text_ += '\n';
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};


}  // namespace

std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void Metrics::request_served(std::string_view route, int status, Clock::duration took) {
  const double seconds = std::chrono::duration<double>(took).count();
  size_t bucket = 0;
  while (bucket < std::size(kDurationBuckets) && seconds > kDurationBuckets[bucket]) ++bucket;
  MutexLock lock(mutex_);
  ++requests_[{std::string(route), status}];
  Durations& durations = durations_[std::string(route)];
  ++durations.buckets[bucket];
  ++durations.count;
  durations.sum += seconds;
}

void Metrics::task_submitted() {
  MutexLock lock(mutex_);
  ++submitted_;
}

void Metrics::task_handed_out(const std::string& id) {
  MutexLock lock(mutex_);
  running_.insert(id);
}

void Metrics::task_requeued(const std::string& id) {
  MutexLock lock(mutex_);
  running_.erase(id);
}

void Metrics::task_cancelled(const std::string& id) {
  MutexLock lock(mutex_);
  running_.erase(id);
  ++cancelled_;
}

void Metrics::task_lost(const std::string& id) {
  MutexLock lock(mutex_);
  running_.erase(id);
  ++lost_;
}

void Metrics::output_stored(const std::string& id, std::string_view text) {
  if (text.empty()) return;
  uint64_t lines = 1;
  for (char c : text) lines += c == '\n';
  const std::string_view marker = first_terminal_marker(text);
  MutexLock lock(mutex_);
  output_lines_ += lines;
  output_bytes_ += text.size() + 1;
  // Only the first terminal marker finishes the task.
  if (!marker.empty() && running_.erase(id) > 0) ++(marker == kTaskDone ? done_ : failed_);
}

void Metrics::forget_old_runners(Clock::time_point now) {
  for (auto it = runners_.begin(); it != runners_.end();) {
    it = now - it->second >= kRunnerWindow ? runners_.erase(it) : std::next(it);
  }
}

void Metrics::runner_polled(std::string_view token, std::string_view address, Clock::time_point now) {
  std::string key;
  key.reserve(token.size() + address.size() + 1);
  key += token;
  key += '\0';
  key += address;
  const uint64_t hash = std::hash<std::string>{}(key);
  MutexLock lock(mutex_);
  auto found = runners_.find(hash);
  if (found != runners_.end()) {
    found->second = now;
    return;
  }
  if (runners_.size() >= kMaxRunners) forget_old_runners(now);
  if (runners_.size() < kMaxRunners) runners_.emplace(hash, now);
}

void Metrics::content_received(uint64_t members, uint64_t bytes) {
  MutexLock lock(mutex_);
  content_members_ += members;
  content_bytes_ += bytes;
}

void Metrics::stream_sent(size_t bytes) {
  MutexLock lock(mutex_);
  stream_bytes_ += bytes;
}

std::shared_ptr<void> Metrics::stream_opened() {
  {
    MutexLock lock(mutex_);
    ++open_streams_;
  }
  return std::shared_ptr<void>(nullptr, [this](void*) {
    MutexLock lock(mutex_);
    --open_streams_;
  });
}

std::string Metrics::text(size_t queued, Clock::time_point now) {
  Exposition out;
  MutexLock lock(mutex_);
  forget_old_runners(now);

  out.family("brenlo_queue_length", "gauge", "Tasks waiting for a runner.");
  out.sample("brenlo_queue_length", {}, number(static_cast<uint64_t>(queued)));
  out.family("brenlo_tasks_running", "gauge", "Tasks handed out to a runner and not finished yet.");
  out.sample("brenlo_tasks_running", {}, number(static_cast<uint64_t>(running_.size())));
  out.family("brenlo_tasks_submitted_total", "counter", "Tasks accepted by /submit.");
  out.sample("brenlo_tasks_submitted_total", {}, number(submitted_));
  out.family("brenlo_tasks_finished_total", "counter", "Tasks handed out that finished, by outcome.");
  out.sample("brenlo_tasks_finished_total", {{"outcome", "done"}}, number(done_));
  out.sample("brenlo_tasks_finished_total", {{"outcome", "failed"}}, number(failed_));
  out.family("brenlo_tasks_ended_total", "counter", "Tasks the server ended itself, by reason.");
  out.sample("brenlo_tasks_ended_total", {{"reason", "cancelled"}}, number(cancelled_));
  out.sample("brenlo_tasks_ended_total", {{"reason", "lost"}}, number(lost_));
  out.family("brenlo_runners_seen", "gauge", "Runners (token and address) that polled for a task in the last minute.");
  out.sample("brenlo_runners_seen", {}, number(static_cast<uint64_t>(runners_.size())));
  out.family("brenlo_output_lines_total", "counter", "Output lines stored for the streams.");
  out.sample("brenlo_output_lines_total", {}, number(output_lines_));
  out.family("brenlo_output_bytes_total", "counter", "Bytes of output lines stored, line ends included.");
  out.sample("brenlo_output_bytes_total", {}, number(output_bytes_));
  out.family("brenlo_stream_bytes_sent_total", "counter", "Bytes of output sent to the readers of streams.");
  out.sample("brenlo_stream_bytes_sent_total", {}, number(stream_bytes_));
  out.family("brenlo_content_members_received_total", "counter", "Project members received by content upload.");
  out.sample("brenlo_content_members_received_total", {}, number(content_members_));
  out.family("brenlo_content_bytes_received_total", "counter", "Compressed bytes of project members received by content upload.");
  out.sample("brenlo_content_bytes_received_total", {}, number(content_bytes_));
  out.family("brenlo_streams_open", "gauge", "Streams being read now.");
  out.sample("brenlo_streams_open", {}, std::to_string(open_streams_));

  out.family("brenlo_http_requests_total", "counter", "HTTP requests answered, by endpoint and status.");
  for (const auto& [key, count] : requests_) {
    out.sample("brenlo_http_requests_total", {{"route", key.first}, {"code", std::to_string(key.second)}},
               number(count));
  }
  out.family("brenlo_http_request_duration_seconds", "histogram",
             "Time from a request's first byte to the end of its reply, by endpoint.");
  for (const auto& [route, durations] : durations_) {
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kBucketCount; ++i) {
      cumulative += durations.buckets[i];
      out.sample("brenlo_http_request_duration_seconds_bucket",
                 {{"route", route}, {"le", i < std::size(kDurationBuckets) ? bound_text(kDurationBuckets[i]) : "+Inf"}},
                 number(cumulative));
    }
    out.sample("brenlo_http_request_duration_seconds_sum", {{"route", route}}, number(durations.sum));
    out.sample("brenlo_http_request_duration_seconds_count", {{"route", route}}, number(durations.count));
  }
  return out.take();
}

}  // namespace brenlo::server
