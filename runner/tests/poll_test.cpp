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

TEST(PollingLoop, PausesOnlyAfterAPollThatBroughtNoTask) {
  // Script of poll results: task, none, task, task, none, then stop.
  std::vector<bool> script = {true, false, true, true, false};
  size_t polls = 0;
  std::vector<std::string> events;
  PollingLoop loop;
  loop.poll = [&]() -> std::optional<TaskRecord> {
    bool has = polls < script.size() && script[polls];
    ++polls;
    events.push_back("poll");
    if (!has) return std::nullopt;
    TaskRecord t;
    t.id = "t" + std::to_string(polls);
    return t;
  };
  loop.execute = [&](const TaskRecord& t) { events.push_back("run " + t.id); };
  loop.pause = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::milliseconds(2000));
    events.push_back("pause");
    return polls < script.size();
  };
  run_polling_loop(loop);
  std::vector<std::string> expected = {"poll", "run t1", "poll", "pause", "poll", "run t3", "poll", "run t4",
                                       "poll", "pause"};
  EXPECT_EQ(events, expected);
}

}  // namespace
}  // namespace brenlo
