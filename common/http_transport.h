// What the runner and the client ask of the network: JSON posts, multipart
// posts streamed from disk, downloads to a file and streamed replies. The
// programs hold an HttpTransport& so that a test can stand in for the
// server; HttpClient is the real one. An object serves one thread at a
// time, like the connection behind it.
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

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpReply {
  long status = 0;
  std::string body;
  std::vector<HttpHeader> headers;  // of the final reply, in their order (post_json and post_form)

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

// Every operation throws HttpError for a request that did not complete; a
// reply with any status is returned.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;

  // `headers` are added to the request, each as "Name: value".
  virtual HttpReply post_json(const std::string& url, const std::string& json_body,
                              const std::vector<std::string>& headers = {}) = 0;
  virtual HttpReply post_form(const std::string& url, const std::vector<FormField>& fields,
                              const std::optional<FormFile>& file) = 0;

  // GET with the body written to `target` as it arrives; returns the status.
  virtual long get_to_file(const std::string& url, const std::filesystem::path& target) = 0;

  // POST of a JSON body with the reply's body written to `target` as it
  // arrives; returns the status. This one holds the body in memory first:
  // transports that can stream it do.
  virtual long post_json_to_file(const std::string& url, const std::string& json_body,
                                 const std::filesystem::path& target);

  // GET with each piece of the body handed to `on_data` as it arrives.
  // Returning false from `on_data` ends the transfer early (not an error).
  // Throws HttpError also when the body breaks off before its end. An
  // exception thrown by `on_data` ends the transfer and is rethrown
  // unchanged.
  virtual long get_streamed(const std::string& url, const std::function<bool(std::string_view)>& on_data) = 0;
};

}  // namespace brenlo
