#include "server/http/loop_connection.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/protocol.h"
#include "server/http/http_connection.h"
#include "server/http/multipart_body.h"
#include "server/http/request_head.h"
#include "server/http/request_log.h"
#include "server/http/routes.h"

namespace brenlo::server {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr size_t kReadBytes = 16 * 1024;
constexpr size_t kBodyPiece = 64 * 1024;

// The whole reply to a connection beyond the limit.
std::string busy_reply() {
  const EndpointReply busy = error_reply(503, "Server busy");
  // Sent before the request is read: the client may send it again, after
  // a second.
  return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(busy.body.size()) + "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + busy.body;
}

// Whether the peer of `sock` is still there: it has neither closed its end
// nor reset the connection.
bool peer_connected(int sock) {
  pollfd p{sock, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) < 0) return true;  // cannot tell: assume it is
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" escapes decoded; with `plus`, "+" is a space (a query's form).
std::string percent_decoded(std::string_view text, bool plus) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_digit(text[i + 1]);
      int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plus && text[i] == '+' ? ' ' : text[i];
  }
  return out;
}

// The first value of the query parameter `name`, decoded.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t end = query.find('&');
    std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    size_t eq = pair.find('=');
    if (percent_decoded(pair.substr(0, eq), true) != name) continue;
    return eq == std::string_view::npos ? std::string() : percent_decoded(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

// The path's segments, repeated "/" counting as one.
std::vector<std::string_view> segments_of(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t at = 0;
  while (at < path.size()) {
    while (at < path.size() && path[at] == '/') ++at;
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end > at) segments.push_back(path.substr(at, end - at));
    at = end;
  }
  return segments;
}

std::string reason_of(int status) {
  const auto text = http::obsolete_reason(static_cast<http::status>(status));
  const std::string reason(text.data(), text.size());
  if (status == 413) return "Payload Too Large";
  if (status == 507) return "Insufficient Storage";
  return reason == "<unknown-status>" ? std::string("Unknown") : reason;
}

// A reply's status line and headers. `length`: its Content-Length; none:
// a chunked body.
std::string reply_head(const EndpointReply& reply, std::optional<uint64_t> length, bool close) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
  if (!length) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (reply.status != 204 && reply.status != 304 && reply.status >= 200) {
    head += "Content-Length: " + std::to_string(*length) + "\r\n";
  }
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

std::string chunk_frame(std::string_view text) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", text.size());
  std::string frame = size;
  frame += text;
  frame += "\r\n";
  return frame;
}

// A connection beyond the cap: the busy reply, then closed after a short
// linger, so that the peer reads the reply rather than a reset.
class Refusal : public std::enable_shared_from_this<Refusal> {
 public:
  Refusal(tcp::socket socket, const ServerLimits& limits)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), limits_(limits) {}

  void start(const std::string& reply) {
    text_ = reply;
    auto self = shared_from_this();
    timer_.expires_after(limits_.close_linger);
    timer_.async_wait([self](const error_code& ec) {
      if (!ec) self->finish();
    });
    asio::async_write(socket_, asio::buffer(text_), [self](const error_code& ec, size_t) {
      if (ec) return self->finish();
      error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
      self->drain();
    });
  }

 private:
  void drain() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(buffer_), [self](const error_code& ec, size_t n) {
      self->dropped_ += n;
      if (ec || self->dropped_ > self->limits_.close_linger_bytes) return self->finish();
      self->drain();
    });
  }
  void finish() {
    error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  const ServerLimits& limits_;
  std::string text_;
  char buffer_[4096];
  size_t dropped_ = 0;
};

class LoopConnection : public std::enable_shared_from_this<LoopConnection> {
 public:
  LoopConnection(FrontShared& front, asio::io_context& loop, tcp::socket socket)
      : front_(front),
        limits_(front.limits),
        loop_(loop),
        socket_(std::move(socket)),
        fd_(socket_.native_handle()),
        timer_(loop),
        write_timer_(loop),
        head_(front.limits) {}

  ~LoopConnection() {
    if (!closed_) {
      front_.untrack(fd_);
      error_code ignored;
      socket_.close(ignored);
    }
    front_.left();
  }

  void start() {
    error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    tcp::endpoint peer = socket_.remote_endpoint(ignored);
    if (!ignored) remote_ = peer.address().to_string();
    front_.track(fd_);
    wait_for_request();
  }

 private:
  enum class Phase { kIdle, kHead, kBody, kWorking, kUpload, kParked, kSending, kStreamWait, kClosing };

  // --- Reading -----------------------------------------------------------

  void wait_for_request() {
    phase_ = Phase::kIdle;
    if (begin_ < end_) return on_bytes();
    arm_timer(limits_.keep_alive_idle, [](LoopConnection& c) { c.close_now(); });
    read_more();
  }

  void read_more() {
    auto self = shared_from_this();
    const uint64_t epoch = epoch_;
    if (begin_ == end_) {
      // Nothing buffered: no buffer either until bytes come.
      let_go_of_buffer();
      socket_.async_wait(tcp::socket::wait_read, [self, epoch](const error_code& ec) {
        if (epoch != self->epoch_ || self->closed_) return;
        if (ec) {
          self->peer_ended_ = true;
          return self->on_end();
        }
        self->take_arrived();
      });
      return;
    }
    make_room();
    socket_.async_read_some(asio::buffer(in_.get() + end_, kReadBytes - end_),
                            [self, epoch](const error_code& ec, size_t n) {
                              if (epoch != self->epoch_ || self->closed_) return;
                              if (ec || n == 0) {
                                self->peer_ended_ = true;
                                return self->on_end();
                              }
                              self->end_ += n;
                              self->on_bytes();
                            });
  }

  // The bytes that came to an idle socket, read into a buffer made now.
  void take_arrived() {
    make_room();
    const ssize_t n = ::recv(fd_, in_.get() + end_, kReadBytes - end_, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return read_more();
    if (n <= 0) {
      peer_ended_ = true;
      return on_end();
    }
    end_ += static_cast<size_t>(n);
    on_bytes();
  }

  // The read buffer is made when bytes come and let go while none wait in
  // it: an idle connection, a parked poll or a stream waiting for lines
  // holds none. make_room() leaves room at the end of it.
  void make_room() {
    if (begin_ == end_) begin_ = end_ = 0;
    if (!in_) {
      in_.reset(new char[kReadBytes]);
    } else if (end_ == kReadBytes) {
      std::memmove(in_.get(), in_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
  }

  void let_go_of_buffer() {
    if (begin_ != end_) return;
    begin_ = end_ = 0;
    in_.reset();
  }

  // The peer ended its side (or the socket failed): nothing more to read.
  void on_end() { close_now(); }

  void on_bytes() {
    switch (phase_) {
      case Phase::kIdle:
        phase_ = Phase::kHead;
        began_ = Clock::now();
        head_ = RequestHead(limits_);
        head_bytes_.clear();
        arm_timer(limits_.header_deadline, [](LoopConnection& c) { c.refuse_and_reply(408, "Request timeout"); });
        return feed_head();
      case Phase::kHead:
        return feed_head();
      case Phase::kBody:
        return feed_body();
      case Phase::kClosing:
        return linger();
      default:
        return;
    }
  }

  void feed_head() {
    while (begin_ < end_) {
      const char c = in_.get()[begin_++];
      head_bytes_ += c;
      const RequestHead::State state = head_.feed(c);
      if (state == RequestHead::State::kComplete) return on_head();
      if (state == RequestHead::State::kRefused) return refuse_and_reply(head_.status(), head_.error());
    }
    read_more();
  }

  void on_head() {
    timer_.cancel();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.header_bytes + 4096));
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec;
    parser_->put(asio::buffer(head_bytes_), ec);
    if (ec || !parser_->is_header_done()) return refuse_and_reply(400, "Bad request");
    const auto& message = parser_->get();
    method_ = std::string(message.method_string());
    target_ = std::string(message.target());
    version_ = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    if (!message.keep_alive()) close_after_ = true;
    const size_t question = target_.find('?');
    path_ = percent_decoded(std::string_view(target_).substr(0, question), false);
    query_ = question == std::string::npos ? std::string() : target_.substr(question + 1);
    route_ = route_for(path_);
    head_only_ = method_ == "HEAD";
    body_limit_ = body_limit(route_, method_, limits_);
    body_.clear();
    body_read_ = 0;
    const auto length = head_.content_length();
    if (length && *length > body_limit_) return refuse_and_reply(413, "Request body too large");

    auto go_on = [](LoopConnection& c) {
      if (c.route_ && c.method_ == "POST" && c.route_->body == BodyKind::kUpload) return c.start_upload();
      c.phase_ = Phase::kBody;
      c.feed_body();
    };
    auto expect = message.find(http::field::expect);
    const bool has_body = (length && *length > 0) || head_.chunked();
    if (has_body && expect != message.end() && ::strcasecmp(std::string(expect->value()).c_str(), "100-continue") == 0) {
      phase_ = Phase::kSending;
      return write(std::string("HTTP/1.1 100 Continue\r\n\r\n"), go_on);
    }
    go_on(*this);
  }

  // Hands the buffered bytes to the parser, the body's bytes to `sink`.
  // False when the body is malformed; `stopped` when `sink` refused more.
  template <class Sink>
  bool parse_buffered(const Sink& sink, bool& stopped) {
    char piece[kBodyPiece];
    while (!parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = piece;
      body.size = sizeof piece;
      body.more = true;
      error_code ec;
      const size_t used = parser_->put(asio::buffer(in_.get() + begin_, end_ - begin_), ec);
      begin_ += used;
      const size_t got = sizeof piece - body.size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec == http::error::need_more) {
        if (got > 0 && !sink(piece, got)) stopped = true;
        return true;
      }
      if (ec) return false;
      if (got > 0 && !sink(piece, got)) {
        stopped = true;
        return true;
      }
      if (used == 0 && got == 0) return true;
    }
    return true;
  }

  void feed_body() {
    bool stopped = false;
    auto sink = [this](const char* data, size_t size) {
      body_read_ += size;
      if (body_read_ > body_limit_) return false;
      body_.append(data, size);
      return true;
    };
    if (!parse_buffered(sink, stopped)) return refuse_and_reply(400, "Bad request");
    if (stopped) return refuse_and_reply(413, "Request body too large");
    if (parser_->is_done()) {
      timer_.cancel();
      return on_request();
    }
    arm_timer(limits_.body_idle, [](LoopConnection& c) { c.refuse_and_reply(408, "Request timeout"); });
    read_more();
  }

  // --- Serving -------------------------------------------------------------

  void on_request() {
    switch (method_rule(route_, method_)) {
      case MethodRule::kOptions: {
        EndpointReply reply;
        reply.headers.emplace_back("Allow", allowed_methods(*route_));
        return send_reply(std::move(reply));
      }
      case MethodRule::kNotAllowed:
        return send_reply(not_allowed());
      case MethodRule::kRoute:
        break;
    }
    if (!route_) {
      EndpointReply reply;
      reply.status = 404;
      return send_reply(std::move(reply));
    }
    const bool served = route_->get ? (method_ == "GET" || method_ == "HEAD") : method_ == "POST";
    if (!served) return send_reply(not_allowed());
    phase_ = Phase::kWorking;
    auto self = shared_from_this();
    if (front_.endpoints_on_loop && serves_without_blocking(*route_, method_, body_)) {
      // An endpoint that never blocks: served here, without the trip to a
      // worker and back.
      EndpointRequest request = endpoint_request();
      EndpointReply reply = call(request);
      if (reply.parked) return park_on_worker(std::move(self), std::move(reply.parked));
      return send_reply(std::move(reply));
    }
    front_.workers->post([self]() mutable {
      EndpointRequest request = self->endpoint_request();
      EndpointReply reply = self->call(request);
      if (reply.parked) return park_on_worker(std::move(self), std::move(reply.parked));
      LoopConnection& c = *self;
      asio::post(c.loop_, [self = std::move(self), reply = std::move(reply)]() mutable {
        self->send_reply(std::move(reply));
      });
    });
  }

  EndpointReply not_allowed() {
    EndpointReply reply = error_reply(405, "Method not allowed");
    reply.headers.emplace_back("Allow", route_ ? allowed_methods(*route_) : std::string("GET, HEAD, OPTIONS"));
    return reply;
  }

  EndpointRequest endpoint_request() {
    EndpointRequest request;
    const auto& message = parser_->get();
    if (route_->with_id) {
      auto segments = segments_of(path_);
      if (segments.size() >= 2) request.id = std::string(segments[1]);
    }
    auto field = [&message](std::string_view name) -> std::optional<std::string> {
      auto it = message.find(boost::beast::string_view(name.data(), name.size()));
      if (it == message.end()) return std::nullopt;
      return std::string(it->value());
    };
    request.content_type = field("Content-Type").value_or(std::string());
    request.body = body_;
    request.prefer = field("Prefer");
    request.line_seq = field("Brenlo-Line-Seq");
    request.handout = field("Brenlo-Handout");
    request.from = query_value(query_, "from");
    request.remote = remote_;
    request.peer_connected = [fd = fd_] { return peer_connected(fd); };
    request.may_park = true;
    return request;
  }

  // The endpoint's reply; an error it throws ends its request alone, with 500.
  EndpointReply call(EndpointRequest& request) {
    try {
      return route_->serve(front_.context, request);
    } catch (const std::exception& e) {
      return failed(e.what());
    } catch (...) {
      return failed("unknown error");
    }
  }

  EndpointReply failed(const std::string& what) {
    if (front_.console().error) {
      front_.console().error("❌ Error in " + method_ + " " + printable(path_) + ": " + what);
    }
    // Part of the request body may still be unread: the connection ends.
    close_after_ = true;
    return error_reply(500, "Internal server error");
  }

  void start_upload() {
    phase_ = Phase::kUpload;
    auto self = shared_from_this();
    front_.uploads->post([self]() mutable {
      LoopConnection& c = *self;
      EndpointRequest request = c.endpoint_request();
      request.upload = streamed_form(request.content_type, [&c](const DataHandler& on_data) { return c.read_upload(on_data); });
      EndpointReply reply = c.call(request);
      asio::post(c.loop_, [self = std::move(self), reply = std::move(reply)]() mutable {
        LoopConnection& conn = *self;
        if (conn.refused_status_ != 0) {
          reply = conn.refusal_reply();
          conn.close_after_ = true;
        }
        if (!conn.parser_->is_done()) conn.close_after_ = true;
        conn.send_reply(std::move(reply));
      });
    });
  }

  // The upload's body as it arrives, read on the upload's pool thread.
  bool read_upload(const DataHandler& on_data) {
    for (;;) {
      if (refused_status_ != 0) return false;
      bool stopped = false;
      bool refused_size = false;
      auto sink = [&](const char* data, size_t size) {
        body_read_ += size;
        if (body_read_ > body_limit_) {
          refused_size = true;
          return false;
        }
        return on_data(data, size);
      };
      if (!parse_buffered(sink, stopped)) {
        refuse(400, "Bad request");
        return false;
      }
      if (refused_size) {
        refuse(413, "Request body too large");
        return false;
      }
      if (stopped) return false;
      if (parser_->is_done()) return true;
      make_room();
      bool arrived = false;
      Connection(fd_, limits_).wait_for_bytes(
          std::make_shared<Waiter>([&arrived](WakeReason reason) { arrived = reason == WakeReason::kArrived; }),
          Clock::now() + limits_.body_idle);
      if (!arrived) {
        refuse(408, "Request timeout");
        return false;
      }
      const ssize_t n = ::recv(fd_, in_.get() + end_, kReadBytes - end_, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        peer_ended_ = true;
        return false;
      }
      end_ += static_cast<size_t>(n);
    }
  }

  // --- Replying ------------------------------------------------------------

  void send_reply(EndpointReply reply) {
    if (closed_) return;
    reply_ = std::move(reply);
    status_ = reply_.status;
    phase_ = Phase::kSending;
    const bool close = close_after_ || peer_ended_;
    if (reply_.chunks) {
      std::string head = reply_head(reply_, std::nullopt, close);
      if (head_only_) return write(std::move(head), [](LoopConnection& c) { c.finish(); });
      if (reply_.chunks_now) return write(std::move(head), [](LoopConnection& c) { c.stream_pump(); });
      return write(std::move(head), [](LoopConnection& c) { c.chunk_pump(); });
    }
    if (reply_.file) {
      std::string head = reply_head(reply_, reply_.file->size(), close);
      if (head_only_) return write(std::move(head), [](LoopConnection& c) { c.finish(); });
      return write(std::move(head), [](LoopConnection& c) { c.file_pump(0); });
    }
    std::string text = reply_head(reply_, reply_.body.size(), close);
    if (!head_only_) text += reply_.body;
    write(std::move(text), [](LoopConnection& c) { c.finish(); });
  }

  // A live stream: what there is now, then a waiter until there is more.
  // A store that answers at once is read here on the loop; any other (a
  // database) is read on a worker, so that no query runs on a loop thread.
  void stream_pump() {
    if (front_.endpoints_on_loop) return stream_send(read_stream_now());
    auto self = shared_from_this();
    front_.workers->post([self]() mutable {
      Chunk chunk = self->read_stream_now();
      LoopConnection& c = *self;
      asio::post(c.loop_, [self = std::move(self), chunk = std::move(chunk)]() mutable {
        if (self->closed_) return;
        self->stream_send(std::move(chunk));
      });
    });
  }

  Chunk read_stream_now() {
    Chunk chunk;
    try {
      chunk = reply_.chunks_now();
    } catch (const std::exception&) {
      chunk.then = Chunk::Then::kAbort;
    }
    return chunk;
  }

  // Sends what a stream's read gave, or parks the stream until more comes.
  // On the loop thread.
  void stream_send(Chunk chunk) {
    std::string frame = chunk.text.empty() ? std::string() : chunk_frame(chunk.text);
    switch (chunk.then) {
      case Chunk::Then::kEnd:
        frame += "0\r\n\r\n";
        return write(std::move(frame), [](LoopConnection& c) { c.finish(); });
      case Chunk::Then::kAbort:
        if (frame.empty()) return abort();
        return write(std::move(frame), [](LoopConnection& c) { c.abort(); });
      case Chunk::Then::kMore:
        break;
    }
    if (!frame.empty()) return write(std::move(frame), [](LoopConnection& c) { c.stream_pump(); });
    phase_ = Phase::kStreamWait;
    shrink_while_waiting();
    auto self = shared_from_this();
    waiter_ = std::make_shared<Waiter>([self](WakeReason) {
      LoopConnection& c = *self;
      asio::post(c.loop_, [self = std::move(self)] { self->stream_woken(); });
    });
    if (front_.endpoints_on_loop) {
      try {
        reply_.when_more(waiter_);
      } catch (const std::exception&) {
        waiter_->cancel();
        waiter_.reset();
        return abort();
      }
    } else {
      // The store may look at its data as the waiter is registered.
      front_.workers->post([self, waiter = waiter_]() mutable {
        try {
          self->reply_.when_more(waiter);
        } catch (const std::exception&) {
          waiter->cancel();
          LoopConnection& c = *self;
          asio::post(c.loop_, [self = std::move(self), waiter = std::move(waiter)] {
            if (self->closed_ || self->waiter_ != waiter) return;
            self->stop_watching();
            self->waiter_.reset();
            self->abort();
          });
        }
      });
    }
    watch_peer();
  }

  void stream_woken() {
    if (closed_ || phase_ != Phase::kStreamWait) return;
    stop_watching();
    waiter_.reset();
    phase_ = Phase::kSending;
    stream_pump();
  }

  // A chunked body from a source that may block: each chunk made on a worker.
  void chunk_pump() {
    auto self = shared_from_this();
    front_.workers->post([self]() mutable {
      Chunk chunk;
      try {
        chunk = self->reply_.chunks();
      } catch (const std::exception&) {
        chunk.then = Chunk::Then::kAbort;
      }
      LoopConnection& c = *self;
      asio::post(c.loop_, [self = std::move(self), chunk = std::move(chunk)]() mutable {
        if (self->closed_) return;
        std::string frame = chunk.text.empty() ? std::string() : chunk_frame(chunk.text);
        switch (chunk.then) {
          case Chunk::Then::kEnd:
            frame += "0\r\n\r\n";
            return self->write(std::move(frame), [](LoopConnection& c) { c.finish(); });
          case Chunk::Then::kAbort:
            if (frame.empty()) return self->abort();
            return self->write(std::move(frame), [](LoopConnection& c) { c.abort(); });
          case Chunk::Then::kMore:
            if (frame.empty()) return self->chunk_pump();
            return self->write(std::move(frame), [](LoopConnection& c) { c.chunk_pump(); });
        }
      });
    });
  }

  // A file body, each piece read on a worker, sent from the loop.
  void file_pump(uint64_t offset) {
    if (offset >= reply_.file->size()) return finish();
    auto self = shared_from_this();
    front_.workers->post([self, offset]() mutable {
      std::string_view piece;
      try {
        piece = self->reply_.file->read(offset, static_cast<size_t>(self->reply_.file->size() - offset));
      } catch (const std::exception&) {
        piece = {};
      }
      LoopConnection& c = *self;
      asio::post(c.loop_, [self = std::move(self), piece, offset]() mutable {
        if (self->closed_) return;
        // The file shrank or broke: the reply ends short.
        if (piece.empty()) return self->abort();
        const uint64_t next = offset + piece.size();
        self->write_view(piece, [next](LoopConnection& c) { c.file_pump(next); });
      });
    });
  }

  // A long poll: parked with its source (on the worker that ran its
  // endpoint: a source may hand over at once, and store the hand-out) until
  // woken or its deadline. The wake may come before the loop has seen the
  // park: it is kept until then.
  static void park_on_worker(std::shared_ptr<LoopConnection> self, std::shared_ptr<ParkedReply> parked) {
    LoopConnection& c = *self;
    std::shared_ptr<Waiter> waiter;
    try {
      waiter = parked->park([weak = std::weak_ptr<LoopConnection>(self)](WakeReason reason) {
        if (auto conn = weak.lock()) {
          LoopConnection& target = *conn;
          asio::post(target.loop_, [conn = std::move(conn), reason] { conn->unpark(reason); });
        }
      });
    } catch (const std::exception& e) {
      EndpointReply reply = c.failed(e.what());
      asio::post(c.loop_, [self = std::move(self), reply = std::move(reply)]() mutable {
        self->send_reply(std::move(reply));
      });
      return;
    }
    asio::post(c.loop_, [self = std::move(self), parked = std::move(parked), waiter = std::move(waiter)]() mutable {
      self->parked(std::move(parked), std::move(waiter));
    });
  }

  void parked(std::shared_ptr<ParkedReply> parked, std::shared_ptr<Waiter> waiter) {
    if (closed_) {
      if (waiter && !waiter->cancel() && parked) {
        // Woken as the peer went: the reply is made all the same (a task
        // handed to it is settled by the fetch deadline).
        front_.workers->post([parked, early = early_wake_.value_or(WakeReason::kGone)] { parked->resume(early); });
      }
      return;
    }
    phase_ = Phase::kParked;
    parked_ = std::move(parked);
    waiter_ = std::move(waiter);
    shrink_while_waiting();
    if (early_wake_) return unpark(*early_wake_);
    std::weak_ptr<Waiter> weak = waiter_;
    arm_timer(std::chrono::duration_cast<std::chrono::milliseconds>(parked_->deadline - Clock::now()),
              [weak](LoopConnection&) {
                if (auto w = weak.lock()) w->fire(WakeReason::kDeadline);
              });
    watch_peer();
  }

  void unpark(WakeReason reason) {
    if (closed_) return;
    if (phase_ != Phase::kParked) {
      early_wake_ = reason;  // the park is still on its way from the worker
      return;
    }
    early_wake_.reset();
    timer_.cancel();
    ++timing_;
    stop_watching();
    waiter_.reset();
    phase_ = Phase::kWorking;
    if (front_.endpoints_on_loop) {
      // A store that answers at once stored the hand-out before the wake:
      // the reply is made here, without the trip to a worker and back.
      EndpointReply reply;
      try {
        reply = parked_->resume(reason);
      } catch (const std::exception& e) {
        reply = failed(e.what());
      }
      parked_.reset();
      return send_reply(std::move(reply));
    }
    auto self = shared_from_this();
    front_.workers->post([self, reason]() mutable {
      EndpointReply reply;
      try {
        reply = self->parked_->resume(reason);
      } catch (const std::exception& e) {
        reply = self->failed(e.what());
      }
      LoopConnection& c = *self;
      asio::post(c.loop_, [self = std::move(self), reply = std::move(reply)]() mutable {
        self->parked_.reset();
        self->send_reply(std::move(reply));
      });
    });
  }

  // While parked: a peer that closes its end is gone; bytes it sends (a
  // request sent ahead) wait for their turn.
  void watch_peer() {
    auto self = shared_from_this();
    const uint64_t watch = ++watch_;
    socket_.async_wait(tcp::socket::wait_read, [self, watch](const error_code& ec) {
      LoopConnection& c = *self;
      if (ec || watch != c.watch_ || c.closed_) return;
      char byte;
      const ssize_t n = ::recv(c.fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) return;
      c.peer_ended_ = true;
      if (c.phase_ == Phase::kParked && c.waiter_) {
        c.waiter_->fire(WakeReason::kGone);
      } else if (c.phase_ == Phase::kStreamWait) {
        if (c.waiter_) c.waiter_->cancel();
        c.waiter_.reset();
        c.abort();
      }
    });
  }

  void stop_watching() {
    ++watch_;
    error_code ignored;
    socket_.cancel(ignored);
  }

  template <class Then>
  void write(std::string text, Then then) {
    out_ = std::move(text);
    write_view(out_, then);
  }

  template <class Then>
  void write_view(std::string_view text, Then then) {
    auto self = shared_from_this();
    const uint64_t epoch = epoch_;
    write_timer_.expires_after(limits_.write_stall);
    write_timer_.async_wait([self, epoch](const error_code& ec) {
      if (ec || epoch != self->epoch_ || self->closed_) return;
      // The reader took nothing for too long: it is given up.
      self->peer_ended_ = true;
      self->abort();
    });
    asio::async_write(socket_, asio::buffer(text.data(), text.size()),
                      [self, epoch, then](const error_code& ec, size_t n) {
                        LoopConnection& c = *self;
                        if (epoch != c.epoch_ || c.closed_) return;
                        c.sent_ += n;
                        c.write_timer_.cancel();
                        if (ec) {
                          c.peer_ended_ = true;
                          return c.abort();
                        }
                        then(c);
                      });
  }

  // A request refused by the connection itself: its error reply, and the
  // connection ends after it.
  void refuse(int status, std::string error) {
    if (refused_status_ != 0) return;
    refused_status_ = status;
    refused_error_ = std::move(error);
  }

  void refuse_and_reply(int status, const std::string& error) {
    timer_.cancel();
    ++epoch_;  // a read still pending is dropped
    error_code ignored;
    socket_.cancel(ignored);
    refuse(status, error);
    close_after_ = true;
    send_reply(refusal_reply());
  }

  // The reply to a refused request. An upload refused for its size says what fits.
  EndpointReply refusal_reply() const {
    EndpointReply reply = error_reply(refused_status_, refused_error_);
    if (refused_status_ == 413 && body_limit_ == limits_.upload_body_bytes)
      reply.headers.emplace_back(std::string(kMaxUploadHeader), std::to_string(body_limit_));
    return reply;
  }

  // --- Ending a request and the connection -------------------------------

  void log_request() {
    if (logged_) return;
    logged_ = true;
    const char* name = route_ ? (route_->name.empty() ? "page" : nullptr) : "other";
    const auto took = Clock::now() - began_;
    front_.context.metrics->request_served(name ? std::string(name) : std::string(route_->name), status_, took);
    if (!front_.console().request_log) return;
    std::string method = method_;
    std::string target = target_;
    std::string version = version_;
    if (method.empty()) {
      // A head refused before it was parsed: its request line as it came.
      std::string_view line(head_bytes_);
      line = line.substr(0, line.find_first_of("\r\n"));
      size_t space = line.find(' ');
      method = std::string(line.substr(0, space));
      if (space != std::string_view::npos) {
        std::string_view rest = line.substr(space + 1);
        size_t next = rest.find(' ');
        target = std::string(rest.substr(0, next));
        if (next != std::string_view::npos) version = std::string(rest.substr(next + 1));
      }
    }
    front_.console().request_log(request_log_line(remote_, method, target, version, status_, sent_, took));
  }

  void finish() {
    log_request();
    if (close_after_ || peer_ended_ || refused_status_ != 0) return close();
    reset_request();
    wait_for_request();
  }

  // The reply broke off: logged, and the connection ends without more.
  void abort() {
    log_request();
    close_now();
  }

  // A connection that waits long (a parked poll, a stream between lines)
  // keeps no buffer: neither the bytes read nor the text last sent.
  void shrink_while_waiting() {
    let_go_of_buffer();
    std::string().swap(out_);
    std::string().swap(body_);
  }

  void reset_request() {
    parser_.reset();
    reply_ = EndpointReply();
    // Let go of, not kept: an idle connection holds no reply or body.
    std::string().swap(out_);
    std::string().swap(body_);
    method_.clear();
    target_.clear();
    version_.clear();
    path_.clear();
    query_.clear();
    route_ = nullptr;
    early_wake_.reset();
    head_only_ = false;
    status_ = 0;
    sent_ = 0;
    logged_ = false;
    close_after_ = false;
  }

  // Says that no more comes, reads (boundedly) what the peer still sends so
  // that it sees the reply rather than a reset, then closes.
  void close() {
    if (closed_) return;
    if (peer_ended_) return close_now();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    phase_ = Phase::kClosing;
    lingered_ = 0;
    begin_ = end_ = 0;
    arm_timer(limits_.close_linger, [](LoopConnection& c) { c.close_now(); });
    read_more();
  }

  void linger() {
    lingered_ += end_ - begin_;
    begin_ = end_ = 0;
    if (lingered_ >= limits_.close_linger_bytes) return close_now();
    read_more();
  }

  void close_now() {
    if (closed_) return;
    closed_ = true;
    phase_ = Phase::kClosing;
    ++epoch_;
    timer_.cancel();
    write_timer_.cancel();
    if (waiter_) waiter_->cancel();
    waiter_.reset();
    front_.untrack(fd_);
    error_code ignored;
    socket_.close(ignored);
  }

  template <class Action>
  void arm_timer(std::chrono::milliseconds after, Action action) {
    auto self = shared_from_this();
    const uint64_t timing = ++timing_;
    timer_.expires_after(after);
    timer_.async_wait([self, timing, action](const error_code& ec) {
      if (ec || timing != self->timing_ || self->closed_) return;
      action(*self);
    });
  }

  FrontShared& front_;
  const ServerLimits& limits_;
  asio::io_context& loop_;
  tcp::socket socket_;
  const int fd_;
  asio::steady_timer timer_;        // the deadline of what is awaited now
  asio::steady_timer write_timer_;  // the stall of a write
  std::string remote_;

  std::unique_ptr<char[]> in_;  // kReadBytes, or none (make_room())
  size_t begin_ = 0;
  size_t end_ = 0;
  Phase phase_ = Phase::kIdle;
  uint64_t epoch_ = 0;   // reads and writes of an older epoch are dropped
  uint64_t timing_ = 0;  // the timer's current wait
  uint64_t watch_ = 0;   // the current watch of a parked connection
  bool closed_ = false;
  bool peer_ended_ = false;
  size_t lingered_ = 0;

  // The request being served.
  Clock::time_point began_;
  RequestHead head_;
  std::string head_bytes_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::string method_, target_, version_, path_, query_;
  const Route* route_ = nullptr;
  bool head_only_ = false;
  uint64_t body_limit_ = 0;
  uint64_t body_read_ = 0;
  std::string body_;
  bool close_after_ = false;
  int refused_status_ = 0;
  std::string refused_error_;
  EndpointReply reply_;
  std::shared_ptr<ParkedReply> parked_;
  std::optional<WakeReason> early_wake_;  // a parked poll's wake that came before the park
  std::shared_ptr<Waiter> waiter_;
  std::string out_;
  int status_ = 0;
  uint64_t sent_ = 0;  // bytes of the reply written so far, its head included
  bool logged_ = false;
};

}  // namespace

void FrontShared::start_connection(asio::io_context& loop, tcp::socket socket) {
  const size_t open = ++open_;
  if (open > limits.connections) {
    --open_;
    static const std::string busy = busy_reply();
    std::make_shared<Refusal>(std::move(socket), limits)->start(busy);
    return;
  }
  std::make_shared<LoopConnection>(*this, loop, std::move(socket))->start();
}

void FrontShared::track(int sock) {
  MutexLock lock(sockets_mutex_);
  sockets_.insert(sock);
  // Accepted just as the connections were shut down: shut down too, or it
  // would hold the stop until its idle deadline.
  if (shut_down_) ::shutdown(sock, SHUT_RDWR);
}

void FrontShared::untrack(int sock) {
  MutexLock lock(sockets_mutex_);
  sockets_.erase(sock);
}

void FrontShared::shut_down_connections() {
  MutexLock lock(sockets_mutex_);
  shut_down_ = true;
  for (int sock : sockets_) ::shutdown(sock, SHUT_RDWR);
}

void FrontShared::for_each_connection_socket(const std::function<void(int)>& visit) {
  MutexLock lock(sockets_mutex_);
  for (int sock : sockets_) visit(sock);
}

}  // namespace brenlo::server
