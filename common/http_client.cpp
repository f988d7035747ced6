#include "common/http_client.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>

namespace brenlo {

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

CURL* curl(void* handle) { return static_cast<CURL*>(handle); }

size_t append_to_string(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct StreamState {
  const std::function<bool(std::string_view)>* on_data;
  bool stopped = false;
};

size_t hand_to_callback(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<StreamState*>(user);
  if (!(*state->on_data)(std::string_view(data, size * count))) {
    state->stopped = true;
    return 0;  // makes libcurl end the transfer
  }
  return size * count;
}

size_t write_to_file(char* data, size_t size, size_t count, void* user) {
  return std::fwrite(data, size, count, static_cast<FILE*>(user)) * size;
}

void check(CURLcode code) {
  if (code != CURLE_OK) throw HttpError(curl_easy_strerror(code));
}

}  // namespace

HttpClient::HttpClient() {
  static CurlGlobal global;
  handle_ = curl_easy_init();
  if (!handle_) throw HttpError("cannot start the HTTP client");
}

HttpClient::~HttpClient() { curl_easy_cleanup(curl(handle_)); }

void HttpClient::set_timeouts(long connect_seconds, long idle_seconds) {
  connect_timeout_ = connect_seconds;
  idle_timeout_ = idle_seconds;
}

void HttpClient::set_abort_check(std::function<bool()> should_abort) { should_abort_ = std::move(should_abort); }

namespace {

// Settings every request starts from; the handle keeps its connections.
void prepare(CURL* h, const std::string& url, long connect_timeout, long idle_timeout) {
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connect_timeout);
  if (idle_timeout > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, idle_timeout);
  }
}

int ask_abort(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const std::function<bool()>*>(user))() ? 1 : 0;
}

void watch_abort(CURL* h, const std::function<bool()>& should_abort) {
  if (!should_abort) return;
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, ask_abort);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &should_abort);
}

long status_of(CURL* h) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

HttpReply HttpClient::post_json(const std::string& url, const std::string& json_body) {
  CURL* h = curl(handle_);
  prepare(h, url, connect_timeout_, idle_timeout_);
  watch_abort(h, should_abort_);
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, json_body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
  HttpReply reply;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  check(curl_easy_perform(h));
  reply.status = status_of(h);
  return reply;
}

HttpReply HttpClient::post_form(const std::string& url, const std::vector<FormField>& fields,
                                const std::optional<FormFile>& file) {
  CURL* h = curl(handle_);
  prepare(h, url, connect_timeout_, idle_timeout_);
  watch_abort(h, should_abort_);
  std::unique_ptr<curl_mime, void (*)(curl_mime*)> mime(curl_mime_init(h), curl_mime_free);
  for (const FormField& field : fields) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, field.name.c_str());
    curl_mime_data(part, field.value.data(), field.value.size());
  }
  if (file) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, file->name.c_str());
    if (curl_mime_filedata(part, file->path.c_str()) != CURLE_OK)
      throw HttpError("cannot read " + file->path.filename().string());
    curl_mime_filename(part, file->filename.c_str());
    curl_mime_type(part, "application/zip");
  }
  curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  // No "Expect: 100-continue" pause before large bodies.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(curl_slist_append(nullptr, "Expect:"),
                                                             curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  HttpReply reply;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  check(curl_easy_perform(h));
  reply.status = status_of(h);
  return reply;
}

long HttpClient::get_to_file(const std::string& url, const std::filesystem::path& target) {
  std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(target.c_str(), "wb"), std::fclose);
  if (!out) throw HttpError("cannot write " + target.string());
  CURL* h = curl(handle_);
  prepare(h, url, connect_timeout_, idle_timeout_);
  watch_abort(h, should_abort_);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_to_file);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, out.get());
  CURLcode code = curl_easy_perform(h);
  if (code == CURLE_WRITE_ERROR) throw HttpError("cannot write " + target.string());
  check(code);
  if (std::fflush(out.get()) != 0) throw HttpError("cannot write " + target.string());
  return status_of(h);
}

long HttpClient::get_streamed(const std::string& url, const std::function<bool(std::string_view)>& on_data) {
  CURL* h = curl(handle_);
  prepare(h, url, connect_timeout_, idle_timeout_);
  watch_abort(h, should_abort_);
  StreamState state{&on_data};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, hand_to_callback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  CURLcode code = curl_easy_perform(h);
  if (state.stopped && code == CURLE_WRITE_ERROR) return status_of(h);
  check(code);
  return status_of(h);
}

}  // namespace brenlo
