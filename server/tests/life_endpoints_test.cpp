// The endpoints of a task's life in process, without sockets: who may see
// and cancel a task, the states a task goes through, the end of a task
// whose runner falls silent, and the states kept across a restart.
#include "server/endpoints/life_endpoints.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/temp_file.h"
#include "server/tasks/file_task_store.h"
#include "server/tasks/task_life_table.h"
#include "server/service/http_service.h"
#include "server/http/routes.h"
#include "server/tests/test_support.h"

namespace brenlo::server {
namespace {

namespace fs = std::filesystem;
using server_test::task_id;

constexpr char kOwner[] = "tok";
constexpr char kOther[] = "other";  // another accepted token

EndpointRequest json_request(std::string id, const std::string& body) {
  EndpointRequest request;
  request.id = std::move(id);
  request.body = body;
  request.content_type = "application/json";
  return request;
}

std::string token_json(const char* token) { return token ? std::string(R"({"token": ")") + token + "\"}" : "{}"; }

class LifeTest : public ::testing::Test {
 protected:
  LifeTest() {
    fs::create_directories(dir_.path() / "tasks");
    open_store();
  }

  void open_store() {
    context_.reset();
    store_.reset();
    store_ = std::make_unique<FileTaskStore>(dir_.path() / "tasks");
    context_ = std::make_unique<EndpointContext>(EndpointContext{
        *store_, stores_.artifacts, stores_.content, stores_.by_content, dir_.path() / "tasks", ServerLimits{},
        [](const std::optional<std::string>& token) {
          TokenVerdict verdict;
          verdict.accepted = token == std::optional<std::string>(kOwner) || token == std::optional<std::string>(kOther);
          return verdict;
        },
        {}, nullptr});
  }

  // Submits task `n` as the owner's.
  std::string add(int n) {
    store_->add_task(server_test::task_record(n), token_digest(kOwner));
    return task_id(n);
  }

  EndpointReply call(EndpointFunction endpoint, const std::string& id, const char* token = kOwner) {
    // The body lives until the call has returned.
    const std::string body = token_json(token);
    EndpointRequest request = json_request(id, body);
    return endpoint(*context_, request);
  }
  std::string state(const std::string& id) {
    EndpointReply reply = call(status_task, id);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return Json::parse(reply.body).value("state", "");
  }
  std::string output(const std::string& id) {
    return store_->read_output(id, 0, std::chrono::milliseconds(0), 1 << 20).text;
  }

  TempPath dir_{make_temp_dir()};
  std::unique_ptr<FileTaskStore> store_;
  server_test::MemoryStores stores_;
  std::unique_ptr<EndpointContext> context_;
};

TEST_F(LifeTest, OnlyTheOwnersTokenSeesOrCancelsATask) {
  const std::string id = add(1);
  // Task 2 exists but was submitted before owners were kept.
  store_->add_task(server_test::task_record(2));
  struct Case {
    const char* what;
    EndpointFunction endpoint;
    std::string id;
    const char* token;
    int status;
    std::string error;
  };
  const std::string unauthorized = "Unauthorized";
  const std::string unknown = "Unknown task";
  const Case cases[] = {
      {"status, owner", status_task, id, kOwner, 200, ""},
      {"status, another valid token", status_task, id, kOther, 404, unknown},
      {"status, unknown token", status_task, id, "nobody", 403, unauthorized},
      {"status, no token", status_task, id, nullptr, 403, unauthorized},
      {"status, unknown id", status_task, task_id(9), kOwner, 404, unknown},
      {"status, no task id", status_task, "../x", kOwner, 404, unknown},
      {"status, a task without owner", status_task, task_id(2), kOwner, 404, unknown},
      {"list, unknown token", status_list, "", "nobody", 403, unauthorized},
      {"list, no token", status_list, "", nullptr, 403, unauthorized},
      {"cancel, another valid token", cancel_task, id, kOther, 404, unknown},
      {"cancel, unknown token", cancel_task, id, "nobody", 403, unauthorized},
      {"cancel, no token", cancel_task, id, nullptr, 403, unauthorized},
      {"cancel, unknown id", cancel_task, task_id(9), kOwner, 404, unknown},
      {"cancel, a task without owner", cancel_task, task_id(2), kOwner, 404, unknown},
      {"heartbeat, unknown token", heartbeat, id, "nobody", 403, unauthorized},
      {"heartbeat, a queued task", heartbeat, id, kOwner, 404, unknown},
      {"cancel, owner", cancel_task, id, kOwner, 200, ""},
      {"cancel, owner, once more", cancel_task, id, kOwner, 409, "Task already finished"},
  };
  for (const Case& c : cases) {
    EndpointReply reply = call(c.endpoint, c.id, c.token);
    EXPECT_EQ(reply.status, c.status) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(reply.body, "{\"error\":\"" + c.error + "\"}\n") << c.what;
    }
  }
  // Another token's list is empty; the owner's has the task, with no owner in it.
  EXPECT_EQ(Json::parse(call(status_list, "", kOther).body)["tasks"].size(), 0u);
  const EndpointReply mine = call(status_list, "", kOwner);
  EXPECT_EQ(Json::parse(mine.body)["tasks"].size(), 1u);
  EXPECT_EQ(mine.body.find(token_digest(kOwner)), std::string::npos);
}

TEST_F(LifeTest, ATaskGoesFromQueuedToRunningToItsEnd) {
  const std::string a = add(1);
  const std::string b = add(2);
  const std::string c = add(3);
  Json detail = Json::parse(call(status_task, c).body);
  EXPECT_EQ(detail["state"], "queued");
  EXPECT_EQ(detail["ahead"], 2);
  EXPECT_EQ(detail["file"], "main.py");
  EXPECT_TRUE(detail["started_at"].is_null());
  EXPECT_TRUE(detail["seconds"].is_null());

  ASSERT_EQ(store_->take_task()->id, a);
  store_->mark_fetched(a);
  store_->set_runner(a, "127.0.0.1");
  detail = Json::parse(call(status_task, a).body);
  EXPECT_EQ(detail["state"], "running");
  EXPECT_EQ(detail["runner"], "127.0.0.1");
  EXPECT_FALSE(detail.contains("ahead"));
  EXPECT_FALSE(detail["started_at"].is_null());
  EXPECT_EQ(Json::parse(call(status_task, c).body)["ahead"], 1);

  ASSERT_TRUE(store_->append_output(a, "hello\n[TASK_DONE]"));
  EXPECT_EQ(state(a), "done");
  EXPECT_FALSE(Json::parse(call(status_task, a).body)["finished_at"].is_null());
  ASSERT_EQ(store_->take_task()->id, b);
  store_->mark_fetched(b);
  ASSERT_TRUE(store_->append_output(b, "[TASK_FAILED]"));
  EXPECT_EQ(state(b), "failed");
  // A finished task stays as it is; its runner may still post, as before.
  EXPECT_EQ(call(cancel_task, a).status, 409);
  EXPECT_TRUE(store_->append_output(a, "[OUTPUT_DONE]"));
  EXPECT_EQ(state(a), "done");

  // The list: newest first.
  const Json tasks = Json::parse(call(status_list, "").body)["tasks"];
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0]["task_id"], c);
  EXPECT_EQ(tasks[2]["task_id"], a);

  // A hand-out never fetched goes back to the queue, and so does its state.
  ASSERT_EQ(store_->take_task()->id, c);
  ASSERT_EQ(store_->requeue_unfetched(std::chrono::milliseconds(0)), std::vector<std::string>{c});
  EXPECT_EQ(state(c), "queued");
}

TEST_F(LifeTest, TheExitStatusAHeartbeatReportsIsKeptAndShown) {
  const std::string a = add(1);
  const std::string b = add(2);
  EXPECT_TRUE(Json::parse(call(status_task, a).body)["exit_status"].is_null());
  ASSERT_EQ(store_->take_task()->id, a);
  store_->mark_fetched(a);
  auto beat = [&](const std::string& id, const std::string& body) {
    EndpointRequest request = json_request(id, body);
    return heartbeat(*context_, request);
  };
  // Not a number, or out of range: not kept.
  EXPECT_EQ(beat(a, R"({"token": "tok", "exit_status": "3"})").status, 200);
  EXPECT_EQ(beat(a, R"({"token": "tok", "exit_status": 100000})").status, 200);
  EXPECT_TRUE(Json::parse(call(status_task, a).body)["exit_status"].is_null());
  EXPECT_EQ(beat(a, R"({"token": "tok", "exit_status": 3})").status, 200);
  ASSERT_TRUE(store_->append_output(a, "[TASK_FAILED]"));
  EXPECT_EQ(Json::parse(call(status_task, a).body)["exit_status"], 3);
  EXPECT_EQ(Json::parse(call(status_list, "").body)["tasks"][1]["exit_status"], 3);
  // After its end the task's status stays; a queued task has none.
  EXPECT_EQ(beat(a, R"({"token": "tok", "exit_status": 4})").status, 404);
  EXPECT_EQ(Json::parse(call(status_task, a).body)["exit_status"], 3);
  EXPECT_EQ(beat(b, R"({"token": "tok", "exit_status": 4})").status, 404);
  EXPECT_TRUE(Json::parse(call(status_task, b).body)["exit_status"].is_null());
  // Kept across a restart.
  store_->write_behind();
  open_store();
  EXPECT_EQ(Json::parse(call(status_task, a).body)["exit_status"], 3);
}

TEST_F(LifeTest, AQueuedTasksStatusCountsTheRunnersSeenLately) {
  const std::string a = add(1);
  EXPECT_EQ(Json::parse(call(status_task, a).body)["runners_seen"], 0);
  context_->runners->polled(RunnerOffer{"gpu-box", {}, {}}, "10.0.0.7");
  context_->runners->polled(RunnerOffer{}, "10.0.0.8");
  EXPECT_EQ(Json::parse(call(status_task, a).body)["runners_seen"], 2);
  ASSERT_EQ(store_->take_task()->id, a);
  EXPECT_FALSE(Json::parse(call(status_task, a).body).contains("runners_seen"));
}

TEST_F(LifeTest, CancelEndsAQueuedTaskOrAQuietRunnersAndAsksAHeartbeatingOne) {
  const std::string queued = add(1);
  const std::string quiet = add(2);
  const std::string beating = add(3);
  const std::string waiting = add(4);
  // The first three are taken in order... but the first is cancelled while queued.
  EndpointReply reply = call(cancel_task, queued);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Json::parse(reply.body)["state"], "cancelled");
  EXPECT_EQ(output(queued), "[RUNNER ERROR] Task cancelled\n[TASK_FAILED]\n");
  EXPECT_EQ(store_->queued(), 3u);
  EXPECT_FALSE(store_->append_output(queued, "late"));

  ASSERT_EQ(store_->take_task()->id, quiet);
  ASSERT_EQ(store_->take_task()->id, beating);
  EXPECT_EQ(Json::parse(call(heartbeat, beating).body)["cancel"], false);

  // A runner that never sent a heartbeat: the server ends the task.
  reply = call(cancel_task, quiet);
  EXPECT_EQ(Json::parse(reply.body)["state"], "cancelled");
  EXPECT_EQ(state(quiet), "cancelled");
  EXPECT_FALSE(store_->append_output(quiet, "a line of a runner that knows nothing"));
  // Should this runner send heartbeats after all (a cancel between its
  // download and its first heartbeat), it is told to stop its container.
  EXPECT_EQ(Json::parse(call(heartbeat, quiet).body)["cancel"], true);
  EXPECT_EQ(output(quiet), "[RUNNER ERROR] Task cancelled\n[TASK_FAILED]\n");
  EXPECT_FALSE(store_->append_output(quiet, "[RUNNER ERROR] Task cancelled\n[TASK_FAILED]"));

  // One that sends heartbeats is told, and ends the task itself.
  reply = call(cancel_task, beating);
  EXPECT_EQ(Json::parse(reply.body)["state"], "cancelling");
  EXPECT_EQ(state(beating), "running");
  EXPECT_EQ(Json::parse(call(heartbeat, beating).body)["cancel"], true);
  EXPECT_EQ(call(cancel_task, beating).status, 200);
  ASSERT_TRUE(store_->append_output(beating, "[RUNNER ERROR] Task cancelled\n[TASK_FAILED]"));
  EXPECT_EQ(state(beating), "cancelled");
  EXPECT_EQ(Json::parse(call(heartbeat, beating).body)["cancel"], true);

  EXPECT_EQ(state(waiting), "queued");
  EXPECT_EQ(Json::parse(call(status_task, waiting).body)["ahead"], 0);
}

TEST_F(LifeTest, ASilentRunnersTaskEndsAsLostAndItsLaterPostsAreRefused) {
  const std::string beating = add(1);
  const std::string quiet = add(2);
  ASSERT_TRUE(store_->take_task());
  ASSERT_TRUE(store_->take_task());
  EXPECT_EQ(call(heartbeat, beating).status, 200);
  // Heard from just now: not lost yet.
  EXPECT_TRUE(store_->end_lost(std::chrono::hours(1), kLostEnding).empty());
  EXPECT_EQ(store_->end_lost(std::chrono::milliseconds(0), kLostEnding), std::vector<std::string>{beating});
  EXPECT_EQ(state(beating), "lost");
  EXPECT_EQ(output(beating), "[RUNNER ERROR] The runner stopped responding\n[TASK_FAILED]\n");
  EXPECT_FALSE(store_->append_output(beating, "late"));
  EXPECT_EQ(call(heartbeat, beating).status, 404);
  EXPECT_EQ(call(cancel_task, beating).status, 409);
  // A runner of the original protocol is never timed out.
  EXPECT_EQ(state(quiet), "running");  // never ended for silence
}

TEST_F(LifeTest, TheServiceEndsALostTaskWithoutAnyRequest) {
  store_.reset();
  context_.reset();
  ServiceSettings settings = server_test::quiet_settings(dir_.path() / "svc");
  settings.runner_timeout = std::chrono::milliseconds(200);
  std::vector<std::string> console;
  std::mutex console_mutex;
  settings.console.error = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(console_mutex);
    console.push_back(line);
  };
  HttpService service(settings);
  service.store().add_task(server_test::task_record(1), token_digest(kOwner));
  ASSERT_TRUE(service.store().take_task());
  ASSERT_TRUE(service.store().heartbeat(task_id(1)));
  auto reported = [&] {
    std::lock_guard<std::mutex> lock(console_mutex);
    return !console.empty();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!reported() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(service.store().life(task_id(1))->state, TaskState::kLost);
  std::lock_guard<std::mutex> lock(console_mutex);
  ASSERT_EQ(console.size(), 1u);
  EXPECT_NE(console[0].find(task_id(1)), std::string::npos);
  EXPECT_NE(console[0].find("lost"), std::string::npos);
}

TEST_F(LifeTest, StatesOwnersAndRefusalsOutliveARestart) {
  const std::string done = add(1);
  const std::string lost = add(2);
  const std::string running = add(3);
  const std::string queued = add(4);
  ASSERT_TRUE(store_->take_task());
  ASSERT_TRUE(store_->append_output(done, "[TASK_DONE]"));
  ASSERT_TRUE(store_->take_task());
  ASSERT_TRUE(store_->heartbeat(lost));
  ASSERT_EQ(store_->end_lost(std::chrono::milliseconds(0), kLostEnding).size(), 1u);
  ASSERT_TRUE(store_->take_task());
  store_->set_runner(running, "10.0.0.7");
  ASSERT_TRUE(store_->heartbeat(running));
  EXPECT_EQ(call(cancel_task, running).status, 200);

  open_store();
  EXPECT_EQ(state(done), "done");
  EXPECT_EQ(state(lost), "lost");
  EXPECT_EQ(state(queued), "queued");
  const Json detail = Json::parse(call(status_task, running).body);
  EXPECT_EQ(detail["state"], "running");
  EXPECT_EQ(detail["runner"], "10.0.0.7");
  EXPECT_EQ(call(status_task, running, kOther).status, 404);
  EXPECT_FALSE(store_->append_output(lost, "late"));
  // The cancel asked before the restart still stands; the heartbeats too.
  EXPECT_EQ(Json::parse(call(heartbeat, running).body)["cancel"], true);
  EXPECT_EQ(Json::parse(call(status_list, "").body)["tasks"].size(), 4u);
}

TEST_F(LifeTest, RunnersHaveTheWholeTimeOutAgainAfterARestart) {
  using Clock = TaskLives::Clock;
  constexpr std::chrono::milliseconds kTimeOut = std::chrono::minutes(1);
  const std::string beating = add(1);
  const std::string quiet = add(2);  // its runner sends no heartbeats
  ASSERT_TRUE(store_->take_task());
  ASSERT_TRUE(store_->heartbeat(beating));
  ASSERT_TRUE(store_->take_task());
  store_.reset();
  context_.reset();

  // Its last heartbeat came before the restart, however long ago: the
  // runner has the whole time-out from the start on, and not a moment more.
  {
    const Clock::time_point before = Clock::now();
    TaskLives lives(dir_.path() / "tasks");
    const Clock::time_point after = Clock::now();
    EXPECT_EQ(lives.take_lost(kTimeOut, before + kTimeOut - std::chrono::milliseconds(1)),
              std::vector<std::string>{});
    // A heartbeat after the restart gives it the whole time-out from then on.
    bool first = true;
    ASSERT_EQ(lives.heartbeat(beating, first, after + kTimeOut / 2), std::optional<bool>(false));
    EXPECT_FALSE(first);  // its heartbeats were known before the restart
    EXPECT_EQ(lives.take_lost(kTimeOut, after + kTimeOut * 3 / 2 - std::chrono::milliseconds(1)),
              std::vector<std::string>{});
    EXPECT_EQ(lives.take_lost(kTimeOut, after + kTimeOut * 3 / 2), std::vector<std::string>{beating});
  }

  // The restarted store: the task runs on, and is still ended once its
  // runner stays silent for the time-out.
  open_store();
  EXPECT_EQ(store_->end_lost(kTimeOut, kLostEnding), std::vector<std::string>{});
  EXPECT_EQ(state(beating), "running");
  EXPECT_EQ(store_->end_lost(std::chrono::milliseconds(0), kLostEnding), std::vector<std::string>{beating});
  EXPECT_EQ(state(beating), "lost");
  EXPECT_EQ(state(quiet), "running");
}

TEST_F(LifeTest, ARestartMendsACancelWhoseOutputWasNotEnded) {
  const std::string id = add(1);
  // A crash after the state was written, before the output was ended.
  TaskLife life = *store_->life(id);
  life.state = TaskState::kCancelled;
  store_.reset();
  context_.reset();
  {
    std::ofstream(dir_.path() / "tasks" / id / kStateFile) << life_to_json(life).dump();
  }
  open_store();
  EXPECT_EQ(output(id), "[RUNNER ERROR] Task cancelled\n[TASK_FAILED]\n");
  EXPECT_FALSE(store_->append_output(id, "late"));
}

TEST(TaskLife, DigestsAndTimesAreWhatTheyClaim) {
  EXPECT_EQ(token_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797627845123LL));
  EXPECT_EQ(utc_time_text(when), "2026-12-18T21:04:05.123Z");
  EXPECT_EQ(parse_utc_time("2026-12-18T21:04:05.123Z"), when);
  EXPECT_EQ(parse_utc_time("2026-12-18T21:04:05Z"), when - std::chrono::milliseconds(123));
  EXPECT_EQ(parse_utc_time("yesterday"), std::nullopt);
  // A damaged state file's times: out of range, or beyond what the clock counts.
  for (const char* text : {"2026-13-18T21:04:05Z", "2026-12-18T24:04:05Z", "2026-12-18T21:04:05.-12Z",
                           "1013-12-18T21:04:06.001Z", "9999-12-31T23:59:59.999Z"}) {
    EXPECT_EQ(parse_utc_time(text), std::nullopt) << text;
    TaskLife life;
    life.state = TaskState::kDone;
    life.started_at = text;
    life.finished_at = "2026-12-18T21:04:05.123Z";
    EXPECT_TRUE(life_summary("t", life, when)["seconds"].is_null()) << text;
  }
  EXPECT_EQ(life_from_json(Json::parse(R"({"state": "sleeping"})")), std::nullopt);
}

}  // namespace
}  // namespace brenlo::server
