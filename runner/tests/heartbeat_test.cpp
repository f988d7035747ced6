/*
 * Runs whole tasks through execute_task against a scripted heartbeat server and a fake Docker, and
 * checks how the server's replies decide the end of a task. Output goes to one fake transport and
 * heartbeats to another, so that each stream can be checked by itself. A gate that opens when
 * `docker run` starts holds back the second and later heartbeats, which ties the scripted replies
 * to the program's state. The rows of kCases hold the replies, the program's script and the
 * expected traces. A separate test classifies single replies without running a task.
 */
#include "runner/heartbeat.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/cancellation.h"
#include "common/temp_file.h"
#include "common/tests/test_support.h"
#include "common/zip_writer.h"
#include "runner/execute_task.h"
#include "runner/tests/fakes.h"

namespace brenlo::runner {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

// Cancels the runner if a test has not ended after a minute, so that a
// fault shows as a failure instead of a hang.
class Watchdog {
 public:
  Watchdog()
      : thread_([this] {
          std::unique_lock<std::mutex> lock(mutex_);
          // wait_for returns the predicate's value, so cancel() runs only when the minute has
          // passed with done_ still false; a spurious wake-up just goes on waiting.
          if (!done_cv_.wait_for(lock, std::chrono::seconds(60), [&] { return done_; })) cancel();
        }) {}
  // Joins the thread before reset_cancel(), so that a cancel() made at the last moment is cleared
  // too and does not reach the next case.
  ~Watchdog() {
    {
      // Setting done_ under the lock keeps the change from falling between the thread's check of
      // it and its going to sleep, where the notification would be lost.
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
    reset_cancel();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  // Declared last because the thread starts during construction and uses the three members above
  // at once; they have to exist before it does.
  std::thread thread_;
};

// Opens once the fake program has been started.
class StartGate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Returns after 30 seconds even if the gate is still closed, and does not tell the caller which
  // happened. The limit is shorter than the watchdog's minute. Once open, the gate stays open, so
  // later calls return without waiting.
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A launcher that opens the gate as it starts `docker run`.
class GatedLauncher : public FakeLauncher {
 public:
  GatedLauncher(StartGate& gate, ProcessScript script, std::map<std::string, ProcessScript> commands)
      : FakeLauncher(std::move(script), std::move(commands)), gate_(gate) {}
  std::unique_ptr<Process> start(const std::vector<std::string>& argv) override {
    std::unique_ptr<Process> process = FakeLauncher::start(argv);
    // Opened only after the base class has returned a process: a start that throws leaves the gate
    // closed, and so do other docker commands such as "ps" or "rm".
    if (argv.size() > 1 && argv[1] == "run") gate_.open();
    return process;
  }

 private:
  StartGate& gate_;
};

// Holds every heartbeat after the first until the program has started, so
// that a reply meant for a running program never comes while the project
// is still being unpacked, however slow the machine is. Used by the task
// thread for the first heartbeat, then by the heartbeat thread alone.
class GatedBeats : public HttpTransport {
 public:
  GatedBeats(FakeTransport& inner, StartGate& gate) : inner_(inner), gate_(gate) {}
  HttpReply post_json(const std::string& url, const std::string& json_body,
                      const std::vector<std::string>& headers = {}) override {
    // The first post sees 0 and passes; the second sees 1 and waits. Holding the first one too
    // would stall the task thread, which has yet to start the program that opens the gate.
    if (posted_++ > 0) gate_.wait();
    return inner_.post_json(url, json_body, headers);
  }
  HttpReply post_form(const std::string& url, const std::vector<FormField>& fields,
                      const std::optional<FormFile>& file) override {
    return inner_.post_form(url, fields, file);
  }
  long get_to_file(const std::string& url, const std::filesystem::path& target) override {
    return inner_.get_to_file(url, target);
  }
  long get_streamed(const std::string& url, const std::function<bool(std::string_view)>& on_data) override {
    return inner_.get_streamed(url, on_data);
  }

 private:
  FakeTransport& inner_;
  StartGate& gate_;
  int posted_ = 0;
};

// Each reply made here matches every heartbeat, so the order in the list decides. With beat(200,
// kRunOn, 2) before beat(200, kCancel), posts one and two are told to run on and the third is the
// cancel.
CannedReply beat(long status, std::string body, int times = 0) {
  return {.url_part = "/heartbeat/", .status = status, .body = std::move(body), .times = times};
}

const char kRunOn[] = R"({"cancel": false})";
const char kCancel[] = R"({"cancel": true})";
const std::vector<std::string> kCancelled = {"[RUNNER ERROR] Task cancelled", "[TASK_FAILED]"};
const std::vector<std::string> kNormalEnd = {"hello", "<zip out.txt>", "[OUTPUT_DONE]", "[TASK_DONE]"};
const ProcessScript kNormal = {.output = {"hello\n"}, .creates = {"out.txt"}};
// Does not end by itself, so a row that uses it ends through a heartbeat. It also creates out.txt:
// the rows expect no "<zip out.txt>", which shows that the files of a stopped program are not
// sent.
const ProcessScript kEndless = {.output = {"hello\n"}, .creates = {"out.txt"}, .runs_until_stopped = true};

struct Case {
  const char* what;
  std::vector<CannedReply> beats{};
  ProcessScript script{};
  std::vector<std::string> sent{};  // what reaches the server, in order
  // Exact only where the replies themselves end the heartbeats. How many a normal run posts
  // depends on timing, so such rows leave it at 0.
  int heartbeats = 0;               // how many are posted (0: at least one)
  bool docker_started = true;
  bool stopped = false;  // the program was stopped
  // Output for the docker commands of the clean-up. In the last row "ps" lists aaa111 and bbb222,
  // but "inspect" shows the work directory only among the mounts of bbb222, so that container
  // alone may be removed.
  std::map<std::string, ProcessScript> commands{};
  std::vector<std::string> removed{};  // containers removed by `docker rm -f`
  // When unset, no heartbeat at all may carry an exit status.
  std::optional<int> exit_reported{};  // the exit status one heartbeat carries
};

// The same reply means different things before and after an accepted heartbeat. A 404, a body that
// is no JSON or another status at the first one ends the heartbeats, and the task runs on to its
// normal end. After an accepted one, a 404 stops the program and nothing more is sent, while a 502
// is passed over: one accepted, two faulty and one cancel make the 4 heartbeats of that row.
// Failed connections do not count as a first reply, so three of them and then a cancel make 4 as
// well.
const Case kCases[] = {
    {.what = "a server that never cancels",
     .beats = {beat(200, kRunOn)},
     .script = kNormal,
     .sent = kNormalEnd,
     .exit_reported = 0},
    {.what = "a program that fails: its exit status goes in a heartbeat",
     .beats = {beat(200, kRunOn)},
     .script = {.output = {"hello\n"}, .exit_status = 3},
     .sent = {"hello", "<zip >", "[OUTPUT_DONE]", "[TASK_FAILED]"},
     .exit_reported = 3},
    {.what = "a cancel at the first heartbeat starts no container",
     .beats = {beat(200, kCancel)},
     .script = kEndless,
     .sent = kCancelled,
     .heartbeats = 1,
     .docker_started = false},
    {.what = "a cancel while the program runs",
     .beats = {beat(200, kRunOn, 2), beat(200, kCancel)},
     .script = kEndless,
     .sent = {"hello", "[RUNNER ERROR] Task cancelled", "[TASK_FAILED]"},
     .heartbeats = 3,
     .stopped = true},
    {.what = "a server without heartbeats (404 at the first)",
     .beats = {beat(404, R"({"error": "Not found"})")},
     .script = kNormal,
     .sent = kNormalEnd,
     .heartbeats = 1},
    {.what = "a first reply that is no JSON",
     .beats = {beat(200, "<html>ok</html>")},
     .script = kNormal,
     .sent = kNormalEnd,
     .heartbeats = 1},
    {.what = "a first reply of another status",
     .beats = {beat(500, kCancel)},
     .script = kNormal,
     .sent = kNormalEnd,
     .heartbeats = 1},
    {.what = "a first reply without a boolean cancel",
     .beats = {beat(200, R"({"cancel": "yes"})")},
     .script = kNormal,
     .sent = kNormalEnd,
     .heartbeats = 1},
    {.what = "a 404 after an accepted heartbeat: the server ended the task",
     .beats = {beat(200, kRunOn, 1), beat(404, "")},
     .script = kEndless,
     .sent = {"hello"},
     .heartbeats = 2,
     .stopped = true},
    {.what = "network errors never end the task",
     .beats = {{.url_part = "/heartbeat/", .fails = true, .times = 3}, beat(200, kCancel)},
     .script = kEndless,
     .sent = {"hello", "[RUNNER ERROR] Task cancelled", "[TASK_FAILED]"},
     .heartbeats = 4,
     .stopped = true},
    {.what = "a reply that is no JSON after an accepted heartbeat is a passing fault",
     .beats = {beat(200, kRunOn, 1), beat(502, "<html>", 2), beat(200, kCancel)},
     .script = kEndless,
     .sent = {"hello", "[RUNNER ERROR] Task cancelled", "[TASK_FAILED]"},
     .heartbeats = 4,
     .stopped = true},
    {.what = "a container that outlives its killed client is removed by its mount",
     .beats = {beat(200, kRunOn, 1), beat(200, kCancel)},
     .script = {.output = {"hello\n"}, .runs_until_stopped = true, .stop_fails = true},
     .sent = {"hello", "[RUNNER ERROR] Task cancelled", "[TASK_FAILED]"},
     .heartbeats = 2,
     .stopped = true,
     .commands = {{"ps", {.output = {"aaa111\nbbb222\n"}}},
                  {"inspect", {.output = {"[\"aaa111\",\"/data\"]\n[\"bbb222\",\"/x\",\"{workdir}\"]\n"}}},
                  {"rm", {}}},
     .removed = {"bbb222"}},
};

// GoogleTest finds this by argument-dependent lookup and names the row in a failure instead of
// dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class HeartbeatReplies : public ::testing::TestWithParam<Case> {};

TEST_P(HeartbeatReplies, DecideHowTheTaskEnds) {
  const Case& c = GetParam();
  // Made first and so destroyed last: it still watches while the other objects are torn down.
  Watchdog watchdog;
  TempPath dir(make_temp_dir());
  TaskRecord task = one_file_task(dir.path());
  FakeTransport http, beats;
  beats.replies = c.beats;
  StartGate gate;
  GatedBeats gated_beats(beats, gate);
  GatedLauncher docker(gate, c.script, c.commands);
  TaskOptions options;
  options.heartbeat_http = &gated_beats;
  options.token = "rtok";
  // Short enough for the scripted replies to be used up quickly once the gate is open.
  options.heartbeat_interval = std::chrono::milliseconds(5);

  // A failed, cancelled or abandoned task is an ordinary return here; the difference shows only in
  // what was sent and stopped.
  EXPECT_NO_THROW(execute_task(http, docker, "http://s", task, HostInfo{false, 1000, 100}, options));

  EXPECT_EQ(http.sent(), c.sent);
  // The output transport may be used from one thread at a time, so a heartbeat sent through it
  // would break that rule.
  for (const FakeRequest& r : http.requests) EXPECT_EQ(r.url.find("/heartbeat/"), std::string::npos) << r.url;
  ASSERT_FALSE(beats.requests.empty());
  if (c.heartbeats) {
    EXPECT_EQ(beats.requests.size(), static_cast<size_t>(c.heartbeats));
  }
  std::vector<int> exits;
  for (size_t i = 0; i < beats.requests.size(); ++i) {
    const FakeRequest& r = beats.requests[i];
    EXPECT_EQ(r.url, "http://s/heartbeat/t1");
    Json body = Json::parse(r.body);
    // The exit status is taken out of the body so that the rest can be compared as a whole; a
    // field other than the token then fails the test.
    if (auto it = body.find("exit_status"); it != body.end()) {
      exits.push_back(it->get<int>());
      body.erase("exit_status");
    }
    EXPECT_EQ(body, Json::parse(R"({"token": "rtok"})"));
  }
  // Compares the whole list, so an exit status reported twice fails as one never reported does.
  EXPECT_EQ(exits, c.exit_reported ? std::vector<int>{*c.exit_reported} : std::vector<int>{});
  std::vector<std::vector<std::string>> runs, removals;
  for (const auto& argv : docker.started) {
    if (argv[1] == "run") runs.push_back(argv);
    if (argv[1] == "rm") removals.push_back(argv);
  }
  EXPECT_EQ(runs.size(), c.docker_started ? 1u : 0u);
  EXPECT_EQ(docker.stops, c.stopped ? 1 : 0);
  EXPECT_FALSE(docker.destroyed_running);
  std::vector<std::vector<std::string>> expected_removals;
  for (const std::string& id : c.removed) expected_removals.push_back({"docker", "rm", "-f", id});
  EXPECT_EQ(removals, expected_removals);
  // The project archive has to be gone however the task ended, even if no container was started.
  EXPECT_FALSE(fs::exists(task.archive_file));
  // work_dir() is read from the last `docker run`, so without one there is no directory to ask
  // about.
  if (c.docker_started) {
    EXPECT_FALSE(fs::exists(docker.work_dir()));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HeartbeatReplies, ::testing::ValuesIn(kCases));

// A 404 is kGone whatever its body, while a 200 counts only with a boolean "cancel"; further
// fields are ignored. The result does not depend on earlier heartbeats, which are left for the
// caller to weigh.
TEST(HeartbeatReply, IsClassifiedByStatusAndBody) {
  struct Row {
    long status;
    const char* body;
    HeartbeatReply expected;
  };
  const Row rows[] = {
      {200, R"({"cancel": false})", HeartbeatReply::kRunOn},
      {200, R"({"cancel": true, "later": 1})", HeartbeatReply::kCancel},
      {404, R"({"error": "Unknown task"})", HeartbeatReply::kGone},
      {404, "", HeartbeatReply::kGone},
      {200, "", HeartbeatReply::kUnexpected},
      {200, "[true]", HeartbeatReply::kUnexpected},
      {200, R"({"cancel": 1})", HeartbeatReply::kUnexpected},
      {200, "{}", HeartbeatReply::kUnexpected},
      {403, R"({"error": "Unauthorized"})", HeartbeatReply::kUnexpected},
      {204, "", HeartbeatReply::kUnexpected},
  };
  for (const Row& row : rows)
    EXPECT_EQ(classify_heartbeat_reply(HttpReply{row.status, row.body, {}}), row.expected) << row.status << row.body;
}

}  // namespace
}  // namespace brenlo::runner
