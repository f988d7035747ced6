// The event-loop front end over raw sockets: parked long polls and streams
// hold no thread of their own, a stream whose reader is slow is sent what
// it takes, every line in order, and the endpoints that never block are
// served on the loop while every worker is held up.
#include "server/http/http_front.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/temp_file.h"
#include "server/tasks/memory_task_store.h"
#include "server/tests/test_support.h"

namespace brenlo::server {
namespace {

using namespace std::chrono_literals;
using server_test::post_json;
using server_test::RawClient;

// The threads of this process.
size_t thread_count() {
  size_t count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

// The body of a chunked reply (its head cut off first).
std::string dechunked(const std::string& reply) {
  std::string body;
  size_t at = reply.find("\r\n\r\n");
  if (at == std::string::npos) return body;
  at += 4;
  for (;;) {
    const size_t eol = reply.find("\r\n", at);
    if (eol == std::string::npos) break;
    const size_t size = std::stoul(reply.substr(at, eol - at), nullptr, 16);
    if (size == 0 || eol + 2 + size > reply.size()) break;
    body += reply.substr(eol + 2, size);
    at = eol + 2 + size + 2;
  }
  return body;
}

class HttpFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.path() / "serverconfig.json") << R"({"valid_tokens": ["tok"]})";
    ServiceSettings settings = server_test::quiet_settings(dir_.path());
    settings.limits.loop_threads = 2;
    running_ = std::make_unique<server_test::RunningService>(settings);
  }
  void TearDown() override { running_.reset(); }
  int port() const { return running_->port(); }
  TaskStore& store() { return running_->service().store(); }

  TempPath dir_{make_temp_dir()};
  std::unique_ptr<server_test::RunningService> running_;
};

TEST_F(HttpFrontTest, ParkedPollsAndStreamsHoldNoThreadOfTheirOwn) {
  TaskRecord task = server_test::task_record(1);
  store().add_task(task);
  RawClient warm(port());
  warm.send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n");
  warm.reply();
  const size_t before = thread_count();

  constexpr int kEach = 300;
  std::vector<std::unique_ptr<RawClient>> streams;
  for (int i = 0; i < kEach; ++i) {
    streams.push_back(std::make_unique<RawClient>(port()));
    streams.back()->send("GET /stream/" + task.id + " HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  for (auto& stream : streams) stream->read_until("\r\n\r\n");
  // The task is taken by the first poll; the others park.
  std::vector<std::unique_ptr<RawClient>> polls;
  const std::string poll = "POST /get_task HTTP/1.1\r\nHost: t\r\nPrefer: wait=20\r\nContent-Type: application/json\r\n"
                           "Content-Length: 16\r\n\r\n{\"token\": \"tok\"}";
  for (int i = 0; i < kEach; ++i) {
    polls.push_back(std::make_unique<RawClient>(port()));
    polls.back()->send(poll);
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(thread_count(), before + 8) << "threads before: " << before;

  // Each parked poll is still served: a task added now goes to one of them.
  TaskRecord later = server_test::task_record(2);
  store().add_task(later);
  store().append_output(task.id, "a line for every stream");
  std::this_thread::sleep_for(500ms);
  int handed = 0;
  for (auto& client : polls) {
    bool closed = false;
    const std::string reply = client->receive(1ms, closed);
    if (reply.find(later.id) != std::string::npos || reply.find(task.id) != std::string::npos) ++handed;
  }
  EXPECT_EQ(handed, 2);
  for (auto& stream : streams) {
    EXPECT_NE(stream->read_until("a line for every stream\n").find("a line for every stream\n"), std::string::npos);
  }
}

TEST_F(HttpFrontTest, AStreamWhoseReaderIsSlowGetsEveryLineInOrder) {
  TaskRecord task = server_test::task_record(1);
  store().add_task(task);
  RawClient reader(port());
  reader.send("GET /stream/" + task.id + " HTTP/1.1\r\nHost: t\r\n\r\n");
  // Far more than the socket buffers hold, while the reader reads nothing.
  const std::string pad(4000, 'x');
  constexpr int kLines = 5000;
  for (int i = 0; i < kLines; ++i) store().append_output(task.id, std::to_string(i) + " " + pad);
  store().append_output(task.id, "[TASK_DONE]");
  std::this_thread::sleep_for(300ms);
  const std::string text = dechunked(reader.read_until("\r\n0\r\n\r\n"));
  size_t at = 0;
  for (int i = 0; i < kLines; ++i) {
    const std::string line = std::to_string(i) + " " + pad + "\n";
    at = text.find(line, at);
    ASSERT_NE(at, std::string::npos) << "line " << i;
    at += line.size();
  }
  EXPECT_NE(text.find("[TASK_DONE]\n", at), std::string::npos);
}

// A connection holds no read buffer while it waits (between requests, a
// parked poll, a stream between lines): requests that come in pieces, one
// sent ahead behind a parked poll in the same packet or later, and one
// after a stream's end are all read whole.
TEST_F(HttpFrontTest, RequestsInPiecesAndSentAheadAreReadWhole) {
  const std::string status = post_json("/status", R"({"token": "tok"})");
  RawClient pieces(port());
  for (int round = 0; round < 2; ++round) {
    for (size_t at = 0; at < status.size(); at += 7) {
      pieces.send(status.substr(at, 7));
      std::this_thread::sleep_for(5ms);
    }
    const auto [head, body] = pieces.reply();
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_EQ(body, "{\"tasks\":[]}\n");
  }

  const std::string poll = "POST /get_task HTTP/1.1\r\nHost: t\r\nPrefer: wait=1\r\nContent-Type: application/json\r\n"
                           "Content-Length: 16\r\n\r\n{\"token\": \"tok\"}";
  RawClient together(port());
  together.send(poll + status);  // one packet
  RawClient later(port());
  later.send(poll);
  std::this_thread::sleep_for(300ms);  // parked by now
  later.send(status);
  for (RawClient* client : {&together, &later}) {
    const auto [poll_head, poll_body] = client->reply();
    EXPECT_EQ(poll_head.rfind("HTTP/1.1 200", 0), 0u) << poll_head;
    EXPECT_EQ(poll_body, "{\"task\":null}\n");
    const auto [head, body] = client->reply();
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_EQ(body, "{\"tasks\":[]}\n");
  }

  TaskRecord task = server_test::task_record(1);
  store().add_task(task);
  RawClient streamed(port());
  streamed.send("GET /stream/" + task.id + " HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(300ms);  // waiting for lines
  store().append_output(task.id, "a line");
  store().append_output(task.id, "[TASK_DONE]");
  EXPECT_NE(dechunked(streamed.read_until("\r\n0\r\n\r\n")).find("a line\n[TASK_DONE]\n"), std::string::npos);
  streamed.send(status);
  const auto [head, body] = streamed.reply();
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_EQ(body, "{\"tasks\":[]}\n");
}

// A store in memory whose heartbeats wait until let go: each holds the
// worker that serves it. `at_once`: what answers_at_once() says.
class HeldStore : public MemoryTaskStore {
 public:
  explicit HeldStore(bool at_once) : at_once_(at_once) {}
  std::optional<bool> heartbeat(const std::string& id) override {
    MutexLock lock(mutex_);
    ++held_;
    while (!released_) released_wake_.wait(mutex_);
    (void)id;
    return false;
  }
  bool answers_at_once() const override { return at_once_; }
  size_t held() {
    MutexLock lock(mutex_);
    return held_;
  }
  void release() {
    MutexLock lock(mutex_);
    released_ = true;
    released_wake_.notify_all();
  }

 private:
  const bool at_once_;
  Mutex mutex_;
  CondVar released_wake_;
  size_t held_ GUARDED_BY(mutex_) = 0;
  bool released_ GUARDED_BY(mutex_) = false;
};

// Every worker held by a heartbeat (and more heartbeats waiting for one),
// then the requests of the table: those whose endpoints never block are
// answered at once with a store that answers at once, the others (and all
// of them with a store that does not) only once the workers are let go.
// So is a parked poll handed a task.
TEST(HttpFrontOnTheLoop, EndpointsThatNeverBlockAreServedWhileEveryWorkerIsHeld) {
  for (const bool at_once : {true, false}) {
    SCOPED_TRACE(at_once ? "a store that answers at once" : "a store that does not");
    TempPath dir(make_temp_dir());
    std::ofstream(dir.path() / "serverconfig.json") << R"({"valid_tokens": ["tok"]})";
    ServiceSettings settings = server_test::quiet_settings(dir.path());
    settings.limits.loop_threads = 2;
    ServiceParts parts;
    auto held_store = std::make_unique<HeldStore>(at_once);
    HeldStore& store = *held_store;
    parts.store = std::move(held_store);
    server_test::RunningService running(settings, std::move(parts));
    TaskRecord task = server_test::task_record(1);
    store.add_task(task);
    ASSERT_TRUE(store.take_task());
    // A long poll parked before the workers are held.
    RawClient parked(running.port());
    std::string poll = post_json("/get_task", R"({"token": "tok"})");
    poll.insert(poll.find("\r\n") + 2, "Prefer: wait=30\r\n");
    parked.send(poll);
    for (int i = 0; i < 200 && store.waiting() == 0; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(store.waiting(), 1u);

    constexpr int kHeartbeats = 40;  // more than the workers of two loops
    std::vector<std::unique_ptr<RawClient>> heartbeats;
    for (int i = 0; i < kHeartbeats; ++i) {
      heartbeats.push_back(std::make_unique<RawClient>(running.port()));
      heartbeats.back()->send(post_json("/heartbeat/" + task.id, R"({"token": "tok"})"));
    }
    for (int i = 0; i < 100 && store.held() < 8; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_GE(store.held(), 8u);

    struct Case {
      std::string request;
      bool never_blocks;
    };
    const Case cases[] = {
        {"GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n", true},
        {"GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n", true},
        {post_json("/status", R"({"token": "tok"})"), true},
        {post_json("/status/" + task.id, R"({"token": "tok"})"), true},
        {post_json("/runners", R"({"token": "tok"})"), true},
        {post_json("/submit_output/" + task.id, R"({"line": "a line"})"), true},
        {"GET /stream/" + task.id + " HTTP/1.1\r\nHost: t\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: t\r\n\r\n", true},
        {post_json("/submit_output/" + task.id, R"({"line": "[TASK_DONE]"})"), false},
        {post_json("/cancel/" + task.id, R"({"token": "tok"})"), false},
        {post_json("/get_task", R"({"token": "tok"})"), false},
    };
    std::vector<std::unique_ptr<RawClient>> clients;
    for (const Case& c : cases) {
      clients.push_back(std::make_unique<RawClient>(running.port()));
      clients.back()->send(c.request);
    }
    // A task that comes is handed to the parked poll, whose reply is made
    // on the loop with a store that answers at once.
    TaskRecord second = server_test::task_record(2);
    store.add_task(second);
    if (at_once) {
      const auto [head, body] = parked.reply();
      EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
      EXPECT_NE(body.find(second.id), std::string::npos) << body;
    }
    for (size_t i = 0; i < clients.size(); ++i) {
      if (!at_once || !cases[i].never_blocks) continue;
      bool closed = false;
      const std::string head = clients[i]->receive(10000ms, closed, /*head_only=*/true);
      EXPECT_EQ(head.rfind("HTTP/1.1 ", 0), 0u) << cases[i].request << "\n-> " << head;
    }
    // The others wait for a worker.
    std::this_thread::sleep_for(1000ms);
    for (size_t i = 0; i < clients.size(); ++i) {
      if (at_once && cases[i].never_blocks) continue;
      bool closed = false;
      EXPECT_EQ(clients[i]->receive(1ms, closed, /*head_only=*/true), "") << cases[i].request;
    }
    if (!at_once) {
      bool closed = false;
      EXPECT_EQ(parked.receive(1ms, closed, /*head_only=*/true), "");
    }
    store.release();
    if (!at_once) {
      const auto [head, body] = parked.reply();
      EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
      EXPECT_NE(body.find(second.id), std::string::npos) << body;
    }
    for (size_t i = 0; i < clients.size(); ++i) {
      if (at_once && cases[i].never_blocks) continue;
      bool closed = false;
      const std::string head = clients[i]->receive(10000ms, closed, /*head_only=*/true);
      EXPECT_EQ(head.rfind("HTTP/1.1 ", 0), 0u) << cases[i].request << "\n-> " << head;
    }
    for (auto& client : heartbeats) EXPECT_EQ(client->reply().first.rfind("HTTP/1.1 200", 0), 0u);
  }
}

// A store that does not answer at once (as a database), whose reads of a
// stream's lines wait until let go.
class SlowReadStore : public MemoryTaskStore {
 public:
  using MemoryTaskStore::read_output;
  OutputBatch read_output(const std::string& id, uint64_t cursor, size_t max_bytes) override {
    {
      MutexLock lock(mutex_);
      ++reading_;
      while (!released_) released_wake_.wait(mutex_);
    }
    return MemoryTaskStore::read_output(id, cursor, max_bytes);
  }
  bool answers_at_once() const override { return false; }
  size_t reading() {
    MutexLock lock(mutex_);
    return reading_;
  }
  void release() {
    MutexLock lock(mutex_);
    released_ = true;
    released_wake_.notify_all();
  }

 private:
  Mutex mutex_;
  CondVar released_wake_;
  size_t reading_ GUARDED_BY(mutex_) = 0;
  bool released_ GUARDED_BY(mutex_) = false;
};

// With such a store a stream's lines are read on a worker: the one loop
// thread goes on serving other connections while the read waits.
TEST(HttpFrontOnTheLoop, AStreamOfAStoreThatDoesNotAnswerAtOnceIsReadOffTheLoop) {
  TempPath dir(make_temp_dir());
  std::ofstream(dir.path() / "serverconfig.json") << R"({"valid_tokens": ["tok"]})";
  ServiceSettings settings = server_test::quiet_settings(dir.path());
  settings.limits.loop_threads = 1;
  ServiceParts parts;
  auto slow_store = std::make_unique<SlowReadStore>();
  SlowReadStore& store = *slow_store;
  parts.store = std::move(slow_store);
  server_test::RunningService running(settings, std::move(parts));
  TaskRecord task = server_test::task_record(1);
  store.add_task(task);

  RawClient stream(running.port());
  stream.send("GET /stream/" + task.id + " HTTP/1.1\r\nHost: t\r\n\r\n");
  for (int i = 0; i < 200 && store.reading() == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(store.reading(), 1u);

  RawClient other(running.port());
  other.send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  bool closed = false;
  const std::string head = other.receive(10000ms, closed, /*head_only=*/true);
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;

  store.release();
  RawClient line(running.port());
  line.send(post_json("/submit_output/" + task.id, R"({"line": "a line"})"));
  EXPECT_EQ(line.receive(10000ms, closed, /*head_only=*/true).rfind("HTTP/1.1 ", 0), 0u);
  std::string got;
  for (int i = 0; i < 100 && got.find("a line") == std::string::npos; ++i) got += stream.receive(100ms, closed);
  EXPECT_NE(got.find("a line"), std::string::npos) << got;
}

TEST(HttpFrontThreads, TheLoopThreadsAreTheOptionsOrOnePerCore) {
  ServerLimits limits;
  limits.loop_threads = 3;
  EXPECT_EQ(loop_thread_count(limits), 3u);
  limits.loop_threads = 0;
  EXPECT_GE(loop_thread_count(limits), 1u);
}

}  // namespace
}  // namespace brenlo::server
