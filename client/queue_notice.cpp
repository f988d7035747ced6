/*
 * Polls a task's status and prints a line when the answer changes. tick does the work: it sends at
 * most one question per interval, with the body built once in the constructor, then reads the
 * reply from the labels waited for to the count of tasks ahead. Once on_ is false it stays so, and
 * the remembered values keep a repeated answer from printing twice.
 */
#include "client/queue_notice.h"

#include "client/task_commands.h"
#include "common/json_file.h"
#include "common/protocol.h"

namespace brenlo::client {

QueueNotice::QueueNotice(HttpTransport& http, std::string url, std::string token, std::ostream& out)
    : http_(http), url_(std::move(url)), body_([&] {
        Json body = Json::object();
        body[std::string(kKeyToken)] = std::move(token);
        return body.dump();
      }()),
      out_(out) {}

void QueueNotice::tick(Clock::time_point now) {
  if (!on_ || (asked_ && now - *asked_ < kInterval)) return;
  // Set before the request, so that a failed one also waits out the interval.
  asked_ = now;
  HttpReply reply;
  try {
    reply = http_.post_json(url_, body_);
  } catch (const HttpError&) {
    return;
  }
  const Json status = Json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  if (reply.status != 200 || !status.is_object()) {
    on_ = false;
    return;
  }
  if (auto waiting = status.find("waiting_for"); waiting != status.end() && !waiting_shown_) {
    waiting_shown_ = true;  // once: it says what the place in the queue cannot
    out_ << "⏳ Waiting " << waiting_text(*waiting) << "\n" << std::flush;
  }
  auto state = status.find("state");
  auto ahead = status.find("ahead");
  if (state == status.end() || *state != "queued" || ahead == status.end() || !ahead->is_number_integer()) {
    on_ = false;
    return;
  }
  if (auto seen = status.find(std::string(kKeyRunnersSeen)); seen != status.end() && seen->is_number_integer()) {
    const bool none = seen->get<long long>() == 0;
    if (none && !no_runner_shown_) out_ << kNoRunnerNotice << "\n" << std::flush;
    no_runner_shown_ = none;
  }
  const long long count = ahead->get<long long>();
  // An empty shown_ equals no count, so the first answer prints even when it is 0.
  if (shown_ == count) return;
  shown_ = count;
  out_ << "⏳ Queued: " << count << " tasks ahead\n" << std::flush;
}

}  // namespace brenlo::client
