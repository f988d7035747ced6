/*
 * Task summaries are turned into status lines, task id prefixes into whole ids, and a task's exit
 * status into a notice. The formatting tests work on JSON alone. The others use a fake transport
 * whose reply can be changed between calls and which records each URL, so they can tell an answer
 * that needed a question to the server from one settled without it.
 */
#include "client/task_commands.h"

#include <gtest/gtest.h>

#include <sstream>

#include "client/usage_error.h"

namespace brenlo::client {
namespace {

TEST(StatusLine, ShowsEachColumnAndADashForWhatIsNotKnown) {
  struct Case {
    Json seconds;
    const char* text;
  };
  // Under a minute the time has one decimal; above that it is cut, not rounded: 75.9 gives 1m 15s,
  // and 3725, which is 1 h 2 min 5 s, loses its seconds. A negative time shows as zero, while null
  // or a string shows as a dash.
  const Case cases[] = {{nullptr, "-"}, {0.0, "0.0s"}, {5.3, "5.3s"}, {75.9, "1m 15s"}, {3725.0, "1h 02m"},
                        {-1.0, "0.0s"}, {"x", "-"}};
  for (const Case& c : cases) EXPECT_EQ(run_time_text(c.seconds), c.text) << c.seconds.dump();

  const Json queued = Json::parse(R"({"task_id": "t1", "state": "queued", "runner": null,
      "submitted_at": "2026-12-18T21:04:05.123Z", "started_at": null, "finished_at": null, "seconds": null})");
  const std::string line = status_line(queued);
  EXPECT_EQ(line.substr(0, 2), "t1");
  EXPECT_NE(line.find(" queued "), std::string::npos);
  // The dash between spaces stands for a column without a value, such as the null runner.
  EXPECT_NE(line.find(" - "), std::string::npos);
  EXPECT_NE(line.find("2026-12-18T21:04:05.123Z"), std::string::npos);
  // The summary has no exit_status at all, and the last column still gets its dash.
  EXPECT_EQ(line.substr(line.size() - 1), "-");
  // A malformed summary still gives a line.
  EXPECT_FALSE(status_line(Json::object()).empty());
}


TEST(StatusLine, TheHeaderNamesEachColumnAboveIt) {
  const Json done = Json::parse(R"({"task_id": "t1", "state": "failed", "runner": "gpu-box",
      "submitted_at": "2026-12-18T21:04:05.123Z", "seconds": 5.3, "exit_status": 3})");
  const std::string header = status_header();
  const std::string line = status_line(done);
  // Equal offsets mean that a heading starts in the same column as its value, so a change of width
  // must be made in both functions.
  EXPECT_EQ(header.find("STATE"), line.find("failed"));
  EXPECT_EQ(header.find("RUNNER"), line.find("gpu-box"));
  EXPECT_EQ(header.find("SUBMITTED"), line.find("2026-"));
  EXPECT_EQ(header.find("RUN TIME"), line.find("5.3s"));
  // The exit status is one digit and ends the line, so its column starts at the last character.
  EXPECT_EQ(header.find("EXIT"), line.size() - 1);
  EXPECT_EQ(line.back(), '3');
}

// Answers POST /status with a scripted list and counts the questions.
class StatusList : public HttpTransport {
 public:
  HttpReply reply;
  std::vector<std::string> urls;
  HttpReply post_json(const std::string& url, const std::string& body, const std::vector<std::string>&) override {
    urls.push_back(url);
    EXPECT_EQ(body, R"({"token":"tok"})");
    return reply;
  }
  HttpReply post_form(const std::string&, const std::vector<FormField>&, const std::optional<FormFile>&) override {
    return {};
  }
  long get_to_file(const std::string&, const std::filesystem::path&) override { return 0; }
  long get_streamed(const std::string&, const std::function<bool(std::string_view)>&) override { return 0; }
};

TEST(TaskPrefix, ResolvesAmongTheTokensOwnTasksOnly) {
  // The first two ids share their first seven characters: "71d5e6" fits both, "71d5e6f1" only the
  // first.
  const std::string a = "71d5e6f1-0000-4000-8000-000000000001";
  const std::string b = "71d5e6f2-0000-4000-8000-000000000002";
  const std::string c = "0b0e5b8e-3c1a-4a57-9d55-2a8a4f1e9c99";
  StatusList http;
  http.reply = {200, R"({"tasks": [{"task_id": ")" + a + R"(", "state": "done"}, {"task_id": ")" + b +
                         R"(", "state": "queued"}, {"task_id": ")" + c + R"(", "state": "done"}]})", {}};
  EXPECT_EQ(resolve_task_id(http, "http://s", "tok", "71d5e6f1"), a);
  EXPECT_EQ(resolve_task_id(http, "http://s", "tok", "0B0E5B"), c);  // any case
  // One question per prefix: the list is not kept between calls.
  EXPECT_EQ(http.urls, (std::vector<std::string>{"http://s/status", "http://s/status"}));
  // A whole id needs no question.
  EXPECT_EQ(resolve_task_id(http, "http://s", "tok", b), b);
  EXPECT_EQ(http.urls.size(), 2u);
  try {
    resolve_task_id(http, "http://s", "tok", "71d5e6");
    FAIL() << "ambiguous";
  } catch (const UsageError& e) {
    const std::string what = e.what();
    // The message lists the matching ids, each on its own line, so the user can copy a longer
    // prefix.
    EXPECT_TRUE(what.starts_with("task id prefix 71d5e6 begins 2 of your tasks; give more of it:\n  " + a)) << what;
    EXPECT_NE(what.find("\n  " + b), std::string::npos) << what;
  }
  // Well formed but matching no task: this is found out only after asking, and has its own error
  // type.
  EXPECT_THROW(resolve_task_id(http, "http://s", "tok", "abcdef"), TaskNotFound);
  // Five characters are refused where six are accepted above.
  EXPECT_THROW(resolve_task_id(http, "http://s", "tok", "71d5e"), UsageError);     // too short
  EXPECT_THROW(resolve_task_id(http, "http://s", "tok", "71d5e6xx"), UsageError);  // not an id's form
  EXPECT_THROW(resolve_task_id(http, "http://s", "tok", "../x/y"), UsageError);
  // Two questions from the first lookups, one for the ambiguous prefix and one for "abcdef". The
  // three malformed prefixes added none, so they are refused before a request is made.
  EXPECT_EQ(http.urls.size(), 4u);
  // A list that cannot be had is a plain error, whether the server lacks it or refuses the token.
  http.reply = {404, R"({"error": "Not found"})", {}};
  EXPECT_THROW(resolve_task_id(http, "http://s", "tok", "71d5e6f1"), std::runtime_error);
  http.reply = {403, R"({"error": "Unauthorized"})", {}};
  EXPECT_THROW(resolve_task_id(http, "http://s", "tok", "71d5e6f1"), std::runtime_error);
}

TEST(ExitStatusNotice, SaysTheProgramsStatusWhenTheServerKeepsIt) {
  StatusList http;
  // Only a number in exit_status is announced. A null, a missing key, a 404 and a body that is not
  // JSON all leave the notice out without an error.
  const struct {
    HttpReply reply;
    const char* said;
  } cases[] = {
      {{200, R"({"state": "failed", "exit_status": 3})", {}}, "ℹ️ The program exited with status 3\n"},
      {{200, R"({"state": "failed", "exit_status": null})", {}}, ""},
      {{200, R"({"state": "failed"})", {}}, ""},
      {{404, R"({"error": "Not found"})", {}}, ""},
      {{200, "<html>", {}}, ""},
  };
  for (const auto& c : cases) {
    http.reply = c.reply;
    std::ostringstream notices;
    exit_status_notice(http, "http://s", "tok", "t1", notices);
    EXPECT_EQ(notices.str(), c.said) << c.reply.body;
  }
  EXPECT_EQ(http.urls.back(), "http://s/status/t1");
}

}  // namespace
}  // namespace brenlo::client
