// The HTTP service run inside the test process, talked to over raw sockets.
#include "server/http_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "common/temp_file.h"

namespace brenlo {
namespace {

using namespace std::chrono_literals;

// One client connection that sends raw request text and reads replies.
class Connection {
 public:
  explicit Connection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "cannot connect";
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Connection() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  void send(const std::string& text) { ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size())); }

  // Reads one reply with a Content-Length body; returns head and body.
  std::pair<std::string, std::string> reply() {
    std::string head = read_until("\r\n\r\n");
    size_t length = 0;
    auto at = head.find("Content-Length: ");
    if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
    std::string body = take(length);
    return {head, body};
  }
  std::string read_until(const std::string& end) {
    while (buffer_.find(end) == std::string::npos) {
      if (!fill()) return take(buffer_.size());
    }
    return take(buffer_.find(end) + end.size());
  }

 private:
  bool fill() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }
  std::string take(size_t n) {
    while (buffer_.size() < n && fill()) {
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }
  int fd_ = -1;
  std::string buffer_;
};

std::string post_json(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_.path() / "tasks");
    ServiceSettings settings;
    settings.task_dir = dir_.path() / "tasks";
    settings.config_path = dir_.path() / "serverconfig.json";
    settings.limits = limits_;
    settings.console.request_log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.push_back(line);
    };
    settings.console.error = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      errors_.push_back(line);
    };
    service_ = std::make_unique<HttpService>(settings);
    std::string error;
    ASSERT_TRUE(service_->bind("127.0.0.1", 0, error)) << error;
    thread_ = std::thread([this] { service_->run(); });
  }
  void TearDown() override {
    service_->stop();
    thread_.join();
  }
  void write_store(const std::string& text) { std::ofstream(dir_.path() / "serverconfig.json") << text; }
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }
  std::vector<std::string> errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  int port() const { return service_->port(); }
  // A submitted task's identifier.
  std::string add_task() {
    TaskRecord task;
    task.id = "0b0e5b8e-3c1a-4a57-9d55-2a8a4f1e9c01";
    task.entry = "main.py";
    service_->store().add_task(task);
    return task.id;
  }

  ServerLimits limits_;  // set before SetUp() by a fixture that needs other limits
  TempPath dir_{make_temp_dir()};
  std::unique_ptr<HttpService> service_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<std::string> errors_;
};

TEST_F(ServiceTest, AcceptedSocketsHaveNagleSwitchedOff) {
  Connection c(port());
  c.send(post_json("/submit_output/x", "{}"));
  EXPECT_NE(c.reply().first.find("404"), std::string::npos);
  // The server's end of the connection, found by the client end's port.
  bool found = false;
  int on = 0;
  service_->for_each_connection_socket([&](int fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || ntohs(peer.sin_port) != c.local_port()) {
      return;
    }
    found = true;
    len = sizeof on;
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len);
  });
  ASSERT_TRUE(found);
  EXPECT_NE(on, 0);
}

TEST_F(ServiceTest, ThousandsOfRequestsShareOneConnection) {
  const std::string t = add_task();
  Connection c(port());
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    expected += "line " + std::to_string(i) + "\n";
    c.send(post_json("/submit_output/" + t, R"({"line": "line )" + std::to_string(i) + "\"}"));
    auto [head, body] = c.reply();
    ASSERT_EQ(head.rfind("HTTP/1.1 204", 0), 0u) << i << head;
    ASSERT_EQ(head.find("Connection: close"), std::string::npos) << i;
  }
  auto batch = service_->store().read_output(t, 0, 0ms, 1 << 20);
  EXPECT_EQ(batch.text, expected);
}

TEST_F(ServiceTest, AFailingRequestEndsAloneWith500AndIsReported) {
  write_store("{not json");
  Connection c(port());
  c.send(post_json("/get_task", R"({"token": "tok"})"));
  auto [head, body] = c.reply();
  EXPECT_EQ(head.rfind("HTTP/1.1 500", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(body, "{\"error\":\"Internal server error\"}\n");
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_NE(errors()[0].find("/get_task"), std::string::npos);
  EXPECT_NE(errors()[0].find("not valid JSON"), std::string::npos);

  EXPECT_NE(head.find("Connection: close"), std::string::npos);
  write_store(R"({"valid_tokens": ["tok"]})");
  Connection next(port());
  next.send(post_json("/get_task", R"({"token": "tok"})"));
  auto again = next.reply();
  EXPECT_EQ(again.first.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(again.second, "{\"task\":null}\n");
}

TEST_F(ServiceTest, MalformedTokenListIsReportedAndRefuses) {
  write_store(R"({"valid_tokens": "tok"})");
  Connection c(port());
  c.send(post_json("/get_task", R"({"token": "tok"})"));
  EXPECT_EQ(c.reply().first.rfind("HTTP/1.1 403", 0), 0u);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_NE(errors()[0].find("is not a list"), std::string::npos);
}

TEST_F(ServiceTest, AStreamEndsSoonAfterItsReaderHasGone) {
  const std::string t = add_task();
  {
    Connection c(port());
    c.send("GET /stream/" + t + " HTTP/1.1\r\nHost: t\r\n\r\n");
    c.read_until("\r\n\r\n");
  }
  auto deadline = std::chrono::steady_clock::now() + 5s;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    for (const auto& line : log()) ended = ended || line.find("GET /stream/" + t) != std::string::npos;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ended) << "the stream's handler is still running";
}

TEST_F(ServiceTest, StopEndsOpenStreamsAndIdleConnections) {
  const std::string t = add_task();
  Connection stream(port());
  stream.send("GET /stream/" + t + " HTTP/1.1\r\nHost: t\r\n\r\n");
  stream.read_until("\r\n\r\n");
  Connection idle(port());
  idle.send(post_json("/submit_output/" + t, "{}"));
  idle.reply();
  auto start = std::chrono::steady_clock::now();
  service_->stop();
  thread_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  thread_ = std::thread([] {});
}

class ShortFetchDeadlineTest : public ServiceTest {
 protected:
  ShortFetchDeadlineTest() { limits_.fetch_deadline = 200ms; }
};

TEST_F(ShortFetchDeadlineTest, ATaskWhoseArchiveIsNotFetchedIsHandedOutAgain) {
  write_store(R"({"valid_tokens": ["tok"]})");
  const std::string t = add_task();
  std::ofstream(dir_.path() / "tasks" / (t + ".zip")) << "PK";
  const std::string message = "ℹ️ Task " + t + " handed out but its archive was not fetched: queued again";
  Connection c(port());
  auto poll = [&c] {
    c.send(post_json("/get_task", R"({"token": "tok"})"));
    return c.reply().second;
  };
  EXPECT_NE(poll().find(t), std::string::npos);
  for (int i = 0; i < 500 && errors().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(errors(), std::vector<std::string>{message});
  // Again, and this time fetched: it stays handed out.
  EXPECT_NE(poll().find(t), std::string::npos);
  c.send("GET /download/" + t + " HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.reply().second, "PK");
  std::this_thread::sleep_for(limits_.fetch_deadline * 3);
  EXPECT_EQ(errors().size(), 1u);
  EXPECT_EQ(service_->store().queued(), 0u);
}

}  // namespace
}  // namespace brenlo
