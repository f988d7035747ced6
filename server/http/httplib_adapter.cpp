#include "server/http/httplib_adapter.h"

#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <unordered_set>
#include <vector>

#include "common/mutex.h"
#include "common/protocol.h"
#include "server/http/connection_threads.h"
#include "server/http/http_connection.h"
#include "server/http/request_log.h"
#include "server/http/routes.h"

namespace brenlo::server {

using httplib::ContentReader;
using httplib::DataSink;
using httplib::Request;
using httplib::Response;

namespace {

constexpr size_t kKeepAliveRequests = 1000000;
// Threads beyond the connection limit, to refuse connections politely; past
// them connections are refused on the accepting thread.
constexpr size_t kRefusingThreads = 64;

// When the request being served on this thread began: its first byte.
thread_local std::chrono::steady_clock::time_point request_began;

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
  const EndpointReply busy = error_reply(503, "Server busy");
  // Sent before the request is read: the client may send it again, after
  // a second.
  return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(busy.body.size()) + "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + busy.body;
}

// The request as an endpoint sees it; its body stays in `req`.
EndpointRequest endpoint_request(const Request& req, std::string id) {
  EndpointRequest request;
  request.id = std::move(id);
  request.content_type = req.get_header_value("Content-Type");
  request.body = req.body;
  if (req.has_header("Prefer")) request.prefer = req.get_header_value("Prefer");
  if (req.has_header("Brenlo-Line-Seq")) request.line_seq = req.get_header_value("Brenlo-Line-Seq");
  if (req.has_param("from")) request.from = req.get_param_value("from");
  request.remote = req.remote_addr;
  if (Connection* connection = Connection::current()) {
    request.peer_connected = [sock = connection->socket()] { return peer_connected(sock); };
  }
  return request;
}

// Puts the endpoint's reply into the library's.
void put_reply(EndpointReply reply, Response& res) {
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  if (reply.chunks) {
    auto provide = [next = std::move(reply.chunks)](size_t, DataSink& sink) {
      Chunk chunk = next();
      if (!chunk.text.empty() && !sink.write(chunk.text.data(), chunk.text.size())) return false;
      if (chunk.then == Chunk::Then::kEnd) sink.done();
      if (chunk.then != Chunk::Then::kMore) return chunk.then == Chunk::Then::kEnd;
      // Nothing new: make sure someone is still reading.
      return !chunk.text.empty() || sink.is_writable();
    };
    res.set_chunked_content_provider(reply.content_type, provide);
  } else if (reply.file) {
    res.set_content_provider(static_cast<size_t>(reply.file->size()), reply.content_type,
                             [file = reply.file](size_t offset, size_t length, DataSink& sink) {
                               std::string_view piece = file->read(offset, length);
                               // The file shrank or broke: the reply ends short.
                               return !piece.empty() && sink.write(piece.data(), piece.size());
                             });
  } else if (!reply.content_type.empty()) {
    res.set_content(reply.body, reply.content_type);
  }
}

void put_error(Response& res, int status, const std::string& message) { put_reply(error_reply(status, message), res); }

void method_not_allowed(const std::string& allow, Response& res) {
  res.set_header("Allow", allow);
  put_error(res, 405, "Method not allowed");
}

// Before a body is read: a request that its connection refused, or one whose
// body is announced larger than its endpoint takes, is answered at once and
// ends its connection. The status of that reply; 0 when the request goes on.
int refuse_early(const Request& req, Response& res, const ServerLimits& limits) {
  Connection* connection = Connection::current();
  if (!connection) return 0;
  if (connection->refused_status() != 0) {
    put_error(res, connection->refused_status(), connection->refused_error());
  } else {
    const uint64_t limit = body_limit(route_for(req.path), req.method, limits);
    connection->set_body_limit(limit);
    auto length = connection->head().content_length();
    if (!length || *length <= limit) return 0;
    put_error(res, 413, "Request body too large");
  }
  connection->close_after_reply();
  return res.status;
}

// The library's queue of accepted connections, run by ConnectionThreads.
class ThreadQueue : public httplib::TaskQueue {
 public:
  explicit ThreadQueue(size_t max_threads) : threads_(max_threads) {}
  void enqueue(std::function<void()> fn) override { threads_.enqueue(std::move(fn)); }
  void shutdown() override { threads_.shutdown(); }

 private:
  ConnectionThreads threads_;
};

}  // namespace

StreamedBody streamed_body(const Request& request, const ContentReader& reader) {
  StreamedBody body;
  body.multipart = request.is_multipart_form_data();
  body.parts = [&reader](const PartHandler& on_part, const DataHandler& on_data) {
    return reader([&on_part](const httplib::MultipartFormData& part) { return on_part({part.name, part.filename}); },
                  on_data);
  };
  body.data = [&reader](const DataHandler& on_data) { return reader(on_data); };
  return body;
}

// cpp-httplib's server with the pieces it keeps to itself made reachable:
// its listening socket (for a longer backlog and a stop that also works
// before listening began), and each accepted connection, which is served
// within the limits (or refused when too many are open).
class HttplibAdapter::Server : public httplib::Server {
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

  void shut_down_connections() {
    MutexLock lock(sockets_mutex_);
    for (int sock : sockets_) ::shutdown(sock, SHUT_RDWR);
  }
  void for_each_connection_socket(const std::function<void(int)>& visit) {
    MutexLock lock(sockets_mutex_);
    for (int sock : sockets_) visit(sock);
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
    MutexLock lock(sockets_mutex_);
    sockets_.insert(sock);
  }
  void untrack(int sock) {
    MutexLock lock(sockets_mutex_);
    sockets_.erase(sock);
  }

  const ServerLimits& limits_;
  const std::string busy_reply_;
  std::atomic<size_t> open_{0};
  Mutex sockets_mutex_;
  std::unordered_set<int> sockets_ GUARDED_BY(sockets_mutex_);
};

namespace {

// The route table's endpoints as the library's handlers, and the method
// rules of their paths.
void register_routes(httplib::Server& svr, const EndpointContext& context) {
  for (const Route& route : routes()) {
    if (route.body == BodyKind::kUpload) continue;
    auto handler = [&context, &route](const Request& req, Response& res) {
      EndpointRequest request = endpoint_request(req, route.with_id ? req.matches[1].str() : std::string());
      EndpointReply reply = route.serve(context, request);
      // The library's compressors keep what they are given until they have
      // enough: a chunked reply (a live stream) is sent as it is, each piece
      // when it is written.
      if (reply.chunks) const_cast<Request&>(req).headers.erase("Accept-Encoding");
      put_reply(std::move(reply), res);
    };
    if (route.get) {
      svr.Get(route_pattern(route), handler);
    } else {
      svr.Post(route_pattern(route), handler);
    }
  }

  // A body posted to a GET route is read and dropped before the 405, so
  // that the connection stays usable.
  const std::string uploads_pattern = upload_pattern();
  auto upload = [&context, uploads = upload_routes()](const Request& req, Response& res, const StreamedBody& body) {
    for (size_t i = 0; i < uploads.size(); ++i) {
      if (!req.matches[i + 1].matched) continue;
      const Route& route = *uploads[i];
      EndpointRequest request = endpoint_request(req, route.with_id ? req.matches[i + 1].str() : std::string());
      request.upload = body;
      return put_reply(route.serve(context, request), res);
    }
    drain_body(body);
    const Route* route = route_for(req.path);
    method_not_allowed(route ? allowed_methods(*route) : "GET, HEAD, OPTIONS", res);
  };
  svr.Post(uploads_pattern, [upload](const Request& req, Response& res, const ContentReader& reader) {
    upload(req, res, streamed_body(req, reader));
  });
  svr.Post(uploads_pattern, [upload](const Request& req, Response& res) { upload(req, res, empty_body()); });

  for (const Route& route : routes()) {
    const std::string pattern = route_pattern(route);
    const std::string allow = allowed_methods(route);
    auto drain = [allow](const Request& req, Response& res, const ContentReader& reader) {
      drain_body(streamed_body(req, reader));
      method_not_allowed(allow, res);
    };
    auto refuse = [allow](const Request&, Response& res) { method_not_allowed(allow, res); };
    svr.Put(pattern, drain);
    svr.Put(pattern, refuse);
    svr.Patch(pattern, drain);
    svr.Patch(pattern, refuse);
    svr.Delete(pattern, drain);
    svr.Delete(pattern, refuse);
  }
}

}  // namespace

HttplibAdapter::HttplibAdapter(const ServerLimits& limits, const EndpointContext& context, Console console)
    : server_(std::make_unique<Server>(limits)) {
  Server& svr = *server_;
  svr.new_task_queue = [&limits] { return new ThreadQueue(limits.connections + kRefusingThreads); };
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

  register_routes(svr, context);

  svr.set_expect_100_continue_handler([&limits](const Request& req, Response& res) {
    int status = refuse_early(req, res, limits);
    return status != 0 ? status : 100;
  });
  svr.set_pre_routing_handler([&limits](const Request& req, Response& res) {
    // No endpoint serves parts of a file: a Range header is ignored.
    const_cast<Request&>(req).ranges.clear();
    if (refuse_early(req, res, limits) != 0) return Server::HandlerResponse::Handled;
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      // A request with neither header has an empty body; the library would
      // otherwise wait for the connection to close.
      const_cast<Request&>(req).set_header("Content-Length", "0");
    }
    const Route* route = route_for(req.path);
    switch (method_rule(route, req.method)) {
      case MethodRule::kRoute:
        return Server::HandlerResponse::Unhandled;
      case MethodRule::kOptions:
        res.status = 200;
        res.set_header("Allow", allowed_methods(*route));
        break;
      case MethodRule::kNotAllowed:
        method_not_allowed(allowed_methods(*route), res);
        break;
    }
    return Server::HandlerResponse::Handled;
  });

  // The per-request guard: an error ends its request alone, with 500.
  svr.set_exception_handler([console](const Request& req, Response& res, std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    if (console.error) console.error("❌ Error in " + req.method + " " + printable(req.path) + ": " + what);
    res.headers.clear();
    // Part of the request body may still be unread: the connection ends.
    res.set_header("Connection", "close");
    if (Connection* connection = Connection::current()) connection->close_after_reply();
    put_error(res, 500, "Internal server error");
  });

  // Every error reply, just before it is sent: the library's own get the
  // JSON form, a request that the connection refused gets its reason, and a
  // reply after which no request can follow says so. "Handled" has the
  // library give the body its Content-Length, also where it would not.
  svr.set_error_handler(Server::HandlerWithResponse([](const Request& req, Response& res) {
    const_cast<Request&>(req).ranges.clear();
    Connection* connection = Connection::current();
    if (connection && connection->refused_status() != 0) {
      put_error(res, connection->refused_status(), connection->refused_error());
    } else if (res.body.empty() && !library_error_message(res.status).empty()) {
      put_error(res, res.status, library_error_message(res.status));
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

  svr.set_logger([console, &context](const Request& req, const Response& res) {
    const Route* route = route_for(req.path);
    context.metrics->request_served(route ? (route->name.empty() ? "page" : route->name) : "other", res.status,
                                    std::chrono::steady_clock::now() - request_began);
    if (!console.request_log) return;
    std::string remote = req.remote_addr;
    int remote_port = 0;
    // A request whose head was refused has no address yet.
    if (remote.empty() && Connection::current()) Connection::current()->get_remote_ip_and_port(remote, remote_port);
    console.request_log(request_log_line(remote, req.method, req.target, req.version, res.status));
  });
}

HttplibAdapter::~HttplibAdapter() = default;

int HttplibAdapter::bind(const std::string& host, int port, std::string& error) {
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
    return 0;
  }
  // The library's own backlog is tiny; many clients connecting at once
  // would otherwise wait for SYN retries.
  ::listen(server_->listener(), SOMAXCONN);
  return bound;
}

void HttplibAdapter::serve() { server_->listen_after_bind(); }

void HttplibAdapter::close_listener() { server_->close_listener(); }

void HttplibAdapter::shut_down_connections() { server_->shut_down_connections(); }

void HttplibAdapter::for_each_connection_socket(const std::function<void(int)>& visit) {
  server_->for_each_connection_socket(visit);
}

}  // namespace brenlo::server
