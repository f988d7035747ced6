/*
 * Reads one HTTP body to its end over as many connections as that takes. The consumer's position,
 * in newline-ended records plus the bytes of an unfinished one, outlives each connection; a
 * per-connection skip, built from that position and the server's answer, drops what was already
 * delivered, and the position advances over the rest.
 */
#include "client/stream_resume.h"

#include <algorithm>

namespace brenlo::client {

namespace {

constexpr std::string_view kStreamFromHeader = "Brenlo-Stream-From";

// The header's line number; std::nullopt when absent or not a number.
std::optional<uint64_t> stream_from(const HttpReply& head) {
  std::optional<std::string> value = head.header(kStreamFromHeader);
  // Nineteen digits at most, so the value stays below 2^64 and std::stoull cannot throw.
  if (!value || value->empty() || value->size() > 19 || value->find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(*value);
}

}  // namespace

void StreamPosition::advance(std::string_view data) {
  // From zero, "ab\ncd" gives records 1 and partial_bytes 2; a following "e\n" gives 2 and 0.
  for (size_t end; (end = data.find('\n')) != std::string_view::npos;) {
    ++records;
    partial_bytes = 0;
    data.remove_prefix(end + 1);
  }
  partial_bytes += data.size();
}

StreamSkip::StreamSkip(uint64_t from, StreamPosition& at) {
  if (from <= at.records) {
    // With the consumer at 5 records and 3 bytes, a body from 0 skips 5 records and then 3 bytes;
    // one from 5 skips just the 3 bytes.
    records_ = at.records - from;
    bytes_ = at.partial_bytes;
  } else {
    // Lines the consumer never got are gone (the server has moved on):
    // it goes on from the first one there is.
    at.records = from;
    at.partial_bytes = 0;
  }
}

std::string_view StreamSkip::take(std::string_view data) {
  while (records_ > 0 && !data.empty()) {
    const size_t end = data.find('\n');
    // The chunk ends inside a record being skipped; records_ stays, so the next chunk continues
    // that record.
    if (end == std::string_view::npos) return {};
    --records_;
    data.remove_prefix(end + 1);
  }
  const size_t bytes = static_cast<size_t>(std::min<uint64_t>(bytes_, data.size()));
  bytes_ -= bytes;
  data.remove_prefix(bytes);
  return data;
}

ResumingStream::ResumingStream(Open open, std::string url, Backoff backoff, Wait wait, std::function<void()> on_lost)
    : open_(std::move(open)), url_(std::move(url)), backoff_(std::move(backoff)), wait_(std::move(wait)),
      on_lost_(std::move(on_lost)) {}

long ResumingStream::read(const std::function<bool(std::string_view)>& on_data) {
  for (;;) {
    const std::string url = at_.records > 0 ? url_ + "?from=" + std::to_string(at_.records) : url_;
    std::optional<StreamSkip> skip;
    bool failed_reply = false;
    bool progressed = false;
    long status = 0;
    std::optional<HttpError> failure;
    try {
      status = open_(
          url,
          [&](const HttpReply& head) {
            failed_reply = head.status >= 500;
            skip.emplace(stream_from(head).value_or(0), at_);
          },
          [&](std::string_view data) {
            if (failed_reply) return true;  // an error page, not the stream
            if (!skip) skip.emplace(0, at_);
            const std::string_view fresh = skip->take(data);
            if (fresh.empty()) return true;
            progressed = true;
            at_.advance(fresh);
            return on_data(fresh);
          });
    } catch (const HttpError& e) {
      failure = e;
    }
    if (!failure && status < 500) return status;
    // Only bytes new to the consumer renew the back-off; a connection that merely replays skipped
    // ones does not.
    if (progressed) backoff_.reset();
    const std::optional<double> pause = backoff_.next();
    if (!pause) {
      if (failure) throw *failure;
      throw HttpError("the server answers with HTTP status " + std::to_string(status));
    }
    if (!told_) {
      told_ = true;
      if (on_lost_) on_lost_();
    }
    wait_(*pause);
  }
}

}  // namespace brenlo::client
