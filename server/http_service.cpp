#include "server/http_service.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/json_member.h"
#include "common/preference.h"
#include "common/protocol.h"
#include "common/text.h"
#include "server/connection_threads.h"
#include "server/console_writer.h"
#include "server/file_task_store.h"
#include "server/http_connection.h"
#include "server/metrics.h"
#include "server/task_id.h"
#include "common/token_store.h"
#include "server/upload.h"

namespace brenlo {

namespace fs = std::filesystem;
using httplib::ContentReader;
using httplib::DataSink;
using httplib::Request;
using httplib::Response;

namespace {

constexpr auto kStreamWait = std::chrono::milliseconds(300);
constexpr size_t kStreamBatchBytes = 64 * 1024;
constexpr size_t kFileChunk = 256 * 1024;
constexpr size_t kKeepAliveRequests = 1000000;
// Threads beyond the connection limit, to refuse connections politely; past
// them connections are refused on the accepting thread.
constexpr size_t kRefusingThreads = 64;

// The endpoints, each path pattern with the methods it serves. Repeated "/"
// count as one, so a base URL that ends with "/" still works.
struct Route {
  std::string_view name;  // the first path segment
  bool with_id;           // followed by "/<task_id>"
  bool get;               // GET (and HEAD); otherwise POST
  std::string pattern;    // for the library's router
};
const Route kSubmit{"submit", false, false, R"(/+submit)"};
const Route kGetTask{"get_task", false, false, R"(/+get_task)"};
const Route kDownload{"download", true, true, R"(/+download/+([^/]+))"};
const Route kSubmitOutput{"submit_output", true, false, R"(/+submit_output/+([^/]+))"};
const Route kStream{"stream", true, true, R"(/+stream/+([^/]+))"};
const Route kSubmitOutputZip{"submit_output_zip", true, false, R"(/+submit_output_zip/+([^/]+))"};
const Route kDownloadOutput{"download_output", true, true, R"(/+download_output/+([^/]+))"};
const Route kMetrics{"metrics", false, true, R"(/+metrics)"};
const Route* const kRoutes[] = {&kSubmit,          &kGetTask,        &kDownload, &kSubmitOutput, &kStream,
                                &kSubmitOutputZip, &kDownloadOutput, &kMetrics};

// When the request being served on this thread began: its first byte.
thread_local std::chrono::steady_clock::time_point request_began;

// The endpoint that a request path names, as the patterns above match it;
// nullptr when none does.
const Route* route_for(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.back() == '/') return nullptr;
  std::string_view segments[3];
  size_t count = 0;
  size_t at = 0;
  while (at < path.size()) {
    while (at < path.size() && path[at] == '/') ++at;
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (count == 3) return nullptr;
    segments[count++] = path.substr(at, end - at);
    at = end;
  }
  for (const Route* route : kRoutes) {
    if (segments[0] == route->name && count == (route->with_id ? 2u : 1u)) return route;
  }
  return nullptr;
}

std::string json_text(const Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace) + "\n";
}

void reply_json(Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(json_text(body), "application/json");
}

void reply_error(Response& res, int status, const std::string& message) {
  Json body = Json::object();
  body[std::string(kKeyError)] = message;
  reply_json(res, status, body);
}

bool is_json_content_type(const std::string& value) {
  const std::string type = ascii_lower(trim(std::string_view(value).substr(0, value.find(';'))));
  return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
}

// The JSON object of a request body; anything else counts as {}.
Json json_body(const Request& req) {
  if (is_json_content_type(req.get_header_value("Content-Type"))) {
    Json value = Json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    if (value.is_object()) return value;
  }
  return Json::object();
}

// Request targets are shown on the console with control bytes escaped.
std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string log_time() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%d/%b/%Y %H:%M:%S", &tm);
  return buf;
}

// A file sent as the body of a reply, piece by piece.
struct OpenFile {
  int fd = -1;
  std::vector<char> buffer;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Replies with the file as an attachment; false when it is not there.
// `on_sent` is called once its last byte has been handed to the connection.
bool send_file(Response& res, const fs::path& path, const std::string& filename) {
  auto file = std::make_shared<OpenFile>();
  file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=\"" + filename + "\"");
  res.set_content_provider(
      static_cast<size_t>(st.st_size), "application/zip",
      [file](size_t offset, size_t length, DataSink& sink) {
        file->buffer.resize(std::min(length, kFileChunk));
        ssize_t n = ::pread(file->fd, file->buffer.data(), file->buffer.size(), static_cast<off_t>(offset));
        if (n <= 0) return false;  // the file shrank or broke: end the reply short
        return sink.write(file->buffer.data(), static_cast<size_t>(n));
      });
  return true;
}

// The most that a request's body may hold, by its endpoint.
uint64_t body_limit(const Route* route, const std::string& method, const ServerLimits& limits) {
  if (route && method == "POST") {
    if (route == &kSubmit || route == &kSubmitOutputZip) return limits.upload_body_bytes;
    if (route == &kSubmitOutput) return limits.line_body_bytes;
  }
  return limits.json_body_bytes;
}

// The message of an error reply that the HTTP library makes itself.
std::string library_error_message(int status) {
  switch (status) {
    case 400:
      return "Bad request";
    case 413:
      return "Request body too large";
    case 414:
      return "Request target too long";
    case 416:
      return "Range not satisfiable";
    default:
      return "";
  }
}

// Whether the peer of `sock` is still there: it has neither closed its end
// nor reset the connection.
bool peer_connected(int sock) {
  pollfd p{sock, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) < 0) return true;  // cannot tell: assume it is
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
}

// The whole reply to a connection beyond the limit.
std::string busy_reply() {
  Json body = Json::object();
  body[std::string(kKeyError)] = "Server busy";
  const std::string text = json_text(body);
  return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

}  // namespace

Console standard_console() {
  // A console that is no terminal is kept by a service manager or a file:
  // its request log lines carry the time.
  const auto stamps = isatty(fileno(stdout)) ? ConsoleWriter::Stamps::kNone : ConsoleWriter::Stamps::kUtcTime;
  auto writer = std::make_shared<ConsoleWriter>(stdout, stderr, ConsoleWriter::kMaxPending, ConsoleWriter::kErrorWait,
                                                stamps);
  Console console;
  console.request_log = [writer](const std::string& line) { writer->write_line(line); };
  // After the requests logged before it; never left out.
  console.error = [writer](const std::string& line) { writer->write_error(line); };
  return console;
}

// cpp-httplib's server with the pieces it keeps to itself made reachable:
// its listening socket (for a longer backlog and a stop that also works
// before listening began), and each accepted connection, which is served
// within the limits (or refused when too many are open).
class HttpService::Server : public httplib::Server {
 public:
  explicit Server(const ServerLimits& limits) : limits_(limits), busy_reply_(busy_reply()) {}

  int listener() const { return svr_sock_; }
  void close_listener() {
    int sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    const size_t open = ++open_;
    struct Leave {
      std::atomic<size_t>& open;
      ~Leave() { --open; }
    } leave{open_};
    const bool own_thread = !ConnectionThreads::on_accepting_thread();
    if (!own_thread || open > limits_.connections) {
      refuse_connection(sock, busy_reply_, limits_, own_thread);
      return false;
    }
    track(sock);
    serve_connection(
        sock, limits_, [this] { return svr_sock_ != INVALID_SOCKET; },
        [this](httplib::Stream& strm, bool& closed) {
          request_began = std::chrono::steady_clock::now();
          return process_request(strm, false, closed, nullptr);
        },
        [this, sock] { untrack(sock); });
    return true;
  }

  // The sockets of the connections being served. A socket leaves the set
  // before it is closed, under the same lock that shut_down_connections()
  // holds, so that no number is ever shut down after its reuse.
  void track(int sock) {
    std::lock_guard<std::mutex> lock(sockets_mutex_);
    sockets_.insert(sock);
  }
  void untrack(int sock) {
    std::lock_guard<std::mutex> lock(sockets_mutex_);
    sockets_.erase(sock);
  }

 public:
  // Ends every connection being served, so that its thread notices the stop
  // at once.
  void shut_down_connections() {
    std::lock_guard<std::mutex> lock(sockets_mutex_);
    for (int sock : sockets_) ::shutdown(sock, SHUT_RDWR);
  }
  void for_each_connection_socket(const std::function<void(int)>& visit) {
    std::lock_guard<std::mutex> lock(sockets_mutex_);
    for (int sock : sockets_) visit(sock);
  }

 private:
  const ServerLimits& limits_;
  const std::string busy_reply_;
  std::atomic<size_t> open_{0};
  std::mutex sockets_mutex_;
  std::unordered_set<int> sockets_;
};

HttpService::HttpService(ServiceSettings settings)
    : settings_(std::move(settings)),
      metrics_(std::make_unique<Metrics>()),
      server_(std::make_unique<Server>(settings_.limits)) {
  if (!settings_.console.request_log && !settings_.console.error) settings_.console = standard_console();
  auto files = std::make_unique<FileTaskStore>(settings_.task_dir);
  for (const std::string& id : files->dropped()) {
    if (settings_.console.error) settings_.console.error("❌ Queued task " + id + " dropped: its record is unreadable");
  }
  store_ = std::move(files);
  Server& svr = *server_;
  const Console console = settings_.console;
  const ServerLimits& limits = settings_.limits;
  svr.new_task_queue = [&limits] { return new ConnectionThreads(limits.connections + kRefusingThreads); };
  svr.set_keep_alive_max_count(kKeepAliveRequests);
  svr.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.keep_alive_idle).count());
  svr.set_payload_max_length(limits.upload_body_bytes);
  svr.set_tcp_nodelay(true);
  // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which
  // would let a second server share a port that is already in use.
  svr.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  auto report = [console](const std::string& message) {
    if (console.error) console.error(message);
  };
  auto check_token = [this, report](const std::optional<std::string>& token) {
    Json config = token_store::load_config(settings_.config_path);
    if (token_store::tokens_malformed(config)) {
      report("❌ " + token_store::malformed_tokens_message(settings_.config_path));
      return false;
    }
    return token_store::token_accepted(config, token);
  };

  // POST /submit
  auto submit = [this, check_token](FormUpload& form, Response& res) {
    if (!check_token(form.field(std::string(kKeyToken)))) return reply_error(res, 403, "Unauthorized");
    auto entry = form.field(std::string(kKeyEntry));
    if (!form.file_received() || !entry || entry->empty()) {
      return reply_error(res, 400, "archive and entry required");
    }
    TaskRecord task;
    task.id = make_task_id();
    task.entry = *entry;
    task.docker_image = form.field(std::string(kKeyDockerImage));
    task.auto_install = form.field(std::string(kKeyAutoInstall)) == std::optional<std::string>("true");
    task.gpu = form.field(std::string(kKeyGpu));
    task.ram = form.field(std::string(kKeyRam));
    task.cpu = form.field(std::string(kKeyCpu));
    task.shm_size = form.field(std::string(kKeyShmSize));
    const std::string id = task.id;
    form.commit(settings_.task_dir / (id + ".zip"));
    store_->add_task(task);
    Json body = Json::object();
    body[std::string(kKeyTaskId)] = id;
    metrics_->task_submitted();
    reply_json(res, 200, body);
  };
  // A token sent before the archive (as the client does) is checked before
  // any of the archive is read: a refused upload writes nothing.
  auto token_admits_file = [this](const FormUpload& fields) {
    auto token = fields.field(std::string(kKeyToken));
    if (!token) return true;  // checked once the whole form is read
    try {
      Json config = token_store::load_config(settings_.config_path);
      return token_store::tokens_malformed(config) || token_store::token_accepted(config, token);
    } catch (const std::exception&) {
      return true;  // the check after the form reports it
    }
  };
  auto submit_upload = [this, submit, token_admits_file](const Request& req, Response& res,
                                                         const ContentReader& reader) {
    FormUpload form = read_form(req, reader, std::string(kKeyArchive), settings_.task_dir, true, settings_.limits,
                                token_admits_file);
    if (!form.too_large.empty()) return reply_error(res, 413, form.too_large);
    submit(form, res);
  };
  auto submit_empty = [submit](const Request&, Response& res) {
    FormUpload form;
    form.complete = true;
    submit(form, res);
  };

  // POST /get_task; with "Prefer: wait=N" held while no task is queued, up
  // to N seconds (at most the cap). A task goes only to a poll whose runner
  // is still connected.
  auto get_task = [this, check_token](const Request& req, Response& res) {
    Json body = json_body(req);
    const std::optional<std::string> token = string_member(body, kKeyToken);
    if (!check_token(token)) return reply_error(res, 403, "Unauthorized");
    metrics_->runner_polled(*token, req.remote_addr);
    Json reply = Json::object();
    std::optional<TaskRecord> task;
    std::optional<long> wait;
    if (req.has_header("Prefer")) wait = wait_preference(req.get_header_value("Prefer"));
    if (!wait) {
      task = store_->take_task();
    } else {
      const long cap = static_cast<long>(
          std::chrono::duration_cast<std::chrono::seconds>(settings_.limits.poll_wait_cap).count());
      const long seconds = std::min(*wait, cap);
      Connection* connection = Connection::current();
      std::function<bool()> still_there;
      if (connection) still_there = [sock = connection->socket()] { return peer_connected(sock); };
      task = store_->take_task(std::chrono::seconds(seconds), still_there);
      res.set_header("Preference-Applied", wait_preference_text(seconds));
    }
    if (task) metrics_->task_handed_out(task->id);
    reply[std::string(kKeyTask)] = task ? task_to_json(*task) : Json(nullptr);
    reply_json(res, 200, reply);
  };

  // GET /download/<task_id>
  svr.Get(kDownload.pattern, [this](const Request& req, Response& res) {
    const std::string id = req.matches[1];
    // The runner that took the task has come for it: its hand-out is
    // settled as the fetch begins, so that a large archive still on its way
    // is never handed out a second time. One that finds no archive settles
    // it too (its runner ends the task).
    if (is_task_id(id)) store_->mark_fetched(id);
    if (!is_task_id(id) || !send_file(res, settings_.task_dir / (id + ".zip"), id + ".zip")) {
      reply_error(res, 404, "File not found");
    }
  });

  // POST /submit_output/<task_id>, the busiest endpoint: registered first.
  svr.Post(kSubmitOutput.pattern, [this](const Request& req, Response& res) {
    const std::string id = req.matches[1];
    std::optional<std::string> line = string_member(json_body(req), kKeyLine);
    if (!store_->append_output(id, line.value_or(std::string()))) return reply_error(res, 404, "Unknown task");
    if (line) metrics_->output_stored(id, *line);
    res.status = 204;
  });

  // GET /stream/<task_id>
  svr.Get(kStream.pattern, [this, report](const Request& req, Response& res) {
    const std::string id = req.matches[1];
    res.status = 200;
    res.set_chunked_content_provider(
        "text/plain; charset=utf-8",
        [this, report, id, cursor = uint64_t{0}, open = metrics_->stream_opened()](size_t, DataSink& sink) mutable {
          try {
            OutputBatch batch = store_->read_output(id, cursor, kStreamWait, kStreamBatchBytes);
            if (!batch.known) {
              sink.done();
              return true;
            }
            cursor = batch.next;
            if (!batch.text.empty()) {
              if (!sink.write(batch.text.data(), batch.text.size())) return false;
              metrics_->stream_sent(batch.text.size());
            }
            if (batch.finished) {
              sink.done();
              return true;
            }
            if (stopping_) return false;
            // Nothing new: make sure someone is still reading.
            return !batch.text.empty() || sink.is_writable();
          } catch (const std::exception& e) {
            report(std::string("❌ Stream of task ") + id + " ended by an error: " + e.what());
            return false;
          }
        });
  });

  // POST /submit_output_zip/<task_id>
  auto submit_output_zip = [this](const std::string& id, const Request& req, Response& res,
                                  const ContentReader& reader) {
    const bool known_form = is_task_id(id);
    FormUpload form = read_form(req, reader, std::string(kKeyArchive), settings_.task_dir, known_form, settings_.limits);
    if (!form.too_large.empty()) return reply_error(res, 413, form.too_large);
    if (!form.file_received()) return reply_error(res, 400, "No file uploaded");
    if (!known_form) return reply_error(res, 404, "Unknown task");
    const fs::path dir = settings_.task_dir / id;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw std::runtime_error("cannot create " + dir.string() + ": " + ec.message());
    form.commit(dir / "output.zip");
    res.status = 204;
  };

  // GET /metrics: no token, and nothing in it names a task or a token.
  svr.Get(kMetrics.pattern, [this](const Request&, Response& res) {
    res.status = 200;
    res.set_content(metrics_->text(store_->queued()), "text/plain; version=0.0.4; charset=utf-8");
  });

  // GET /download_output/<task_id>
  svr.Get(kDownloadOutput.pattern, [this](const Request& req, Response& res) {
    const std::string id = req.matches[1];
    if (!is_task_id(id) || !send_file(res, settings_.task_dir / id / "output.zip", "output.zip")) {
      reply_error(res, 404, "Output not found");
    }
  });

  // Other methods on the endpoints' paths: 405, with the body read and
  // dropped so that the connection stays usable; OPTIONS gets the list.
  auto method_not_allowed = [](const std::string& allow, Response& res) {
    res.set_header("Allow", allow);
    reply_error(res, 405, "Method not allowed");
  };
  const std::string allow_get = "GET, HEAD, OPTIONS";
  const std::string allow_post = "OPTIONS, POST";
  auto drain = [method_not_allowed](const std::string& allow) {
    return [allow, method_not_allowed](const Request&, Response& res, const ContentReader& reader) {
      drain_body(reader);
      method_not_allowed(allow, res);
    };
  };
  auto refuse = [method_not_allowed](const std::string& allow) {
    return [allow, method_not_allowed](const Request&, Response& res) { method_not_allowed(allow, res); };
  };

  // The POST bodies read as they arrive, under one pattern so that a line
  // post is matched against as few patterns as possible.
  const std::string uploads = R"(/+(submit)|/+submit_output_zip/+([^/]+)|/+(?:download|stream|download_output)/+[^/]+)";
  svr.Post(uploads, [=](const Request& req, Response& res, const ContentReader& reader) {
    if (req.matches[1].matched) return submit_upload(req, res, reader);
    if (req.matches[2].matched) return submit_output_zip(req.matches[2], req, res, reader);
    drain(allow_get)(req, res, reader);
  });
  svr.Post(kGetTask.pattern, get_task);
  svr.Post(kMetrics.pattern, drain(allow_get));
  svr.Post(kMetrics.pattern, refuse(allow_get));
  svr.Post(uploads, [=](const Request& req, Response& res) {
    if (req.matches[1].matched) return submit_empty(req, res);
    if (req.matches[2].matched) return reply_error(res, 400, "No file uploaded");
    refuse(allow_get)(req, res);
  });
  for (const Route* route : kRoutes) {
    const std::string& allow = route->get ? allow_get : allow_post;
    svr.Put(route->pattern, drain(allow));
    svr.Put(route->pattern, refuse(allow));
    svr.Patch(route->pattern, drain(allow));
    svr.Patch(route->pattern, refuse(allow));
    svr.Delete(route->pattern, drain(allow));
    svr.Delete(route->pattern, refuse(allow));
  }
  // Before a body is read: a request that its connection refused, or one
  // whose body is announced larger than its endpoint takes, is answered at
  // once and ends its connection.
  auto refuse_early = [&limits](const Request& req, Response& res) {
    Connection* connection = Connection::current();
    if (!connection) return 0;
    if (connection->refused_status() != 0) {
      reply_error(res, connection->refused_status(), connection->refused_error());
    } else {
      const uint64_t limit = body_limit(route_for(req.path), req.method, limits);
      connection->set_body_limit(limit);
      auto length = connection->head().content_length();
      if (!length || *length <= limit) return 0;
      reply_error(res, 413, "Request body too large");
    }
    connection->close_after_reply();
    return res.status;
  };
  svr.set_expect_100_continue_handler([refuse_early](const Request& req, Response& res) {
    int status = refuse_early(req, res);
    return status != 0 ? status : 100;
  });
  svr.set_pre_routing_handler([method_not_allowed, allow_get, allow_post, refuse_early](const Request& req,
                                                                                         Response& res) {
    // No endpoint serves parts of a file: a Range header is ignored.
    const_cast<Request&>(req).ranges.clear();
    if (refuse_early(req, res) != 0) return Server::HandlerResponse::Handled;
    const std::string& m = req.method;
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      // A request with neither header has an empty body; the library would
      // otherwise wait for the connection to close.
      const_cast<Request&>(req).set_header("Content-Length", "0");
    }
    if (m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE") return Server::HandlerResponse::Unhandled;
    const Route* route = route_for(req.path);
    if (!route || (route->get && (m == "GET" || m == "HEAD"))) return Server::HandlerResponse::Unhandled;
    const std::string& allow = route->get ? allow_get : allow_post;
    if (m == "OPTIONS") {
      res.status = 200;
      res.set_header("Allow", allow);
    } else {
      method_not_allowed(allow, res);
    }
    return Server::HandlerResponse::Handled;
  });

  // The per-request guard: an error ends its request alone, with 500.
  svr.set_exception_handler([report](const Request& req, Response& res, std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    report("❌ Error in " + req.method + " " + printable(req.path) + ": " + what);
    res.headers.clear();
    // Part of the request body may still be unread: the connection ends.
    res.set_header("Connection", "close");
    if (Connection* connection = Connection::current()) connection->close_after_reply();
    reply_error(res, 500, "Internal server error");
  });

  // Every error reply, just before it is sent: the library's own get the
  // JSON form, a request that the connection refused gets its reason, and a
  // reply after which no request can follow says so. "Handled" has the
  // library give the body its Content-Length, also where it would not.
  svr.set_error_handler(Server::HandlerWithResponse([](const Request& req, Response& res) {
    const_cast<Request&>(req).ranges.clear();
    Connection* connection = Connection::current();
    if (connection && connection->refused_status() != 0) {
      reply_error(res, connection->refused_status(), connection->refused_error());
    } else if (res.body.empty() && !library_error_message(res.status).empty()) {
      reply_error(res, res.status, library_error_message(res.status));
    }
    if (connection) {
      // A chunked body that a refusal left unread cannot be skipped.
      if (connection->head().chunked()) connection->close_after_reply();
      if (connection->must_close() && req.get_header_value("Connection") != "close") {
        res.set_header("Connection", "close");
      }
    }
    return Server::HandlerResponse::Handled;
  }));

  svr.set_logger([this, console](const Request& req, const Response& res) {
    const Route* route = route_for(req.path);
    metrics_->request_served(route ? route->name : "other", res.status,
                             std::chrono::steady_clock::now() - request_began);
    if (!console.request_log) return;
    std::string remote = req.remote_addr;
    int remote_port = 0;
    // A request whose head was refused has no address yet.
    if (remote.empty() && Connection::current()) Connection::current()->get_remote_ip_and_port(remote, remote_port);
    console.request_log(remote + " - - [" + log_time() + "] \"" + req.method + " " + printable(req.target) +
                        " " + req.version + "\" " + std::to_string(res.status) + " -");
  });

  watcher_ = std::thread([this] { watch_hand_outs(); });
}

void HttpService::watch_hand_outs() {
  const auto every = std::clamp(settings_.limits.fetch_deadline / 10, std::chrono::milliseconds(10),
                                std::chrono::milliseconds(1000));
  std::unique_lock<std::mutex> lock(watch_mutex_);
  while (!watch_cv_.wait_for(lock, every, [this] { return stopping_.load(); })) {
    lock.unlock();
    try {
      for (const std::string& id : store_->requeue_unfetched(settings_.limits.fetch_deadline)) {
        metrics_->task_requeued(id);
        if (settings_.console.error) {
          settings_.console.error("ℹ️ Task " + id + " handed out but its archive was not fetched: queued again");
        }
      }
    } catch (const std::exception& e) {
      if (settings_.console.error) settings_.console.error(std::string("❌ Error while requeueing tasks: ") + e.what());
    }
    lock.lock();
  }
}

HttpService::~HttpService() {
  stop_watching();
}

void HttpService::stop_watching() {
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    stopping_ = true;
  }
  watch_cv_.notify_all();
  if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
}

bool HttpService::bind(const std::string& host, int port, std::string& error) {
  errno = 0;
  int bound = port;
  bool ok;
  if (port == 0) {
    bound = server_->bind_to_any_port(host);
    ok = bound > 0;
  } else {
    ok = server_->bind_to_port(host, port);
  }
  if (!ok) {
    int err = errno;
    error = "cannot listen on " + host + ":" + std::to_string(port);
    error += ": " + (err != 0 ? std::string(std::strerror(err)) : std::string("the address cannot be used"));
    return false;
  }
  port_ = bound;
  // The library's own backlog is tiny; many clients connecting at once
  // would otherwise wait for SYN retries.
  ::listen(server_->listener(), SOMAXCONN);
  return true;
}

void HttpService::run() {
  if (stopping_) return;
  server_->listen_after_bind();
}

void HttpService::stop() {
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    stopping_ = true;
  }
  watch_cv_.notify_all();
  server_->close_listener();
  store_->stop_waiting();
  server_->shut_down_connections();
}

void HttpService::for_each_connection_socket(const std::function<void(int)>& visit) {
  server_->for_each_connection_socket(visit);
}

}  // namespace brenlo
