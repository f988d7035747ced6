// The metrics registry: its exposition text and its counts under many threads.
#include "server/service/metrics.h"

#include <gtest/gtest.h>

#include "brenlo_version.h"

#include <string>
#include <thread>
#include <vector>

namespace brenlo::server {
namespace {

// The value of the sample line that begins with `series` followed by a space.
std::string sample(const std::string& text, const std::string& series) {
  // The newline put before both strings lets a series on the very first line match, and keeps a
  // name inside a "# TYPE" line from matching. The space at the end stops a name from matching a
  // longer one.
  const std::string head = "\n" + series + " ";
  const size_t at = ("\n" + text).find(head);
  if (at == std::string::npos) return "missing";
  // Positions in the lengthened string are one ahead of those in text, hence the minus one. For
  // series "a" in "a 1\n", head has 3 characters and at is 0, so begin is 2, where the 1 stands.
  const size_t begin = at + head.size() - 1;
  return text.substr(begin, text.find('\n', begin) - begin);
}

TEST(Metrics, LabelValuesAreEscaped) {
  Metrics metrics;
  metrics.request_served("a\\b\"c\nd", 200, std::chrono::milliseconds(1));
  // The backslash is doubled, the quote gets a backslash and the line break becomes a backslash
  // and an n; a raw line break would split the sample in two. The lookup compares the whole label
  // text, so code must come before route.
  EXPECT_EQ(sample(metrics.text(0), "brenlo_http_requests_total{code=\"200\",route=\"a\\\\b\\\"c\\nd\"}"), "1");
}

TEST(Metrics, BuildInfoRefusedPollsAndTheProcess) {
  Metrics metrics;
  metrics.runner_refused();
  metrics.runner_refused();
  const std::string text = metrics.text(0);
  EXPECT_EQ(sample(text, "brenlo_build_info{version=\"" BRENLO_VERSION "\"}"), "1");
  EXPECT_NE(text.find("# TYPE brenlo_build_info gauge\n"), std::string::npos);
  EXPECT_EQ(sample(text, "brenlo_runner_polls_refused_total"), "2");
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
                           "process_max_fds", "process_start_time_seconds"}) {
    // A series that is absent yields "missing", on which std::stod throws, so the test fails then
    // too.
    EXPECT_GT(std::stod(sample(text, name)), 0) << name;
  }
}

// Task a counts as done at its first marker, and its later one changes nothing. For b the leading
// space keeps the first text from being a marker, so it counts as failed. Task c leaves the
// running count by its requeue, without an outcome.
TEST(Metrics, OnlyTheFirstTerminalMarkerOfAHandedOutTaskFinishesIt) {
  Metrics metrics;
  metrics.task_handed_out("a");
  metrics.task_handed_out("b");
  metrics.task_handed_out("c");
  metrics.output_stored("a", "one\n[TASK_DONE]\nafter");
  metrics.output_stored("a", "[TASK_FAILED]");
  metrics.output_stored("b", " [TASK_DONE]");
  metrics.output_stored("b", "[TASK_FAILED]");
  metrics.output_stored("never-handed-out", "[TASK_DONE]");
  metrics.task_requeued("c");
  const std::string text = metrics.text(0);
  EXPECT_EQ(sample(text, "brenlo_tasks_finished_total{outcome=\"done\"}"), "1");
  EXPECT_EQ(sample(text, "brenlo_tasks_finished_total{outcome=\"failed\"}"), "1");
  EXPECT_EQ(sample(text, "brenlo_tasks_running"), "0");
  // Lines are counted whatever their task's state: three from the first text of a, then one from
  // each of the four other calls.
  EXPECT_EQ(sample(text, "brenlo_output_lines_total"), "7");
}

TEST(Metrics, TasksTheServerEndsAreCountedByReasonAndRunNoMore) {
  Metrics metrics;
  metrics.task_handed_out("a");
  metrics.task_handed_out("b");
  metrics.task_cancelled("a");
  // This task was never handed out: it adds to the cancelled count but must not lower the running
  // count, which would otherwise end below 0.
  metrics.task_cancelled("queued");
  metrics.task_lost("b");
  const std::string text = metrics.text(0);
  EXPECT_EQ(sample(text, "brenlo_tasks_ended_total{reason=\"cancelled\"}"), "2");
  EXPECT_EQ(sample(text, "brenlo_tasks_ended_total{reason=\"lost\"}"), "1");
  EXPECT_EQ(sample(text, "brenlo_tasks_running"), "0");
}

// A runner is told apart by token and address together, so these four polls make three runners.
// Times are passed in, so nothing sleeps. At 61 seconds only the runner that polled again at 30
// remains, and at 91 it is gone as well.
TEST(Metrics, ARunnerCountsForAMinuteAfterItsLastPoll) {
  Metrics metrics;
  const auto start = Metrics::Clock::now();
  metrics.runner_polled("t1", "10.0.0.1", start);
  metrics.runner_polled("t1", "10.0.0.1", start + std::chrono::seconds(30));
  metrics.runner_polled("t1", "10.0.0.2", start);
  metrics.runner_polled("t2", "10.0.0.1", start);
  EXPECT_EQ(sample(metrics.text(0, start + std::chrono::seconds(59)), "brenlo_runners_seen"), "3");
  EXPECT_EQ(sample(metrics.text(0, start + std::chrono::seconds(61)), "brenlo_runners_seen"), "1");
  EXPECT_EQ(sample(metrics.text(0, start + std::chrono::seconds(91)), "brenlo_runners_seen"), "0");
}

TEST(Metrics, DurationsFallIntoCumulativeBuckets) {
  Metrics metrics;
  metrics.request_served("get_task", 200, std::chrono::microseconds(500));
  metrics.request_served("get_task", 200, std::chrono::milliseconds(3));
  metrics.request_served("get_task", 403, std::chrono::seconds(1000));
  const std::string text = metrics.text(0);
  // Left open after le= so that each check can add its own bound and the closing brace.
  const std::string bucket = "brenlo_http_request_duration_seconds_bucket{route=\"get_task\",le=";
  EXPECT_EQ(sample(text, bucket + "\"0.001\"}"), "1");
  EXPECT_EQ(sample(text, bucket + "\"0.005\"}"), "2");
  // A bucket holds all durations up to its bound: 0.5 ms is in the first, 3 ms joins it at 0.005,
  // and the 1000 seconds lie beyond 300 and show only in +Inf. The histogram is kept by route
  // alone, so the 403 falls in with the two 200s.
  EXPECT_EQ(sample(text, bucket + "\"300\"}"), "2");
  EXPECT_EQ(sample(text, bucket + "\"+Inf\"}"), "3");
  EXPECT_EQ(sample(text, "brenlo_http_request_duration_seconds_count{route=\"get_task\"}"), "3");
  EXPECT_EQ(sample(text, "brenlo_http_requests_total{code=\"403\",route=\"get_task\"}"), "1");
}

// Run under ThreadSanitizer too: every call from many threads while scraping.
TEST(Metrics, ManyThreadsAtOnceLoseNoCount) {
  Metrics metrics;
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&metrics, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread and step make the id unique, so no task's marker is taken for a second one of
        // another task.
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        // The returned object must have a name to live until the end of the step; the open streams
        // are back at 0 once all of them are gone.
        auto open = metrics.stream_opened();
        metrics.task_submitted();
        metrics.task_handed_out(id);
        metrics.runner_polled("tok", std::to_string(t));
        // Odd steps end as done and even ones as failed, so kEach must stay even for the halves to
        // be exact: 2000 of 4000 each.
        metrics.output_stored(id, i % 2 ? "[TASK_DONE]" : "[TASK_FAILED]");
        metrics.stream_sent(12);
        metrics.request_served("submit_output", 204, std::chrono::microseconds(i));
      }
    });
  }
  // The text is thrown away, as its counts are still moving; the scraper is there to read while
  // the others write.
  std::thread scraper([&metrics] {
    for (int i = 0; i < 50; ++i) (void)metrics.text(3);
  });
  for (auto& thread : threads) thread.join();
  scraper.join();
  const std::string text = metrics.text(3);
  const std::string all = std::to_string(kThreads * kEach);
  const std::string half = std::to_string(kThreads * kEach / 2);
  EXPECT_EQ(sample(text, "brenlo_tasks_submitted_total"), all);
  EXPECT_EQ(sample(text, "brenlo_tasks_finished_total{outcome=\"done\"}"), half);
  EXPECT_EQ(sample(text, "brenlo_tasks_finished_total{outcome=\"failed\"}"), half);
  EXPECT_EQ(sample(text, "brenlo_tasks_running"), "0");
  EXPECT_EQ(sample(text, "brenlo_streams_open"), "0");
  // The token is the same throughout and the address is the thread's number, which makes 8
  // runners, provided the last scrape comes within a minute of their last polls.
  EXPECT_EQ(sample(text, "brenlo_runners_seen"), std::to_string(kThreads));
  EXPECT_EQ(sample(text, "brenlo_stream_bytes_sent_total"), std::to_string(kThreads * kEach * 12));
  EXPECT_EQ(sample(text, "brenlo_http_requests_total{code=\"204\",route=\"submit_output\"}"), all);
  // The queue length is not counted by the registry but is the number handed to text.
  EXPECT_EQ(sample(text, "brenlo_queue_length"), "3");
}

}  // namespace
}  // namespace brenlo::server
