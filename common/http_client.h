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

  // Asked about once a second during every following request; returning
  // true ends the request at once with HttpError.
  void set_abort_check(std::function<bool()> should_abort);

  // Told the bytes moved so far and the whole (0 while unknown) during the
  // following post_form calls (the request body sent) and get_to_file calls
  // (the reply body received); libcurl calls it often, the callee thins it
  // out. An empty function turns it off.
  using Progress = std::function<void(uint64_t done, uint64_t total)>;
  void set_progress(Progress on_progress);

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

 private:
  // A GET (no `json_body`, with progress reports) or a JSON POST whose
  // reply body goes to `target`.
  long to_file(const std::string& url, const std::string* json_body, const std::filesystem::path& target);

  void* handle_;  // CURL*
  void* multi_;   // CURLM*: runs each request so that a cancellation can wake it
  long connect_timeout_ = kDefaultConnectSeconds;
  long idle_timeout_ = 0;
  std::function<bool()> should_abort_;
  Progress on_progress_;
};

}  // namespace brenlo
