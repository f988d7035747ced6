/*
 * Performs HTTP requests with libcurl, reusing one easy handle for each request and a multi handle
 * that holds the connections. A request method hands perform_served a setup function;
 * perform_served resets the handle, runs the setup and lets perform drive the transfer, while
 * callbacks fill a Transfer with status, headers and body. A 503 reply may be held back and the
 * request sent anew, with the setup run again. Exceptions thrown in callbacks are kept in the
 * Transfer and rethrown by perform. The handles and settings are used without a lock, so one
 * client serves one request at a time.
 */
#include "common/http_client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

#include "common/backoff.h"
#include "common/cancellation.h"
#include "common/text.h"

namespace brenlo {

namespace {

// Keep-alive probes and the limit on unacknowledged data (see the header).
constexpr long kKeepAliveIdleSeconds = 30;
// With 30 seconds idle and 3 probes 10 seconds apart, a silent peer is given up after about 30 + 3
// × 10 = 60 seconds, the same span as the limit of 60,000 ms below.
constexpr long kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 3;
constexpr unsigned kUnacknowledgedLimitMs = 60'000;

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

CURL* curl(void* handle) { return static_cast<CURL*>(handle); }

// What the callbacks of one request work on. libcurl is C: no exception
// may leave a callback, so each one catches everything, keeps it in
// `failure` and tells libcurl to stop; the request rethrows it afterwards.
struct Transfer {
  // Where the reply's body goes: one of these three.
  std::string* body = nullptr;
  FILE* file = nullptr;
  const std::function<bool(std::string_view)>* on_data = nullptr;
  std::vector<HttpHeader>* headers = nullptr;  // the reply's; `own_headers` unless the caller keeps them
  std::vector<HttpHeader> own_headers;
  const std::function<void(const HttpReply&)>* on_head = nullptr;  // told the headers once they are in
  const std::function<bool()>* should_abort = nullptr;
  const HttpClient::Progress* on_progress = nullptr;
  bool uploading = false;  // the progress told is of the request body, not the reply's
  bool stopped = false;  // on_data asked to end the transfer
  long status = 0;       // of the reply whose headers came last
  bool hold_busy = false;  // a busy reply may be retried: its body is held back, not handed on
  bool holding = false;    // this reply is such a one
  std::string held;
  std::exception_ptr failure;

  // The default points into the object itself, so a copied or moved Transfer would still refer to
  // the old one's headers; it is passed by reference only.
  Transfer() : headers(&own_headers) {}
};

// Runs a callback's step and returns its result, or on_failure when it throws. The callers choose
// a value that libcurl reads as a stop: 0 bytes taken for the body and header callbacks, 1 for the
// progress callback.
template <class Result, class Step>
Result guarded(Transfer* transfer, Result on_failure, Step step) noexcept {
  try {
    return step();
  } catch (...) {
    transfer->failure = std::current_exception();
    return on_failure;
  }
}

// Hands a piece of the reply's body to where it goes; false to stop.
bool deliver(Transfer& transfer, const char* data, size_t size) {
  if (transfer.body) {
    transfer.body->append(data, size);
  } else if (transfer.file) {
    if (std::fwrite(data, 1, size, transfer.file) != size) return false;
  } else if (transfer.on_data) {
    if (!(*transfer.on_data)(std::string_view(data, size))) {
      // Lets get_streamed tell a wanted stop from a real failure, as libcurl reports
      // CURLE_WRITE_ERROR for both.
      transfer.stopped = true;
      return false;
    }
  }
  return true;
}

size_t receive(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  return guarded(transfer, size_t{0}, [&] {
    // The body of a held reply reaches neither the caller's string, file nor handler, so a later
    // attempt can start as if none had come.
    if (transfer->holding) {
      transfer->held.append(data, size * count);
      return size * count;
    }
    return deliver(*transfer, data, size * count) ? size * count : size_t{0};  // 0 makes libcurl end the transfer
  });
}

HttpReply head_of(const Transfer& transfer) {
  HttpReply head;
  head.status = transfer.status;
  head.headers = *transfer.headers;
  return head;
}

// One header line of the reply. A status line starts the headers afresh:
// only the final reply's are kept (not those of a "100 Continue"). The
// empty line after the final reply's headers decides where its body goes.
size_t keep_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  return guarded(transfer, size_t{0}, [&] {
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      transfer->headers->clear();
      const size_t space = line.find(' ');
      // In "HTTP/1.1 503 Busy" the space is at 8, and the 3 characters from 9 on give 503. In
      // "HTTP/2 503" the space is at 6, with the same result.
      transfer->status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    } else if (line.empty()) {
      if (transfer->status >= 200) {
        // Settled before the first byte of the body reaches receive. on_head is not told of a held
        // reply here; perform_served tells it if no retry follows.
        transfer->holding = transfer->hold_busy && transfer->status == 503;
        if (!transfer->holding && transfer->on_head) (*transfer->on_head)(head_of(*transfer));
      }
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      // "Retry-After: 5" becomes the name "Retry-After" and the value "5". Only the first colon
      // splits, so a value that holds colons itself stays whole.
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      transfer->headers->push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return size * count;
  });
}

int report_and_ask_abort(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* transfer = static_cast<Transfer*>(user);
  return guarded(transfer, 1, [&] {
    if (transfer->on_progress) {
      curl_off_t done = transfer->uploading ? ulnow : dlnow;
      curl_off_t total = transfer->uploading ? ultotal : dltotal;
      (*transfer->on_progress)(static_cast<uint64_t>(std::max<curl_off_t>(done, 0)),
                               static_cast<uint64_t>(std::max<curl_off_t>(total, 0)));
    }
    return transfer->should_abort && (*transfer->should_abort)() ? 1 : 0;
  });
}

// Socket options libcurl has no setting for.
int tune_socket(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
#ifdef TCP_KEEPCNT
  int probes = kKeepAliveProbes;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#endif
#ifdef TCP_USER_TIMEOUT
  unsigned limit = kUnacknowledgedLimitMs;
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit, sizeof limit);
#endif
  return CURL_SOCKOPT_OK;  // a failed option leaves the system default: no reason to refuse the connection
}

// Runs the prepared request on `multi` (which keeps the connections between
// requests), waking at once when the program is cancelled (then throws
// Cancelled) unless `watch_cancel` is false; rethrows what a callback caught.
CURLcode perform(CURLM* multi, CURL* h, Transfer& transfer, bool watch_cancel) {
  if (curl_multi_add_handle(multi, h) != CURLM_OK) throw HttpError("cannot start the request");
  // Removes the handle on each way out, thrown exceptions included: it must be out of the multi
  // handle before the next request adds it again or the client frees it.
  struct Detach {
    CURLM* multi;
    CURL* h;
    ~Detach() { curl_multi_remove_handle(multi, h); }
  } detach{multi, h};
  const curl_waitfd cancel_watch = {cancel_fd(), CURL_WAIT_POLLIN, 0};
  for (;;) {
    if (watch_cancel) throw_if_cancelled();
    int running = 0;
    CURLMcode step = curl_multi_perform(multi, &running);
    if (step != CURLM_OK) throw HttpError(curl_multi_strerror(step));
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE || message->easy_handle != h) continue;
      // Comes before the result code, since the code would only say that a callback stopped the
      // transfer, not why.
      if (transfer.failure) std::rethrow_exception(transfer.failure);
      return message->data.result;
    }
    curl_waitfd watch = cancel_watch;
    // Sleeps until a socket, the cancel descriptor or a libcurl timer needs attention, at most
    // 1,000 ms. Without watch_cancel the count of extra descriptors is 0 and the entry is ignored.
    step = curl_multi_poll(multi, &watch, watch_cancel ? 1 : 0, 1000, nullptr);
    if (step != CURLM_OK) throw HttpError(curl_multi_strerror(step));
  }
}

void check(CURLcode code) {
  if (code != CURLE_OK) throw HttpError(curl_easy_strerror(code));
}

}  // namespace

HttpClient::HttpClient() {
  // Built with the first client, before any handle is made; C++ initializes a static local once
  // even when several threads arrive together.
  static CurlGlobal global;
  handle_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (!handle_ || !multi_) {
    // The destructor does not run when the constructor throws, so whichever handle was made is
    // freed here.
    curl_easy_cleanup(curl(handle_));
    curl_multi_cleanup(static_cast<CURLM*>(multi_));
    throw HttpError("cannot start the HTTP client");
  }
}

HttpClient::~HttpClient() {
  curl_easy_cleanup(curl(handle_));
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void HttpClient::set_timeouts(long connect_seconds, long idle_seconds) {
  // A connect time of 0 or less means the default, whereas an idle time of 0 or less turns that
  // limit off, as prepare sets it only above 0.
  connect_timeout_ = connect_seconds > 0 ? connect_seconds : kDefaultConnectSeconds;
  idle_timeout_ = idle_seconds;
}

// When false, perform neither checks for cancellation nor waits on its descriptor, so it can still
// run a request after the program was cancelled.
void HttpClient::set_watch_cancel(bool watch) { watch_cancel_ = watch; }

void HttpClient::set_abort_check(std::function<bool()> should_abort) { should_abort_ = std::move(should_abort); }

void HttpClient::set_progress(Progress on_progress) { on_progress_ = std::move(on_progress); }

// With 0 or less, a 503 reply is not held back and goes to the caller at once.
void HttpClient::set_busy_retry(double seconds) { busy_retry_seconds_ = seconds; }

void HttpClient::set_busy_notice(std::function<void()> notice) { busy_notice_ = std::move(notice); }

namespace {

// Settings every request starts from; the handle keeps its connections.
void prepare(CURL* h, const std::string& url, long connect_timeout, long idle_timeout) {
  // Clears the options of the last request, such as its body and header list, whose memory may be
  // gone by now.
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connect_timeout);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, tune_socket);
  if (idle_timeout > 0) {
    // Ends the request with a timeout when it stays below 1 byte per second for idle_timeout
    // seconds. No limit is set on the total time, so a long transfer that keeps moving is not cut
    // off.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, idle_timeout);
  }
}

// Stores addresses, not copies, so the functions and the Transfer must outlive the request; the
// callers pass members of the client.
void watch_transfer(CURL* h, Transfer& transfer, const std::function<bool()>& should_abort,
                 const HttpClient::Progress* on_progress = nullptr, bool uploading = false) {
  if (should_abort) transfer.should_abort = &should_abort;
  if (on_progress && *on_progress) {
    transfer.on_progress = on_progress;
    transfer.uploading = uploading;
  }
  if (!transfer.should_abort && !transfer.on_progress) return;
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, report_and_ask_abort);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
}

long status_of(CURL* h) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

// Holds the entire reply in memory, unlike HttpClient's own version, which streams it. The target
// is opened only after the reply came, so a throwing post_json leaves the file as it was.
long HttpTransport::post_json_to_file(const std::string& url, const std::string& json_body,
                                      const std::filesystem::path& target) {
  HttpReply reply = post_json(url, json_body);
  std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(target.c_str(), "wb"), std::fclose);
  if (!out || std::fwrite(reply.body.data(), 1, reply.body.size(), out.get()) != reply.body.size() ||
      std::fflush(out.get()) != 0)
    throw HttpError("cannot write " + target.string());
  return reply.status;
}

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (h.name.size() == name.size() && ascii_lower(h.name) == ascii_lower(name)) return h.value;
  }
  return std::nullopt;
}

namespace {

// A Retry-After of whole seconds; 0 when there is none (a date is not read).
double retry_after(const std::vector<HttpHeader>& headers) {
  for (const HttpHeader& h : headers) {
    if (ascii_lower(h.name) != "retry-after") continue;
    // At most 6 digits are read, so std::stol cannot overflow: "120" gives 120, while "1.5", "-1"
    // and "1000000" give 0.
    if (h.value.empty() || h.value.size() > 6 || h.value.find_first_not_of("0123456789") != std::string::npos) return 0;
    return static_cast<double>(std::stol(h.value));
  }
  return 0;
}

}  // namespace

template <class Setup>
HttpClient::Outcome HttpClient::perform_served(const std::string& url, const Setup& setup) {
  // Shared by all attempts of this request; once next returns nothing, the retries are over.
  Backoff backoff({0.5, 10, busy_retry_seconds_});
  for (;;) {
    CURL* h = curl(handle_);
    prepare(h, url, connect_timeout_, idle_timeout_);
    Transfer transfer;
    transfer.hold_busy = busy_retry_seconds_ > 0;
    // Owns the header list or form that libcurl only points to, and so must live until perform
    // returns.
    const std::shared_ptr<void> keep = setup(h, transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, keep_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    int code = perform(static_cast<CURLM*>(multi_), h, transfer, watch_cancel_);
    if (transfer.holding) {
      // The server turned the request away before reading it: the same
      // request again, once the server may have room.
      if (std::optional<double> wait = backoff.next(retry_after(*transfer.headers))) {
        // The flag belongs to the client, not to the attempt, so the notice is not repeated each
        // time round.
        if (!busy_told_) {
          busy_told_ = true;
          if (busy_notice_) {
            busy_notice_();
          } else {
            std::cerr << kBusyNotice << std::endl;
          }
        }
        wait_seconds(*wait, [this] {
          if (should_abort_ && should_abort_()) throw HttpError(curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK));
        });
        continue;
      }
      // Out of time: the busy reply is the caller's, as any other.
      transfer.holding = false;
      // Catches up on what keep_header and receive left out, in the same order: first the head,
      // then the body.
      if (transfer.on_head) (*transfer.on_head)(head_of(transfer));
      // A piece that could not be written becomes the code libcurl would have given, so callers
      // handle both alike. A stop asked for by on_data leaves the code as it is.
      if (!transfer.held.empty() && !deliver(transfer, transfer.held.data(), transfer.held.size()) && !transfer.stopped &&
          code == CURLE_OK)
        code = CURLE_WRITE_ERROR;
    }
    return {code, status_of(h), transfer.stopped};
  }
}

HttpReply HttpClient::post_json(const std::string& url, const std::string& json_body,
                                const std::vector<std::string>& extra_headers) {
  HttpReply reply;
  Outcome outcome = perform_served(url, [&](CURL* h, Transfer& transfer) -> std::shared_ptr<void> {
    watch_transfer(h, transfer, should_abort_);
    auto headers = std::shared_ptr<curl_slist>(curl_slist_append(nullptr, "Content-Type: application/json"),
                                               curl_slist_free_all);
    for (const std::string& line : extra_headers) {
      if (!curl_slist_append(headers.get(), line.c_str())) throw HttpError("out of memory");
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // libcurl does not copy the body, so json_body must stay unchanged until the request ends. The
    // explicit size lets it contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, json_body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
    reply.body.clear();
    transfer.body = &reply.body;
    transfer.headers = &reply.headers;
    return headers;
  });
  check(static_cast<CURLcode>(outcome.code));
  reply.status = outcome.status;
  return reply;
}

HttpReply HttpClient::post_form(const std::string& url, const std::vector<FormField>& fields,
                                const std::optional<FormFile>& file) {
  HttpReply reply;
  Outcome outcome = perform_served(url, [&](CURL* h, Transfer& transfer) -> std::shared_ptr<void> {
    watch_transfer(h, transfer, should_abort_, &on_progress_, /*uploading=*/true);
    struct Parts {
      std::unique_ptr<curl_mime, void (*)(curl_mime*)> mime{nullptr, curl_mime_free};
      std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers{nullptr, curl_slist_free_all};
    };
    auto parts = std::make_shared<Parts>();
    parts->mime.reset(curl_mime_init(h));
    for (const FormField& field : fields) {
      curl_mimepart* part = curl_mime_addpart(parts->mime.get());
      curl_mime_name(part, field.name.c_str());
      curl_mime_data(part, field.value.data(), field.value.size());
    }
    if (file) {
      curl_mimepart* part = curl_mime_addpart(parts->mime.get());
      curl_mime_name(part, file->name.c_str());
      // Only notes the path; the content is read while sending, so a large file is not held in
      // memory.
      if (curl_mime_filedata(part, file->path.c_str()) != CURLE_OK)
        throw HttpError("cannot read " + file->path.filename().string());
      // Must follow curl_mime_filedata, which sets the file name sent to the last part of the
      // path.
      curl_mime_filename(part, file->filename.c_str());
      curl_mime_type(part, "application/zip");
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, parts->mime.get());
    // No "Expect: 100-continue" pause before large bodies.
    parts->headers.reset(curl_slist_append(nullptr, "Expect:"));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, parts->headers.get());
    reply.body.clear();
    transfer.body = &reply.body;
    transfer.headers = &reply.headers;
    return parts;
  });
  check(static_cast<CURLcode>(outcome.code));
  reply.status = outcome.status;
  return reply;
}

// With json_body null this is a GET, otherwise a POST. The target is emptied before the request is
// sent, so an unwritable place fails without one. The body is written whatever the status, so the
// caller must look at the returned status before using the file.
long HttpClient::to_file(const std::string& url, const std::string* json_body, const std::filesystem::path& target) {
  std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(target.c_str(), "wb"), std::fclose);
  if (!out) throw HttpError("cannot write " + target.string());
  Outcome outcome = perform_served(url, [&](CURL* h, Transfer& transfer) -> std::shared_ptr<void> {
    std::shared_ptr<curl_slist> headers;
    if (json_body) {
      watch_transfer(h, transfer, should_abort_);
      headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, json_body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
    } else {
      watch_transfer(h, transfer, should_abort_, &on_progress_);
    }
    transfer.file = out.get();  // a busy reply held back wrote nothing into it
    return headers;
  });
  if (outcome.code == CURLE_WRITE_ERROR) throw HttpError("cannot write " + target.string());
  check(static_cast<CURLcode>(outcome.code));
  // Bytes still in the buffer may fail to be written only now, and the closing deleter would not
  // report it.
  if (std::fflush(out.get()) != 0) throw HttpError("cannot write " + target.string());
  return outcome.status;
}

long HttpClient::get_to_file(const std::string& url, const std::filesystem::path& target) {
  return to_file(url, nullptr, target);
}

long HttpClient::post_json_to_file(const std::string& url, const std::string& json_body,
                                   const std::filesystem::path& target) {
  return to_file(url, &json_body, target);
}

long HttpClient::get_streamed(const std::string& url, const std::function<bool(std::string_view)>& on_data) {
  return get_streamed(url, {}, on_data);
}

long HttpClient::get_streamed(const std::string& url, const std::function<void(const HttpReply&)>& on_head,
                              const std::function<bool(std::string_view)>& on_data) {
  Outcome outcome = perform_served(url, [&](CURL* h, Transfer& transfer) -> std::shared_ptr<void> {
    watch_transfer(h, transfer, should_abort_);
    transfer.on_data = &on_data;
    if (on_head) transfer.on_head = &on_head;
    return nullptr;
  });
  // A stop wanted by on_data counts as success. When it came while a held body was handed on, the
  // code is not changed to CURLE_WRITE_ERROR, and check below decides.
  if (outcome.stopped && outcome.code == CURLE_WRITE_ERROR) return outcome.status;
  check(static_cast<CURLcode>(outcome.code));
  return outcome.status;
}

}  // namespace brenlo
