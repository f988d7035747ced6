#include "server/http/http_connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace brenlo::server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBufferBytes = 16 * 1024;

thread_local Connection* current_connection = nullptr;

// Milliseconds from now to `deadline`, for poll(2); 0 once it has passed.
int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 60 * 60 * 1000));
}

// Waits for `events` on `sock` until `deadline`; the events seen, 0 when none came in time.
short wait_for(int sock, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{sock, events, 0};
    int n = ::poll(&p, 1, ms_until(deadline));
    if (n > 0) return p.revents;
    if (n == 0 && Clock::now() >= deadline) return 0;
    if (n < 0 && errno != EINTR) return POLLERR;
  }
}

void address_of(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                : getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(serv);
  }
}

// Reads and drops what the peer still sends, within the linger bounds.
void linger(int sock, const ServerLimits& limits) {
  const auto deadline = Clock::now() + limits.close_linger;
  size_t dropped = 0;
  char buf[16 * 1024];
  while (dropped < limits.close_linger_bytes) {
    if (!(wait_for(sock, POLLIN, deadline) & (POLLIN | POLLHUP | POLLERR))) return;
    ssize_t n = ::recv(sock, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    if (n > 0) dropped += static_cast<size_t>(n);
  }
}

}  // namespace

Connection::Connection(int sock, const ServerLimits& limits)
    : sock_(sock), limits_(limits), buffer_(kBufferBytes), head_(limits) {}

Connection* Connection::current() { return current_connection; }

void Connection::wait_for_bytes(const std::shared_ptr<Waiter>& waiter, Clock::time_point deadline) const {
  if (!waiter->pending()) return;
  const bool in_time = begin_ < end_ || peer_ended_ || wait_for(sock_, POLLIN, deadline) != 0;
  waiter->fire(in_time ? WakeReason::kArrived : WakeReason::kDeadline);
}

Connection::Fill Connection::fill(Clock::time_point deadline) {
  if (begin_ < end_) return Fill::kData;
  if (peer_ended_) return Fill::kEnd;
  for (;;) {
    bool arrived = false;
    wait_for_bytes(std::make_shared<Waiter>([&arrived](WakeReason reason) { arrived = reason == WakeReason::kArrived; }),
                   deadline);
    if (!arrived) return Fill::kTimeout;
    ssize_t n = ::recv(sock_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (n > 0) {
      begin_ = 0;
      end_ = static_cast<size_t>(n);
      return Fill::kData;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    peer_ended_ = true;
    return Fill::kEnd;
  }
}

bool Connection::is_readable() const {
  if (begin_ < end_ || !injected_.empty()) return true;
  auto wait = reading_head_ ? head_deadline_ : Clock::now() + limits_.body_idle;
  return (wait_for(sock_, POLLIN, wait) & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool Connection::is_writable() const {
  short events = wait_for(sock_, POLLOUT, Clock::now() + limits_.write_stall);
  if (!(events & POLLOUT) || (events & (POLLERR | POLLHUP))) return false;
  // A peer that has closed its end is gone, though its socket still takes bytes.
  pollfd p{sock_, POLLIN, 0};
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP))) {
    char byte;
    if (::recv(sock_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
  }
  return true;
}

ssize_t Connection::take_injected(char* ptr, size_t size) {
  size_t n = std::min(size, injected_.size());
  std::memcpy(ptr, injected_.data(), n);
  injected_.erase(0, n);
  return static_cast<ssize_t>(n);
}

ssize_t Connection::read(char* ptr, size_t size) {
  if (size == 0) return 0;
  if (!injected_.empty()) return take_injected(ptr, size);
  if (refused_status_ != 0) return -1;

  const bool head = reading_head_;
  switch (fill(head ? head_deadline_ : Clock::now() + limits_.body_idle)) {
    case Fill::kData:
      break;
    case Fill::kEnd:
      return 0;
    case Fill::kTimeout:
      refuse(408, "Request timeout");
      if (head && head_.mid_line()) injected_ = "\r\n";
      return injected_.empty() ? -1 : take_injected(ptr, size);
  }

  if (head) {
    size_t n = 0;
    while (n < size && begin_ < end_) {
      if (at_header_line_) {
        at_header_line_ = false;
        hide_range_header();
      }
      char c = buffer_[begin_++];
      ptr[n++] = c;
      RequestHead::State state = head_.feed(c);
      if (state == RequestHead::State::kComplete) {
        reading_head_ = false;
        break;
      }
      if (state == RequestHead::State::kRefused) {
        refuse(head_.status(), head_.error());
        if (head_.mid_line()) injected_ = "\r\n";
        break;
      }
      if (c == '\n') at_header_line_ = true;
    }
    return static_cast<ssize_t>(n);
  }

  size_t n = std::min(size, end_ - begin_);
  if (body_read_ + n > body_limit_) {
    refuse(413, "Request body too large");
    return -1;
  }
  std::memcpy(ptr, buffer_.data() + begin_, n);
  begin_ += n;
  body_read_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t Connection::write(const char* ptr, size_t size) {
  for (;;) {
    short events = wait_for(sock_, POLLOUT, Clock::now() + limits_.write_stall);
    if (!(events & POLLOUT)) return -1;
    ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

// No endpoint serves parts of a file, and the library answers a Range
// header it cannot parse (an inverted range, say) with 416 before any
// handler can ignore it: the header's name loses its first letter to an
// "X", a header that the library knows nothing of.
void Connection::hide_range_header() {
  constexpr std::string_view kName = "range:";
  look_ahead(kName.size());
  if (end_ - begin_ < kName.size() || ::strncasecmp(buffer_.data() + begin_, kName.data(), kName.size()) != 0) return;
  buffer_[begin_] = 'X';
}

void Connection::look_ahead(size_t n) {
  while (end_ - begin_ < n && !peer_ended_ && std::memchr(buffer_.data() + begin_, '\n', end_ - begin_) == nullptr) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (wait_for(sock_, POLLIN, head_deadline_) == 0) return;  // the read that follows tells the time-out
    ssize_t got = ::recv(sock_, buffer_.data() + end_, buffer_.size() - end_, MSG_DONTWAIT);
    if (got > 0) {
      end_ += static_cast<size_t>(got);
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      peer_ended_ = true;
    }
  }
}

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const { address_of(sock_, true, ip, port); }

void Connection::get_local_ip_and_port(std::string& ip, int& port) const { address_of(sock_, false, ip, port); }

bool Connection::wait_for_request() {
  if (begin_ < end_) return true;
  return fill(Clock::now() + limits_.keep_alive_idle) == Fill::kData;
}

void Connection::begin_request() {
  head_ = RequestHead(limits_);
  reading_head_ = true;
  at_header_line_ = false;  // the request line comes first
  head_deadline_ = Clock::now() + limits_.header_deadline;
  body_read_ = 0;
  body_limit_ = limits_.json_body_bytes;
  injected_.clear();
}

void Connection::refuse(int status, std::string error) {
  if (refused_status_ != 0) return;
  refused_status_ = status;
  refused_error_ = std::move(error);
}

bool Connection::must_close() const {
  if (close_ || refused_status_ != 0 || peer_ended_) return true;
  if (head_.state() != RequestHead::State::kComplete) return true;
  auto length = head_.content_length();
  return length && body_read_ < *length;
}

void Connection::close() {
  ::shutdown(sock_, SHUT_WR);
  if (!peer_ended_) linger(sock_, limits_);
  ::close(sock_);
  sock_ = -1;
}

void serve_connection(int sock, const ServerLimits& limits, const std::function<bool()>& running,
                      const std::function<bool(httplib::Stream&, bool& connection_closed)>& process,
                      const std::function<void()>& before_close) {
  Connection connection(sock, limits);
  current_connection = &connection;
  while (running() && connection.wait_for_request()) {
    connection.begin_request();
    bool closed = false;
    if (!process(connection, closed) || closed || connection.must_close()) break;
  }
  current_connection = nullptr;
  before_close();
  connection.close();
}

void refuse_connection(int sock, const std::string& reply, const ServerLimits& limits, bool wait) {
  size_t sent = 0;
  while (sent < reply.size()) {
    if (wait && !(wait_for(sock, POLLOUT, Clock::now() + limits.close_linger) & POLLOUT)) break;
    ssize_t n = ::send(sock, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(sock, SHUT_WR);
  if (wait) linger(sock, limits);
  ::close(sock);
}

}  // namespace brenlo::server
