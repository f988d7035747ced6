// The HTTP service's time and connection limits, shrunk, over raw sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/temp_file.h"
#include "server/http_service.h"

namespace brenlo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "cannot connect";
  }
  ~Client() { ::close(fd_); }
  void send(const std::string& text) { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  // What arrives within `wait`, up to the end of the first reply's head when
  // `head_only`; `closed` tells whether the server ended the connection.
  std::string receive(std::chrono::milliseconds wait, bool& closed, bool head_only = false) {
    std::string text;
    closed = false;
    const auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline && !(head_only && text.find("\r\n\r\n") != std::string::npos)) {
      pollfd p{fd_, POLLIN, 0};
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (::poll(&p, 1, std::max(left, 0)) <= 0) break;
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

 private:
  int fd_;
};

const std::string kPoll =
    "POST /get_task HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_.path() / "tasks");
    ServiceSettings settings;
    settings.task_dir = dir_.path() / "tasks";
    settings.config_path = dir_.path() / "serverconfig.json";
    settings.console.request_log = [](const std::string&) {};
    settings.console.error = [](const std::string&) {};
    settings.limits.header_deadline = 300ms;
    settings.limits.keep_alive_idle = 300ms;
    settings.limits.body_idle = 300ms;
    settings.limits.connections = 2;
    service_ = std::make_unique<HttpService>(settings);
    std::string error;
    ASSERT_TRUE(service_->bind("127.0.0.1", 0, error)) << error;
    thread_ = std::thread([this] { service_->run(); });
  }
  void TearDown() override {
    service_->stop();
    thread_.join();
  }
  int port() const { return service_->port(); }

  TempPath dir_{make_temp_dir()};
  std::unique_ptr<HttpService> service_;
  std::thread thread_;
};

TEST_F(LimitsTest, AHeadThatTricklesInIsCutAtItsDeadline) {
  Client slow(port());
  const auto start = Clock::now();
  bool closed = false;
  std::string reply;
  for (char c : std::string("POST /get_task HTTP/1.1\r\nHost: t\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaa")) {
    slow.send(std::string(1, c));
    reply += slow.receive(50ms, closed);
    if (closed) break;
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(reply.rfind("HTTP/1.1 408", 0), 0u) << reply;
  EXPECT_NE(reply.find("{\"error\":\"Request timeout\"}"), std::string::npos) << reply;
}

TEST_F(LimitsTest, ABodyThatStopsComingEndsTheConnection) {
  Client slow(port());
  slow.send("POST /get_task HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n{");
  bool closed = false;
  std::string reply = slow.receive(3s, closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(reply.rfind("HTTP/1.1 408", 0), 0u) << reply;
}

TEST_F(LimitsTest, AnIdleKeptAliveConnectionIsClosedButAStreamIsNot) {
  Client idle(port());
  idle.send(kPoll);
  bool closed = false;
  EXPECT_EQ(idle.receive(200ms, closed, true).rfind("HTTP/1.1 403", 0), 0u);
  idle.receive(2s, closed);
  EXPECT_TRUE(closed);

  TaskRecord task;
  task.id = "0b0e5b8e-3c1a-4a57-9d55-2a8a4f1e9c01";
  task.entry = "main.py";
  service_->store().add_task(task);
  Client stream(port());
  stream.send("GET /stream/" + task.id + " HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string text = stream.receive(1s, closed);  // three times the idle time, without a byte
  EXPECT_FALSE(closed);
  service_->store().append_output(task.id, "late line");
  service_->store().append_output(task.id, "[TASK_DONE]");
  text += stream.receive(2s, closed);
  EXPECT_NE(text.find("late line\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[TASK_DONE]\n"), std::string::npos) << text;
}

TEST_F(LimitsTest, ConnectionsBeyondTheLimitGetA503AtOnce) {
  Client first(port());
  Client second(port());
  bool closed = false;
  for (Client* c : {&first, &second}) {
    c->send(kPoll);
    EXPECT_EQ(c->receive(1s, closed, true).rfind("HTTP/1.1 403", 0), 0u);
  }
  Client third(port());
  third.send(kPoll);
  std::string reply = third.receive(1s, closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(reply.rfind("HTTP/1.1 503", 0), 0u) << reply;
  EXPECT_NE(reply.find("{\"error\":\"Server busy\"}"), std::string::npos) << reply;
}

}  // namespace
}  // namespace brenlo
