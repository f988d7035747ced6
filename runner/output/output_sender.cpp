#include "runner/output/output_sender.h"

#include <algorithm>
#include <random>

#include "common/cancellation.h"
#include "common/json_file.h"
#include "common/protocol.h"
#include "common/text.h"
#include "runner/console.h"

namespace brenlo::runner {

namespace {

using Clock = std::chrono::steady_clock;

// {"line": text}; bytes that are not UTF-8 become U+FFFD instead of failing.
std::string line_body(const std::string& text) {
  Json body = Json::object();
  body[std::string(kKeyLine)] = text;
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Where to cut a post that is too large in two: at the line end nearest
// its middle, or (one line) at a character boundary near it. The second
// part starts after the returned length plus `skip`.
size_t cut_of(const std::string& text, size_t& skip) {
  const size_t middle = text.size() / 2;
  const size_t before = text.rfind('\n', middle);
  const size_t after = text.find('\n', middle);
  if (before != std::string::npos || after != std::string::npos) {
    skip = 1;
    if (before == std::string::npos) return after;
    if (after == std::string::npos) return before;
    return middle - before <= after - middle ? before : after;
  }
  skip = 0;
  return utf8_cut(text, middle);
}

// `wait` give or take a quarter.
std::chrono::milliseconds jittered(std::chrono::milliseconds wait) {
  static thread_local std::minstd_rand random{std::random_device{}()};
  const auto quarter = wait.count() / 4;
  if (quarter <= 0) return wait;
  std::uniform_int_distribution<long long> spread(-quarter, quarter);
  return std::chrono::milliseconds(wait.count() + spread(random));
}

// The least wait a reply asks for ("Retry-After: N", seconds).
std::chrono::milliseconds retry_after(const HttpReply& reply) {
  std::optional<std::string> value = reply.header("Retry-After");
  if (!value || value->empty() || value->size() > 4 ||
      !std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::chrono::milliseconds(0);
  return std::chrono::seconds(std::stoi(*value));
}

}  // namespace

// 507: the server could not store the lines for want of space; it has
// noted that they are lost and will end the task saying so. Trying again
// would only hold the lines after them (and the task's end) back.
bool retried_status(long status) {
  return (status >= 500 && status != 507) || status == 408 || status == 429;
}

OutputSender::OutputSender(HttpTransport& http, const std::string& server, const std::string& task_id,
                           OutputRetry retry)
    : http_(http), url_(server + std::string(kSubmitOutputPath) + "/" + task_id), retry_(retry) {}

void OutputSender::task_ended() {
  int64_t none = 0;
  ended_at_.compare_exchange_strong(none, std::max<int64_t>(1, Clock::now().time_since_epoch().count()));
}

bool OutputSender::may_retry() const {
  const int64_t ended = ended_at_.load();
  if (ended == 0) return true;
  return Clock::now() < Clock::time_point(Clock::duration(ended)) + retry_.grace;
}

void OutputSender::outage(bool on, const std::string& failure) {
  if (on == in_outage_) return;
  in_outage_ = on;
  if (on) {
    say("⚠️ The server cannot be reached (" + failure + "); keeping the output lines until it answers again");
  } else {
    say("✅ The server answers again; sending the kept output lines");
  }
  if (on_outage_) on_outage_(on);
}

void OutputSender::post(const std::string& text) {
  throw_if_cancelled();
  if (text.empty()) return;
  const std::string body = line_body(text);
  if (body.size() > kMaxLinePostBytes && text.size() > 1) {
    size_t skip = 0;
    const size_t cut = cut_of(text, skip);
    post(text.substr(0, cut));
    post(text.substr(cut + skip));
    return;
  }
  const uint64_t seq = posted_;
  posted_ += 1 + static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  std::vector<std::string> headers = {std::string(kLineSeqHeader) + ": " + std::to_string(seq)};
  if (!handout_.empty()) headers.push_back(std::string(kHandoutHeader) + ": " + handout_);
  std::chrono::milliseconds wait = retry_.first_wait;
  for (;;) {
    std::string failure;
    std::chrono::milliseconds least{0};
    try {
      HttpReply reply = http_.post_json(url_, body, headers);
      if (!retried_status(reply.status)) {
        outage(false, "");
        return;
      }
      failure = "HTTP status " + std::to_string(reply.status);
      least = retry_after(reply);
    } catch (const HttpError& e) {
      throw_if_cancelled();
      failure = e.what();
    }
    if (!may_retry()) {
      if (!gave_up_) say("❌ Error while sending output: " + failure + "; the lines kept for the server are lost");
      gave_up_ = true;
      return;
    }
    outage(true, failure);
    if (!sleep_unless_cancelled(std::max(jittered(wait), least))) throw_if_cancelled();
    wait = std::min(wait * 2, retry_.longest_wait);
  }
}

void OutputSender::send_line(std::string line) {
  std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  post(line);
}

void send_task_failure(OutputSender& output, const std::string& error) {
  output.task_ended();
  output.send_line(std::string(kRunnerErrorPrefix) + error);
  output.send_line(std::string(kTaskFailed));
}

}  // namespace brenlo::runner
