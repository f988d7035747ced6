/*
 * Gives the server tests an HttpService running on its own thread and a blocking socket client
 * that speaks raw HTTP text to it. Reads through reply() and read_until() collect bytes in
 * buffer_, and whatever one call does not consume stays there for the next. receive() empties that
 * buffer first, then reads the socket directly.
 */
#include "server/tests/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace brenlo::server::server_test {

using Clock = std::chrono::steady_clock;

ServiceSettings quiet_settings(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "tasks");
  ServiceSettings settings;
  settings.task_dir = dir / "tasks";
  settings.config_path = dir / "serverconfig.json";
  settings.console.request_log = [](const std::string&) {};
  settings.console.error = [](const std::string&) {};
  return settings;
}

RunningService::RunningService(ServiceSettings settings, ServiceParts parts)
    : service_(std::make_unique<HttpService>(std::move(settings), std::move(parts))) {
  std::string error;
  // Port 0 lets the system pick a free port. Binding comes before the thread starts, so port() can
  // be asked once the constructor returns.
  if (!service_->bind("127.0.0.1", 0, error)) ADD_FAILURE() << error;
  thread_ = std::thread([this] { service_->run(); });
}

void RunningService::stop() {
  // After the first join the thread is no longer joinable, so the destructor can follow an
  // explicit stop().
  if (!thread_.joinable()) return;
  service_->stop();
  thread_.join();
}

RawClient::RawClient(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "cannot connect";
  timeval tv{10, 0};
  // A silent server makes recv() fail after 10 seconds, which fill() reports as the end of input,
  // so a test cannot hang there.
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int RawClient::local_port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

void RawClient::send(const std::string& text) {
  // MSG_NOSIGNAL turns a write to a closed connection into a failed expectation instead of a
  // SIGPIPE that ends the test process.
  EXPECT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
}

std::pair<std::string, std::string> RawClient::reply() {
  std::string head = read_until("\r\n\r\n");
  size_t length = 0;
  auto at = head.find("Content-Length: ");
  // 16 is the length of "Content-Length: " with its space; without that header the body is taken
  // as empty.
  if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
  std::string body = take(length);
  return {head, body};
}

std::string RawClient::read_until(const std::string& end) {
  while (buffer_.find(end) == std::string::npos) {
    if (!fill()) return take(buffer_.size());
  }
  return take(buffer_.find(end) + end.size());
}

std::string RawClient::receive(std::chrono::milliseconds wait, bool& closed, bool head_only) {
  std::string text = take(buffer_.size());
  closed = false;
  const auto deadline = Clock::now() + wait;
  while (Clock::now() < deadline && !(head_only && text.find("\r\n\r\n") != std::string::npos)) {
    pollfd p{fd_, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Time may pass the deadline after the loop's check, and poll() would wait forever on a
    // negative timeout, hence the clamp to 0.
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

bool RawClient::fill() {
  char buf[4096];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string RawClient::take(size_t n) {
  // Stops early when the connection ends, so the result may be shorter than n.
  while (buffer_.size() < n && fill()) {
  }
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return out;
}

std::string post_json(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace brenlo::server::server_test
