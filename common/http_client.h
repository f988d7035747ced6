// A small blocking HTTP client over libcurl for the runner and the client:
// JSON posts, multipart posts streamed from disk, downloads to a file and
// streamed replies. One object keeps its connection alive between requests.
#pragma once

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

struct HttpReply {
  long status = 0;
  std::string body;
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

  // Limits for the following requests, in seconds, 0 meaning none: the
  // connection set-up, and any stretch in which no byte moves either way.
  void set_timeouts(long connect_seconds, long idle_seconds);

  // Asked about once a second during every following request; returning
  // true ends the request at once with HttpError (for interrupts).
  void set_abort_check(std::function<bool()> should_abort);

  HttpReply post_json(const std::string& url, const std::string& json_body);
  HttpReply post_form(const std::string& url, const std::vector<FormField>& fields,
                      const std::optional<FormFile>& file);

  // GET with the body written to `target` as it arrives; returns the status.
  long get_to_file(const std::string& url, const std::filesystem::path& target);

  // GET with each piece of the body handed to `on_data` as it arrives.
  // Returning false from `on_data` ends the transfer early (not an error).
  // Throws HttpError also when the body breaks off before its end.
  long get_streamed(const std::string& url, const std::function<bool(std::string_view)>& on_data);

 private:
  void* handle_;  // CURL*
  long connect_timeout_ = 0;
  long idle_timeout_ = 0;
  std::function<bool()> should_abort_;
};

}  // namespace brenlo
