#include <gtest/gtest.h>

#include "runner/poll.h"

namespace brenlo {
namespace {

TEST(ArchiveUrl, RelativeAndAbsolute) {
  EXPECT_EQ(archive_url("http://h:5000", "/download/x"), "http://h:5000/download/x");
  EXPECT_EQ(archive_url("http://h:5000/", "/download/x"), "http://h:5000/download/x");
  EXPECT_EQ(archive_url("http://h:5000///", "/download/x"), "http://h:5000/download/x");
  EXPECT_EQ(archive_url("http://h/base/", "/download/x"), "http://h/base/download/x");
  EXPECT_EQ(archive_url("http://h:5000/", "https://files.example/a.zip"), "https://files.example/a.zip");
}

TEST(PollingLoop, PausesOnlyAfterAPollThatBroughtNoTaskAndWasNotHeld) {
  // Script of poll results: task, none, task, task, none held by the
  // server, none, then stop.
  struct Step {
    bool task;
    bool held;
  };
  const std::vector<Step> script = {{true, false}, {false, false}, {true, false},
                                    {true, true},  {false, true},  {false, false}};
  size_t polls = 0;
  std::vector<std::string> events;
  PollingLoop loop;
  loop.poll = [&] {
    const Step step = script.at(polls++);
    events.push_back("poll");
    PollResult result;
    result.held = step.held;
    if (step.task) {
      result.task.emplace();
      result.task->id = "t" + std::to_string(polls);
    }
    return result;
  };
  loop.execute = [&](const TaskRecord& t) { events.push_back("run " + t.id); };
  loop.pause = [&](std::chrono::milliseconds d) {
    events.push_back("pause " + std::to_string(d.count()));
    return polls < script.size();
  };
  run_polling_loop(loop);
  std::vector<std::string> expected = {"poll", "run t1", "poll", "pause 2000", "poll", "run t3", "poll",
                                       "run t4", "poll", "pause 0", "poll", "pause 2000"};
  EXPECT_EQ(events, expected);
}

}  // namespace
}  // namespace brenlo
