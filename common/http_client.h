// A small blocking HTTP client over libcurl for the runner and the client:
// JSON posts, multipart posts streamed from disk, downloads to a file and
// streamed replies. One object keeps its connection alive between requests;
// one thread at a time may use it.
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
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brenlo {

// A request that did not complete: no connection, a broken reply and the
// like. The message names the failure, never the URL or any request data.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpReply {
  long status = 0;
  std::string body;
  std::vector<HttpHeader> headers;  // of the final reply, in their order (post_json only)

  // The value of the first header called `name` (in any case).
  std::optional<std::string> header(std::string_view name) const;
};

struct FormField {
  std::string name;
  std::string value;
};

struct FormFile {
  std::string name;       // the part's name
  std::filesystem::path path;  // read from disk piece by piece while sending
  std::string filename;   // the file name the part carries
};

class HttpClient {
 public:
  HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // Limits for the following requests, in seconds: the connection set-up
  // (0 meaning the default of kDefaultConnectSeconds: it always has a
  // limit), and any stretch in which no byte moves either way (0 meaning
  // none).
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

  // `headers` are added to the request, each as "Name: value".
  HttpReply post_json(const std::string& url, const std::string& json_body,
                      const std::vector<std::string>& headers = {});
  HttpReply post_form(const std::string& url, const std::vector<FormField>& fields,
                      const std::optional<FormFile>& file);

  // GET with the body written to `target` as it arrives; returns the status.
  long get_to_file(const std::string& url, const std::filesystem::path& target);

  // GET with each piece of the body handed to `on_data` as it arrives.
  // Returning false from `on_data` ends the transfer early (not an error).
  // Throws HttpError also when the body breaks off before its end. An
  // exception thrown by `on_data` (or by the abort check) ends the transfer
  // and is rethrown unchanged once libcurl has returned; so in all requests.
  long get_streamed(const std::string& url, const std::function<bool(std::string_view)>& on_data);

 private:
  void* handle_;  // CURL*
  void* multi_;   // CURLM*: runs each request so that a cancellation can wake it
  long connect_timeout_ = kDefaultConnectSeconds;
  long idle_timeout_ = 0;
  std::function<bool()> should_abort_;
  Progress on_progress_;
};

}  // namespace brenlo
