// The HTTP service run inside the test process, talked to over raw sockets.
#include "server/service/http_service.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "common/temp_file.h"
#include "server/tasks/memory_task_store.h"
#include "server/tests/test_support.h"

namespace brenlo::server {
namespace {

using namespace std::chrono_literals;

using server_test::post_json;
using Connection = server_test::RawClient;

// Runs the whole service in the test process on a temporary directory and keeps what it logs.
// SetUp() reads limits_ and in_memory_, so a derived fixture sets them in its constructor, which
// gtest runs before SetUp(); a change made in a test's body comes too late.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceSettings settings = server_test::quiet_settings(dir_.path());
    settings.limits = limits_;
    // Both callbacks capture this and append under mutex_, because a test reads the lists while
    // the service is still running.
    settings.console.request_log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.push_back(line);
    };
    settings.console.error = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      errors_.push_back(line);
    };
    ServiceParts parts;
    // Without in_memory_ the store pointer stays null and the service provides its own store,
    // whose files the tests place under "tasks".
    if (in_memory_) parts.store = std::make_unique<MemoryTaskStore>();
    running_ = std::make_unique<server_test::RunningService>(settings, std::move(parts));
  }
  void TearDown() override { running_.reset(); }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the next request is sent. Each call replaces the whole file.
  void write_store(const std::string& text) { std::ofstream(dir_.path() / "serverconfig.json") << text; }
  // Returns a copy, so that a caller can walk the lines without holding the lock.
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }
  std::vector<std::string> errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  HttpService& service() { return running_->service(); }
  int port() const { return running_->port(); }
  // A submitted task's identifier.
  std::string add_task() {
    // The record is number 1 on each call, so a test calls this once. No archive is written: a
    // test that downloads one creates the file itself.
    TaskRecord task = server_test::task_record(1);
    service().store().add_task(task);
    return task.id;
  }

  ServerLimits limits_;  // set before SetUp() by a fixture that needs other limits
  bool in_memory_ = false;  // the service is handed a MemoryTaskStore
  TempPath dir_{make_temp_dir()};
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<std::string> errors_;
  std::unique_ptr<server_test::RunningService> running_;  // last: stopped first
};

TEST_F(ServiceTest, AcceptedSocketsHaveNagleSwitchedOff) {
  Connection c(port());
  // A full round trip first: once the reply is here, the server has accepted the connection and
  // its socket can be found below. The 404 comes from "x" naming no task.
  c.send(post_json("/submit_output/x", "{}"));
  EXPECT_NE(c.reply().first.find("404"), std::string::npos);
  // The server's end of the connection, found by the client end's port.
  bool found = false;
  int on = 0;
  service().for_each_connection_socket([&](int fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || ntohs(peer.sin_port) != c.local_port()) {
      return;
    }
    found = true;
    // The length is both input and output, and getpeername() has left the size of an address in
    // it.
    len = sizeof on;
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len);
  });
  ASSERT_TRUE(found);
  // Any value but zero means the option is set; `on` starts at 0, so a failed getsockopt() fails
  // here too.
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
  // The 3000 lines come to 28890 bytes, well under the limit of 1 << 20, so a single read from
  // cursor 0 that does not wait returns them all.
  auto batch = service().store().read_output(t, 0, 0ms, 1 << 20);
  EXPECT_EQ(batch.text, expected);
}

TEST_F(ServiceTest, AFailingRequestEndsAloneWith500AndIsReported) {
  write_store("{not json");
  Connection c(port());
  c.send(post_json("/get_task", R"({"token": "tok"})"));
  auto [head, body] = c.reply();
  EXPECT_EQ(head.rfind("HTTP/1.1 500", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Type: application/json"), std::string::npos);
  // The client gets only a general message; the path and the parser's complaint go to the error
  // callback.
  EXPECT_EQ(body, "{\"error\":\"Internal server error\"}\n");
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_NE(errors()[0].find("/get_task"), std::string::npos);
  EXPECT_NE(errors()[0].find("not valid JSON"), std::string::npos);

  // This connection ends with the failed request, hence the new one below. The service itself is
  // not restarted: it picks up the mended file on the next request.
  EXPECT_NE(head.find("Connection: close"), std::string::npos);
  write_store(R"({"valid_tokens": ["tok"]})");
  Connection next(port());
  next.send(post_json("/get_task", R"({"token": "tok"})"));
  auto again = next.reply();
  EXPECT_EQ(again.first.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(again.second, "{\"task\":null}\n");
}

TEST_F(ServiceTest, MalformedTokenListIsReportedAndRefuses) {
  // Valid JSON of the wrong type, a string in place of a list: the request is refused with 403
  // rather than failing with 500.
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
    // Waiting for the reply's head makes sure that the stream has begun before the end of the
    // scope closes the client's socket.
    c.read_until("\r\n\r\n");
  }
  auto deadline = std::chrono::steady_clock::now() + 5s;
  bool ended = false;
  // The request's log line is taken as the sign that its handler has ended. No output is added
  // meanwhile, so the server has to notice the closed connection without a line to send.
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    // The log names the task by its prefix alone.
    for (const auto& line : log()) ended = ended || line.find("GET /stream/" + t.substr(0, 8) + " ") != std::string::npos;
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
  // With its reply read, this connection stays open with no request under way, while the other one
  // is in the middle of a stream.
  idle.reply();
  auto start = std::chrono::steady_clock::now();
  running_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the 20 s of an idle connection
}

TEST_F(ServiceTest, RangeHeadersAreIgnoredAndTheWholeFileSent) {
  const std::string t = add_task();
  const std::string content = "PK" + std::string(100, 'z') + "end";
  // An ofstream creates no directories, so the task's own must exist before output.zip is written.
  std::filesystem::create_directories(dir_.path() / "tasks" / t);
  std::ofstream(dir_.path() / "tasks" / t / "output.zip") << content;
  std::ofstream(dir_.path() / "tasks" / (t + ".zip")) << content;
  // Well-formed, reversed, multiple, suffix, out of bounds and unreadable ranges. The content is 2
  // + 100 + 3 = 105 bytes long, so "bytes=500-" starts past its end.
  const char* ranges[] = {"bytes=0-9", "bytes=10-1", "bytes=0-1,5-6", "bytes=-5", "bytes=500-", "garbage",
                          "bytes=x-y", ""};
  // All 16 requests (2 paths, 8 ranges) go over this one connection, so a reply of the wrong
  // length would also upset the ones after it.
  Connection c(port());
  for (const std::string& path : {"/download_output/" + t, "/download/" + t}) {
    for (const char* range : ranges) {
      // Range split over two sends: the header's name is seen whole all the same.
      c.send("GET " + path + " HTTP/1.1\r\nHost: t\r\nRa");
      c.send(std::string("nGe: ") + range + "\r\n\r\n");
      auto [head, body] = c.reply();
      EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << path << " " << range << head;
      EXPECT_EQ(head.find("Content-Range"), std::string::npos) << range;
      EXPECT_EQ(body, content) << path << " " << range;
    }
  }
}

TEST_F(ServiceTest, AStreamAskedForWithCompressionIsSentAsItComes) {
  const std::string t = add_task();
  service().store().append_output(t, "first line");
  Connection c(port());
  c.send("GET /stream/" + t + " HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip, deflate, br\r\n\r\n");
  const std::string head = c.read_until("\r\n\r\n");
  EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;
  // The task is still open: its first line comes all the same.
  EXPECT_NE(c.read_until("first line\n").find("first line\n"), std::string::npos);
  // Added while the stream is open, so it arrives only if lines are passed on without waiting for
  // the task to end.
  service().store().append_output(t, "second line");
  EXPECT_NE(c.read_until("second line\n").find("second line\n"), std::string::npos);
}

class OneConnectionTest : public ServiceTest {
 protected:
  OneConnectionTest() { limits_.connections = 1; }
};

TEST_F(OneConnectionTest, AConnectionBeyondTheLimitIsToldToComeBackInASecond) {
  Connection held(port());
  held.send(post_json("/submit_output/x", "{}"));
  // The reply shows that the first connection has been taken in and fills the limit of one; `held`
  // then stays open to the end of the test.
  held.reply();
  Connection refused(port());
  bool closed = false;
  // Nothing was sent on this connection: the 503 comes without a request, and the server then
  // closes it.
  const std::string reply = refused.receive(10s, closed);
  EXPECT_EQ(reply.rfind("HTTP/1.1 503", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\nRetry-After: 1\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("{\"error\":\"Server busy\"}"), std::string::npos) << reply;
  EXPECT_TRUE(closed);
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
  // Waits up to 500 × 10 ms = 5 s for the first report, far beyond the deadline of 200 ms.
  for (int i = 0; i < 500 && errors().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(errors(), std::vector<std::string>{message});
  // Again, and this time fetched: it stays handed out.
  EXPECT_NE(poll().find(t), std::string::npos);
  c.send("GET /download/" + t + " HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.reply().second, "PK");
  // Three deadlines, 600 ms, pass after the download. Had the fetch not been noted, a second
  // report would have come and the task would be queued again.
  std::this_thread::sleep_for(limits_.fetch_deadline * 3);
  EXPECT_EQ(errors().size(), 1u);
  EXPECT_EQ(service().store().queued(), 0u);
}

// The store is the one handed in; the service's duties run on it.
class HandedStoreTest : public ShortFetchDeadlineTest {
 protected:
  // The base constructor has already set the short fetch deadline; both settings are in place
  // before SetUp() builds the service.
  HandedStoreTest() { in_memory_ = true; }
};

TEST_F(HandedStoreTest, AServiceWorksOnTheStoreItIsHandedAndItsDutiesRunOnIt) {
  write_store(R"({"valid_tokens": ["tok"]})");
  const std::string t = add_task();
  Connection c(port());
  c.send(post_json("/get_task", R"({"token": "tok"})"));
  EXPECT_NE(c.reply().second.find(t), std::string::npos);
  EXPECT_EQ(service().store().life(t)->state, TaskState::kRunning);
  for (int i = 0; i < 500 && errors().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(errors(), std::vector<std::string>{"ℹ️ Task " + t + " handed out but its archive was not fetched: queued again"});
  // Nobody polls after the report, so the task put back is still in the queue of the store that
  // was handed in.
  EXPECT_EQ(service().store().queued(), 1u);
  // Nothing of the task was written to the task storage directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "tasks"));
}

}  // namespace
}  // namespace brenlo::server
