// A small blocking HTTP client over libcurl for the runner and the client:
// the HttpTransport they use. One object keeps its connection alive between
// requests. Not thread-safe: one object per thread (or one thread at a time,
// each call returning before the next begins); objects on different threads
// are independent.
//
// Network waits are bounded or watched: connecting has a time-out, and
// every connection has TCP keep-alive probes (first after 30 s of silence,
// then every 10 s, given up after 3 unanswered) and a limit of 60 s on data
// the peer does not acknowledge, so that a server that vanished is noticed
// within about a minute. A reply may stay silent for as long as the
// connection is alive (a stream of a program that prints nothing for hours)
// unless an idle time-out is set. Every request also watches the program's
// cancellation (common/cancellation.h): once cancelled, a request ends at
// once by throwing Cancelled, whatever it was waiting for.
//
// A busy server (a 503 reply, which the server sends before it reads the
// request, so the request was not processed) is asked again with
// exponential back-off and jitter (from 0.5 s, doubling up to 10 s, never
// less than the reply's Retry-After) for up to kBusyRetrySeconds in all;
// then the last busy reply is returned as any other. No other status and no
// network error is retried.
#pragma once

#include <cstdint>
#include <functional>

#include "common/http_transport.h"

namespace brenlo {

class HttpClient : public HttpTransport {
 public:
  HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // Limits for the following requests, in seconds. `connect_seconds` bounds
  // the connection set-up; 0 or less sets kDefaultConnectSeconds (it always
  // has a limit). `idle_seconds` ends a request with HttpError once the
  // bytes moving either way have stayed under one a second (as libcurl
  // averages them over the last few seconds) for that long, so a reply
  // that only trickles counts as idle too; 0 or less sets no such limit.
  void set_timeouts(long connect_seconds, long idle_seconds);

  static constexpr long kDefaultConnectSeconds = 30;

  // Whether the following requests end when the program is cancelled (by
  // default they do). A client that says the program's last words (a
  // runner telling the server it stops) turns it off, with short time-outs.
  void set_watch_cancel(bool watch);

  // Asked about once a second during every following request; returning
  // true ends the request at once with HttpError.
  void set_abort_check(std::function<bool()> should_abort);

  // Told the bytes moved so far and the whole (0 while unknown) during the
  // following post_form calls (the request body sent) and get_to_file calls
  // (the reply body received); libcurl calls it often, the callee thins it
  // out. An empty function turns it off.
  using Progress = std::function<void(uint64_t done, uint64_t total)>;
  void set_progress(Progress on_progress);

  // How long, in all, the following requests retry busy replies; 0 or less
  // turns the retries off (the busy reply is returned at once).
  static constexpr double kBusyRetrySeconds = 120;
  void set_busy_retry(double seconds);

  // Called once in this object's life, at the first retry of a busy reply;
  // when none is set, kBusyNotice goes to standard error.
  static constexpr const char* kBusyNotice = "⏳ Server busy, retrying...";
  void set_busy_notice(std::function<void()> notice);

  // The HttpTransport operations. An exception thrown by `on_data` (or by
  // the abort check) ends the transfer and is rethrown unchanged once
  // libcurl has returned; so in all requests.
  HttpReply post_json(const std::string& url, const std::string& json_body,
                      const std::vector<std::string>& headers = {}) override;
  HttpReply post_form(const std::string& url, const std::vector<FormField>& fields,
                      const std::optional<FormFile>& file) override;
  long get_to_file(const std::string& url, const std::filesystem::path& target) override;
  long post_json_to_file(const std::string& url, const std::string& json_body,
                         const std::filesystem::path& target) override;
  long get_streamed(const std::string& url, const std::function<bool(std::string_view)>& on_data) override;

  // get_streamed, with the reply's status and headers (no body) handed to
  // `on_head` once they are all in, before the first piece of the body.
  long get_streamed(const std::string& url, const std::function<void(const HttpReply& head)>& on_head,
                    const std::function<bool(std::string_view)>& on_data);

 private:
  struct Outcome {
    int code;  // CURLcode
    long status;
    bool stopped;  // the consumer ended the transfer
  };
  // Runs the request that `setup` prepares afresh on each attempt,
  // retrying busy replies. Defined and used in the source only.
  template <class Setup>
  Outcome perform_served(const std::string& url, const Setup& setup);

  // A GET (no `json_body`, with progress reports) or a JSON POST whose
  // reply body goes to `target`.
  long to_file(const std::string& url, const std::string* json_body, const std::filesystem::path& target);

  void* handle_;  // CURL*
  void* multi_;   // CURLM*: runs each request so that a cancellation can wake it
  long connect_timeout_ = kDefaultConnectSeconds;
  long idle_timeout_ = 0;
  std::function<bool()> should_abort_;
  Progress on_progress_;
  double busy_retry_seconds_ = kBusyRetrySeconds;
  std::function<void()> busy_notice_;
  bool busy_told_ = false;
  bool watch_cancel_ = true;
};

}  // namespace brenlo
