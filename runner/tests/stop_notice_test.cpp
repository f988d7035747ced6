// A stopped runner's last words: the task given back before its program
// began, else (or when the server does not take it back) its closing lines.
#include "runner/stop_notice.h"

#include <gtest/gtest.h>

#include "runner/tests/fakes.h"

namespace brenlo::runner {
namespace {

using test_support::CannedReply;
using test_support::FakeTransport;

// One stopped task, the server's answers and the addresses that must be asked. The task is given
// by position as its id, the number of lines already posted and whether its program began.
struct StopCase {
  const char* what;
  StoppedTask task;
  std::vector<CannedReply> replies;
  std::vector<std::string> urls;  // asked, in order
};

// The same address twice, because the error line and the failure marker each travel in a request
// of their own.
const std::vector<std::string> kEnd = {"http://s/submit_output/t1", "http://s/submit_output/t1"};

// Giving back is tried only when no program began and no line was posted. A 204 settles it, while
// 404 and 409 lead on to the two closing lines. When the server does not answer at all, nothing
// more is sent after the first attempt.
const StopCase kStopCases[] = {
    {"not begun: given back", {"t1", 0, false}, {{.url_part = "/give_back/", .status = 204}}, {"http://s/give_back/t1"}},
    {"not begun, a server without give-back",
     {"t1", 0, false},
     {{.url_part = "/give_back/", .status = 404}},
     {"http://s/give_back/t1", kEnd[0], kEnd[1]}},
    {"not begun, refused (begun or ended meanwhile)",
     {"t1", 0, false},
     {{.url_part = "/give_back/", .status = 409}},
     {"http://s/give_back/t1", kEnd[0], kEnd[1]}},
    {"not begun, the server not answering", {"t1", 0, false}, {{.url_part = "/", .fails = true}},
     {"http://s/give_back/t1"}},
    {"begun", {"t1", 3, true}, {}, kEnd},
    {"lines posted though no program (never given back)", {"t1", 2, false}, {}, kEnd},
};

class StopNotice : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopNotice, GivesBackOrEndsTheTask) {
  const StopCase& c = GetParam();
  FakeTransport http;
  http.replies = c.replies;
  tell_runner_stopped(http, "http://s", "tok", c.task);
  std::vector<std::string> urls;
  for (const auto& r : http.requests) urls.push_back(r.url);
  EXPECT_EQ(urls, c.urls);
  if (!urls.empty() && urls[0] == "http://s/give_back/t1") {
    EXPECT_EQ(http.requests[0].body, R"({"token":"tok"})");
  }
  // Ending at the submit address means the closing lines were sent, so the error line is the last
  // request but one. Its sequence number continues from what the task had posted: numbers start at
  // 0, so after three lines (0, 1, 2) it carries 3.
  if (urls.back() == kEnd[1]) {
    EXPECT_EQ(http.sent(), (std::vector<std::string>{"[RUNNER ERROR] Runner stopped", "[TASK_FAILED]"}));
    const std::string first = "Brenlo-Line-Seq: " + std::to_string(c.task.lines_posted);
    EXPECT_EQ(http.requests[urls.size() - 2].headers, std::vector<std::string>{first});
  }
}

// The 409 forces the longest path, so that the give-back and both closing lines are seen carrying
// the hand-out header. The tasks in the table have no hand-out id, and the header comparison above
// expects none there.
TEST(StopNoticeHandout, EveryRequestNamesTheHandOut) {
  FakeTransport http;
  http.replies = {{.url_part = "/give_back/", .status = 409}};
  tell_runner_stopped(http, "http://s", "tok", StoppedTask{"t1", 0, false, "h-1"});
  ASSERT_EQ(http.requests.size(), 3u);
  EXPECT_EQ(http.requests[0].headers, std::vector<std::string>{"Brenlo-Handout: h-1"});
  EXPECT_EQ(http.requests[1].headers, (std::vector<std::string>{"Brenlo-Line-Seq: 0", "Brenlo-Handout: h-1"}));
  EXPECT_EQ(http.requests[2].headers, (std::vector<std::string>{"Brenlo-Line-Seq: 1", "Brenlo-Handout: h-1"}));
}

// Names the cases by index, since their descriptions contain spaces and punctuation that a test
// name may not have.
INSTANTIATE_TEST_SUITE_P(Cases, StopNotice, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace brenlo::runner
