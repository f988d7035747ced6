// The HTTP service's time and connection limits, shrunk, over raw sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/temp_file.h"
#include "server/service/http_service.h"
#include "server/tests/test_support.h"

namespace brenlo::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Client = server_test::RawClient;

// The Content-Length of 2 matches the body {}, so the request is complete. It carries no token and
// is answered with 403, which the tests below take as the sign that the connection was served.
const std::string kPoll =
    "POST /get_task HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceSettings settings = server_test::quiet_settings(dir_.path());
    settings.limits.header_deadline = 300ms;
    settings.limits.keep_alive_idle = 300ms;
    settings.limits.body_idle = 300ms;
    settings.limits.connections = 2;
    running_ = std::make_unique<server_test::RunningService>(settings);
  }
  // Stops the service while the fixture is still whole. As running_ is declared after dir_, it
  // would also be destroyed before the directory it works in.
  void TearDown() override { running_.reset(); }
  int port() const { return running_->port(); }
  TaskStore& store() { return running_->service().store(); }

  TempPath dir_{make_temp_dir()};
  std::unique_ptr<server_test::RunningService> running_;
};

// The gaps between bytes are about 50 ms, well under 300 ms, so a timer restarted by arriving
// bytes would not fire. Only a deadline over the whole head cuts this off, after about six bytes.
// The text has no blank line at its end, so the head never completes.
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
  // Sending all the bytes would take over three seconds, so one second tells a cut from a finished
  // loop and still leaves slack above 300 ms.
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(reply.rfind("HTTP/1.1 408", 0), 0u) << reply;
  EXPECT_NE(reply.find("{\"error\":\"Request timeout\"}"), std::string::npos) << reply;
}

TEST_F(LimitsTest, ABodyThatStopsComingEndsTheConnection) {
  Client slow(port());
  // The blank line completes the head, so what runs out here is the wait for the other 99 bytes of
  // the body.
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
  EXPECT_EQ(idle.receive(5s, closed, true).rfind("HTTP/1.1 403", 0), 0u);
  idle.receive(5s, closed);  // closed 300 ms after the reply
  EXPECT_TRUE(closed);

  TaskRecord task = server_test::task_record(1);
  store().add_task(task);
  Client stream(port());
  stream.send("GET /stream/" + task.id + " HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string text = stream.receive(1s, closed);  // three times the idle time, without a byte
  // The variable is still true from the idle client, so this check relies on receive setting it
  // afresh.
  EXPECT_FALSE(closed);
  store().append_output(task.id, "late line");
  store().append_output(task.id, "[TASK_DONE]");
  const auto deadline = Clock::now() + 10s;
  // The text may arrive in pieces, so it is gathered until the marker and its newline are there,
  // with ten seconds as the bound on a failing run.
  while (text.find("[TASK_DONE]\n") == std::string::npos && !closed && Clock::now() < deadline) {
    text += stream.receive(100ms, closed);
  }
  EXPECT_NE(text.find("late line\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[TASK_DONE]\n"), std::string::npos) << text;
}

TEST_F(LimitsTest, ConnectionsBeyondTheLimitGetA503AtOnce) {
  Client first(port());
  Client second(port());
  bool closed = false;
  // Both replies are awaited before the third client connects, so both places are surely taken by
  // then. The two clients stay in scope, but the server keeps them only for the 300 ms idle time,
  // so nothing slow may come in between.
  for (Client* c : {&first, &second}) {
    c->send(kPoll);
    EXPECT_EQ(c->receive(5s, closed, true).rfind("HTTP/1.1 403", 0), 0u);
  }
  Client third(port());
  third.send(kPoll);
  std::string reply = third.receive(5s, closed);  // returns once closed
  EXPECT_TRUE(closed);
  EXPECT_EQ(reply.rfind("HTTP/1.1 503", 0), 0u) << reply;
  EXPECT_NE(reply.find("{\"error\":\"Server busy\"}"), std::string::npos) << reply;
}

}  // namespace
}  // namespace brenlo::server
