/*
 * Drives poll_task against a FakeTransport with canned replies and checks both directions: the
 * request that goes out, and the PollResult and closing lines that follow from the answer. A table
 * of cases feeds one parameterized test, which replays the poll, an optional archive download and
 * the posts that end a task the runner could not take. Separate tests pin the exact poll body, the
 * joining of server and archive addresses, and the order of poll, run and pause in
 * run_polling_loop, whose callbacks here record events instead of doing work.
 */
#include "runner/poll.h"

#include <gtest/gtest.h>

#include "common/tests/test_support.h"
#include "runner/tests/fakes.h"

namespace brenlo::runner {
namespace {

using namespace test_support;

// One exchange and its expected outcome, filled by position in the table. The order of replies
// matters: the test reads the expected status from the first one, so that must answer the poll,
// and decides from the last one whether a download must have happened.
struct PollCase {
  const char* what;
  std::vector<CannedReply> replies{};
  bool task;  // a task comes back, with the archive's bytes in its file
  // Expected PollResult::held. It takes more than the header: the "<html>" reply carries wait=25
  // and still counts as not held.
  bool held;
  std::vector<std::string> sent{};  // what reaches the server after the poll and the download
};

// The id, entry and download address are repeated as literals in the test body, so they have to
// change together.
const char kTask[] = R"({"task": {"id": "t1", "entry": "run.py", "archive": "/download/t1"}})";
// Echoes the "Prefer: wait=25" that the poll sends. An answer of wait=0 also carries the header
// but is expected to count as not held.
const std::vector<HttpHeader> kHeld = {{"Preference-Applied", "wait=25"}};

// Answers the poll only; a case that goes on to the download adds a second reply. The designated
// initializers must keep the order in which CannedReply declares its fields.
CannedReply poll_reply(const std::string& body, std::vector<HttpHeader> headers = {}) {
  return {.url_part = "/get_task", .status = 200, .body = body, .headers = std::move(headers)};
}

// A task without an id posts nothing, as there is no task address to post to, while one with an id
// but no usable archive is ended with an error line and the failure marker. The two failed
// downloads differ in held: a 404 is still an answer and leaves it true, a broken connection turns
// it false although the poll itself was held.
const PollCase kPollCases[] = {
    {"no task", {poll_reply(R"({"task": null})")}, false, false, {}},
    {"no task, held by the server", {poll_reply(R"({"task": null})", kHeld)}, false, true, {}},
    {"no task, nothing held (wait=0)", {poll_reply("{}", {{"preference-applied", "wait=0"}})}, false, false, {}},
    {"a task", {poll_reply(kTask), {.url_part = "/download/t1", .body = "zip bytes"}}, true, false, {}},
    {"a task after a held poll", {poll_reply(kTask, kHeld), {.url_part = "/download/t1", .body = "zip bytes"}}, true,
     true, {}},
    {"a refused token", {{.url_part = "/get_task", .status = 403, .body = R"({"error": "Invalid token"})"}}, false,
     false, {}},
    {"no server", {{.url_part = "/get_task", .fails = true}}, false, false, {}},
    {"a reply that is no JSON", {poll_reply("<html>", kHeld)}, false, false, {}},
    {"a reply that is no object", {poll_reply("[1]")}, false, false, {}},
    {"a task that is no object", {poll_reply(R"({"task": "t1"})")}, false, false, {}},
    {"a task without an id", {poll_reply(R"({"task": {"archive": "/download/x"}})")}, false, false, {}},
    {"a task without an archive",
     {poll_reply(R"({"task": {"id": "t1"}})")},
     false,
     false,
     {"[RUNNER ERROR] the task names no project archive", "[TASK_FAILED]"}},
    {"a task with a malformed field",
     {poll_reply(R"({"task": {"id": "t1", "archive": "/download/t1", "auto_install": "yes"}})", kHeld)},
     false,
     false,
     {"[RUNNER ERROR] the task's \"auto_install\" is not true or false", "[TASK_FAILED]"}},
    // The server held the poll and then handed out a task: the next poll
    // may follow at once even though the task could not be had.
    {"an archive the server does not have",
     {poll_reply(kTask, kHeld), {.url_part = "/download/t1", .status = 404, .body = "gone"}},
     false,
     true,
     {"[RUNNER ERROR] cannot fetch the project archive: HTTP status 404", "[TASK_FAILED]"}},
    {"an archive whose download breaks off",
     {poll_reply(kTask, kHeld), {.url_part = "/download/t1", .fails = true}},
     false,
     false,
     {"[RUNNER ERROR] cannot fetch the project archive: connection refused", "[TASK_FAILED]"}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PollCase; without it a failing case would be printed as raw bytes.
void PrintTo(const PollCase& c, std::ostream* os) { *os << c.what; }

class PollTask : public ::testing::TestWithParam<PollCase> {};

// Compares the whole string, which pins the order of the keys too. With an identity the body has a
// "name"; the poll in the test below gives none and the key is absent.
TEST(PollBody, SaysNameLabelsAndWhatItUnderstands) {
  EXPECT_EQ(poll_body("tok", RunnerIdentity{"gpu-box", {"gpu", "a100"}}),
            R"({"token":"tok","name":"gpu-box","labels":["gpu","a100"],)"
            R"("understands":["labels","arguments","environment","time_limit","handout"]})");
}

TEST_P(PollTask, TakesTheTaskOrEndsItOnTheServer) {
  const PollCase& c = GetParam();
  FakeTransport http;
  http.replies = c.replies;
  PollResult result = poll_task(http, "http://s", "tok");

  // Fatal on purpose: the next line indexes the first request.
  ASSERT_FALSE(http.requests.empty());
  const FakeRequest& poll = http.requests[0];
  EXPECT_EQ(poll.url, "http://s/get_task");
  // The token, and the needs this runner understands (no name, no labels given).
  EXPECT_EQ(poll.body, R"({"token":"tok","labels":[],)"
                       R"("understands":["labels","arguments","environment","time_limit","handout"]})");
  EXPECT_EQ(poll.headers, std::vector<std::string>{"Prefer: wait=25"});
  EXPECT_EQ(result.held, c.held);
  EXPECT_EQ(result.task.has_value(), c.task);
  // A connection that fails has no HTTP status and is expected as 0. Otherwise the status is that
  // of the poll, not of the download: where the archive gives 404, the poll's 200 is still
  // expected here.
  EXPECT_EQ(result.status, c.replies.front().fails ? 0 : c.replies.front().status);  // 403: the token refused
  if (result.task) {
    EXPECT_EQ(result.task->id, "t1");
    EXPECT_EQ(result.task->entry, "run.py");
    EXPECT_EQ(read_file(result.task->archive_file), "zip bytes");
    EXPECT_EQ(result.task->archive_file.extension(), ".zip");
    // The archive is still on disk after poll_task has returned, so the test has to delete it.
    std::filesystem::remove(result.task->archive_file);
  }
  // A GET may only be the archive download, and it must happen exactly in the cases whose last
  // canned reply is for it. The task without an id names "/download/x", yet nothing may be fetched
  // for it.
  bool downloaded = false;
  for (const FakeRequest& r : http.requests) {
    if (r.method != "GET") continue;
    EXPECT_EQ(r.url, "http://s/download/t1");
    downloaded = true;
  }
  EXPECT_EQ(downloaded, std::string(c.replies.back().url_part) == "/download/t1");
  // Starts at 1 because request 0 is the poll, which goes to another address.
  for (size_t i = 1; i < http.requests.size(); ++i)
    if (http.requests[i].method == "POST") {
      EXPECT_EQ(http.requests[i].url, "http://s/submit_output/t1");
    }
  EXPECT_EQ(http.sent(), c.sent);
}

INSTANTIATE_TEST_SUITE_P(Cases, PollTask, ::testing::ValuesIn(kPollCases));

// Slashes at the end of the server address collapse, so one slash is left at the joint, and a path
// such as "/base" is kept rather than replaced by the leading slash of the archive path. A full
// URL is used as it is.
TEST(ArchiveUrl, RelativeAndAbsolute) {
  EXPECT_EQ(archive_url("http://h:5000", "/download/x"), "http://h:5000/download/x");
  EXPECT_EQ(archive_url("http://h:5000/", "/download/x"), "http://h:5000/download/x");
  EXPECT_EQ(archive_url("http://h:5000///", "/download/x"), "http://h:5000/download/x");
  EXPECT_EQ(archive_url("http://h/base/", "/download/x"), "http://h/base/download/x");
  EXPECT_EQ(archive_url("http://h:5000/", "https://files.example/a.zip"), "https://files.example/a.zip");
}

// The loop can end only through a pause that returns false, and no pause follows a task. The
// script must therefore end with a poll that brings none; otherwise the loop would poll once more
// than the script has steps.
TEST(PollingLoop, PausesOnlyAfterAPollThatBroughtNoTaskAndWasNotHeld) {
  // Script of poll results: task, none, task, task, none held by the
  // server, none, then stop.
  struct Step {
    bool task;
    bool held;
  };
  const std::vector<Step> script = {{true, false}, {false, false}, {true, false},
                                    {true, true},  {false, true},  {false, false}};
  // Counts the polls made so far. It serves as the index into the script, as the number in the
  // task ids and as the test for stopping.
  size_t polls = 0;
  std::vector<std::string> events;
  PollingLoop loop;
  loop.poll = [&] {
    // at() throws when the loop polls beyond the script, where operator[] would read past its end.
    const Step step = script.at(polls++);
    events.push_back("poll");
    PollResult result;
    result.held = step.held;
    if (step.task) {
      result.task.emplace();
      // The counter has already moved on, so the first poll yields "t1" and the third "t3"; the
      // numbers skip polls without a task.
      result.task->id = "t" + std::to_string(polls);
    }
    return result;
  };
  loop.execute = [&](const TaskRecord& t) { events.push_back("run " + t.id); };
  loop.pause = [&](std::chrono::milliseconds d) {
    events.push_back("pause " + std::to_string(d.count()));
    // False once the script is used up: after the sixth poll, 6 < 6 ends the loop.
    return polls < script.size();
  };
  run_polling_loop(loop);
  // A held poll without a task still calls pause, but with 0 ms, so the loop gets its chance to
  // stop there too. Only the polls that were neither held nor brought a task wait the 2000 ms.
  std::vector<std::string> expected = {"poll", "run t1", "poll", "pause 2000", "poll", "run t3", "poll",
                                       "run t4", "poll", "pause 0", "poll", "pause 2000"};
  EXPECT_EQ(events, expected);
}

}  // namespace
}  // namespace brenlo::runner
