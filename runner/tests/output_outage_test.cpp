// The runner's output while the server cannot be reached: posts tried again
// with the same Brenlo-Line-Seq, lines kept in memory, then in a spill file,
// then dropped with a line that says so, the program never blocked, and a
// cancellation that ends it all at once.
#include <poll.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/cancellation.h"
#include "common/json_file.h"
#include "common/protocol.h"
#include "runner/output/line_batcher.h"
#include "runner/output/output_relay.h"
#include "runner/output/output_sender.h"
#include "runner/tests/fakes.h"

namespace brenlo::runner {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using std::chrono::milliseconds;

// Waits of a few milliseconds, so that tests with dozens of failed tries still end quickly.
constexpr OutputRetry kQuickRetry{milliseconds(1), milliseconds(5), milliseconds(200)};

std::vector<std::string> numbered(int count) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) lines.push_back("line " + std::to_string(i));
  return lines;
}

// 17 is the length of "Brenlo-Line-Seq: ". A request without the header gives "none", which no
// number can equal.
std::string seq_of(const FakeRequest& r) {
  for (const std::string& h : r.headers)
    if (h.starts_with("Brenlo-Line-Seq: ")) return h.substr(17);
  return "none";
}

// The files in the temporary directory whose names begin with `prefix`.
std::vector<std::string> files_named(const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path().string());
  return found;
}

// A lost connection, a 5xx other than 507, 408 and 429 leave the post to be tried again; the other
// statuses here are answers, after which the sender moves on. The failure is served three times.
// Retried, that makes three extra requests, 3 + 3 = 6; taken as an answer, it uses up one reply
// for each of the three posts.
TEST(OutputSender, TriesAFailedPostAgainWithTheSameSeqUntilTheServerAnswers) {
  struct Case {
    const char* what;
    CannedReply failure;
    int requests;  // for the three posts
  };
  const Case cases[] = {
      {"no connection", {.url_part = "/submit_output/", .fails = true, .times = 3}, 6},
      {"500", {.url_part = "/submit_output/", .status = 500, .times = 3}, 6},
      {"503 busy", {.url_part = "/submit_output/", .status = 503, .times = 3}, 6},
      {"408", {.url_part = "/submit_output/", .status = 408, .times = 3}, 6},
      {"429", {.url_part = "/submit_output/", .status = 429, .times = 3}, 6},
      {"404 unknown task: an answer", {.url_part = "/submit_output/", .status = 404, .times = 3}, 3},
      {"400: an answer", {.url_part = "/submit_output/", .status = 400, .times = 3}, 3},
      {"507 out of space: an answer, the server ends the task saying so",
       {.url_part = "/submit_output/", .status = 507, .times = 3},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTransport http;
    http.replies = {c.failure};
    OutputSender output(http, "http://s", "t1", kQuickRetry);
    output.post("a\nb");
    output.post("c");
    output.send_line("[TASK_DONE]");
    ASSERT_EQ(http.requests.size(), static_cast<size_t>(c.requests));
    std::vector<std::string> seqs;
    for (const FakeRequest& r : http.requests) {
      EXPECT_EQ(r.url, "http://s/submit_output/t1");
      seqs.push_back(seq_of(r));
    }
    if (c.requests == 6) {
      // The first post is tried four times, three failures and a success, each time with 0. The
      // number counts lines and not posts: "a\nb" holds two lines, so the next post carries 2 and
      // the marker 3.
      EXPECT_EQ(seqs, (std::vector<std::string>{"0", "0", "0", "0", "2", "3"}));
      EXPECT_EQ(http.sent(), (std::vector<std::string>{"a", "b", "c", "[TASK_DONE]"}));
    } else {
      EXPECT_EQ(seqs, (std::vector<std::string>{"0", "2", "3"}));
    }
    EXPECT_EQ(http.seq_problems(), "");
    // Lines the server refused count as posted too, otherwise the numbers of the later posts would
    // differ between the cases.
    EXPECT_EQ(output.lines_posted(), 4u);
  }
}

TEST(OutputSender, NamesTheTasksHandOutInEveryPostWhenTheServerGaveOne) {
  auto handouts_of = [](const FakeTransport& http) {
    std::vector<std::string> named;
    for (const FakeRequest& r : http.requests) {
      std::string value = "none";
      // 16 is the length of "Brenlo-Handout: ".
      for (const std::string& h : r.headers)
        if (h.starts_with("Brenlo-Handout: ")) value = h.substr(16);
      named.push_back(value);
    }
    return named;
  };
  FakeTransport given;
  OutputSender named(given, "http://s", "t1", kQuickRetry);
  // Named before the first post, so both posts must carry it.
  named.name_handout("h-1");
  named.post("a\nb");
  named.post("c");
  EXPECT_EQ(handouts_of(given), (std::vector<std::string>{"h-1", "h-1"}));
  FakeTransport none;  // a server that gave no token: no header
  OutputSender plain(none, "http://s", "t1", kQuickRetry);
  plain.post("a");
  EXPECT_EQ(handouts_of(none), std::vector<std::string>{"none"});
}

TEST(OutputSender, SaysOncePerOutageThatLinesAreKeptAndOnceThatTheServerAnswersAgain) {
  FakeTransport http;
  // Replies are used up in order. "one" fails four times and is taken at the fifth try with 204,
  // "two" meets two 502s before it gets through, and "three" goes out at once. That makes two
  // outages, each with several failed tries but one message.
  http.replies = {{.url_part = "/submit_output/", .fails = true, .times = 4},
                  {.url_part = "/submit_output/", .status = 204, .times = 1},
                  {.url_part = "/submit_output/", .status = 502, .times = 2}};
  OutputSender output(http, "http://s", "t1", kQuickRetry);
  std::vector<bool> changes;
  // Called with true when an outage begins and false when it ends, not once for each failed try.
  output.on_outage([&](bool on) { changes.push_back(on); });
  testing::internal::CaptureStdout();
  for (const char* line : {"one", "two", "three"}) output.post(line);
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(http.sent(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(changes, (std::vector<bool>{true, false, true, false}));
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = console.find(text); at != std::string::npos; at = console.find(text, at + 1)) ++n;
    return n;
  };
  // The console text is streamed into the failure message, since capturing has kept it off the
  // screen.
  EXPECT_EQ(count("⚠️ The server cannot be reached (connection refused); keeping the output lines"), 1u) << console;
  EXPECT_EQ(count("⚠️ The server cannot be reached (HTTP status 502)"), 1u) << console;
  EXPECT_EQ(count("✅ The server answers again"), 2u) << console;
}

TEST(OutputSender, GivesUpOnlyAGracePeriodAfterTheTaskEnded) {
  FakeTransport http;
  http.replies = {{.url_part = "/submit_output/", .fails = true}};
  OutputSender output(http, "http://s", "t1", kQuickRetry);
  // While the task runs there is no end to the retries: a transport that
  // fails 50 times, then takes the post.
  http.replies = {{.url_part = "/submit_output/", .fails = true, .times = 50}};
  output.post("kept");
  // Fifty failures and the one try that succeeds.
  EXPECT_EQ(http.requests.size(), 51u);
  EXPECT_EQ(http.sent(), std::vector<std::string>{"kept"});
  // Once it has ended, a server that never answers again costs the grace
  // period, and later posts one try each.
  http.replies = {{.url_part = "/submit_output/", .fails = true}};
  testing::internal::CaptureStdout();
  output.task_ended();
  output.post("lost");
  const size_t after_first = http.requests.size();
  output.send_line("[TASK_DONE]");
  const std::string console = testing::internal::GetCapturedStdout();
  // 51 requests were made before, and the first try of "lost" is the 52nd. More than 52 therefore
  // means that it was tried again during the grace period.
  EXPECT_GT(after_first, 52u);
  // The grace period is spent once and not anew for each post, so a dead server cannot hold up the
  // end of a task post by post.
  EXPECT_EQ(http.requests.size(), after_first + 1);
  EXPECT_NE(console.find("❌ Error while sending output: connection refused"), std::string::npos) << console;
  EXPECT_EQ(http.seq_problems(), "");
}

TEST(LineBatcher, KeepsLinesPastMemoryInASpillFileAndPostsThemInOrder) {
  // The process id keeps apart the files of test runs that share the temporary directory, since
  // files_named counts whatever matches.
  const std::string prefix = "brenlo-spill-test-" + std::to_string(::getpid()) + "-";
  BatchLimits limits;
  limits.held_lines = 4;
  limits.post_lines = 3;
  const std::vector<std::string> lines = numbered(40);
  std::vector<std::string> got;
  {
    LineBatcher batcher(limits, prefix);
    for (size_t i = 0; i < 20; ++i) batcher.add(lines[i]);
    // Of twenty lines four stay in memory and sixteen go to the file.
    EXPECT_EQ(batcher.spilled_lines(), 16u);
    EXPECT_EQ(files_named(prefix).size(), 1u);
    EXPECT_TRUE(batcher.full());
    // Posts taken while more lines come: still in order.
    for (int i = 0; i < 3; ++i) got.push_back(*batcher.next_post());
    // These lines arrive while older ones still wait in the file, so they have to queue behind
    // them. Put straight into memory they would overtake those.
    for (size_t i = 20; i < 40; ++i) batcher.add(lines[i]);
    while (auto post = batcher.next_post()) got.push_back(*post);
    EXPECT_TRUE(batcher.empty());
    EXPECT_FALSE(batcher.full());
    EXPECT_EQ(batcher.dropped_lines(), 0u);
    // Emptied, the batcher holds new lines in memory again.
    batcher.add("again");
    // Once everything has been taken, a new line no longer needs the file; otherwise one outage
    // would send all later output through the disk.
    EXPECT_EQ(batcher.spilled_lines(), 0u);
    EXPECT_EQ(batcher.next_post(), "again");
  }
  // The spill file is gone with the batcher.
  EXPECT_EQ(files_named(prefix), std::vector<std::string>{});
  std::vector<std::string> posted;
  for (const std::string& post : got) {
    // Two line breaks at most, because post_lines allows three lines in a post.
    EXPECT_LE(std::count(post.begin(), post.end(), '\n'), 2) << post;
    for (size_t start = 0;;) {
      const size_t end = post.find('\n', start);
      // For the last line `end` is npos, and the huge length that results is cut by substr to what
      // is left of the post.
      posted.push_back(post.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  EXPECT_EQ(posted, lines);
}

TEST(LineBatcher, PastTheSpillFilesBoundDropsLinesAndSaysWhereOnce) {
  BatchLimits limits;
  limits.held_lines = 3;
  limits.spill_bytes = 3 * 8;  // three lines "line NN\n"
  const std::vector<std::string> lines = numbered(20);
  LineBatcher batcher(limits, "brenlo-spill-test-");
  for (size_t i = 10; i < 20; ++i) batcher.add(lines[i]);
  EXPECT_EQ(batcher.dropped_lines(), 4u);
  std::vector<std::string> posts;
  posts.push_back(*batcher.next_post());
  // Room again: later lines are kept after the note.
  batcher.add("later");
  batcher.add("[TASK_DONE]");
  while (auto post = batcher.next_post()) posts.push_back(*post);
  // The note stands where the gap is, straight after the last line kept, and appears once for all
  // four dropped lines. "later" was added after that post was taken and follows in one of its own,
  // since the marker must travel alone.
  EXPECT_EQ(posts, (std::vector<std::string>{"line 10\nline 11\nline 12\nline 13\nline 14\nline 15\n" +
                                                 std::string(kDroppedLinesLine),
                                             "later", "[TASK_DONE]"}));
  // Dropping in memory alone (no spill file room at all).
  limits.spill_bytes = 0;
  LineBatcher no_spill(limits, "brenlo-spill-test-");
  for (const char* line : {"a", "b", "c", "d", "e"}) no_spill.add(line);
  // Three lines fill the memory; with no room on disk "d" and "e" are dropped.
  EXPECT_EQ(no_spill.next_post(), "a\nb\nc\n" + std::string(kDroppedLinesLine));
  EXPECT_EQ(no_spill.dropped_lines(), 2u);
}

// A program that prints `count` numbered lines, a few at a time, and notes
// when its output has ended.
class Printer : public Process {
 public:
  // Keeps a reference to the flag, so the flag must outlive the program object. It is atomic
  // because the relay has to read the program while a post is still being retried.
  Printer(int count, std::atomic<bool>& ended) : count_(count), ended_(ended) {}
  // Returning 0 means the end of the output. The flag is set on that read, not with the last line,
  // so 300 lines take a hundred reads and one more to set it.
  size_t read_output(char* buffer, size_t size, int) override {
    if (next_ == count_) {
      ended_ = true;
      return 0;
    }
    std::string chunk;
    for (int i = 0; i < 3 && next_ < count_; ++i) chunk += "line " + std::to_string(next_++) + "\n";
    // Guards the copy below, which would otherwise write past the end of the caller's buffer.
    if (chunk.size() > size) throw std::logic_error("chunk too large");
    std::memcpy(buffer, chunk.data(), chunk.size());
    return chunk.size();
  }
  int wait() override { return 0; }
  bool stop(std::chrono::milliseconds) override { return true; }
  bool running() const override { return next_ < count_; }

 private:
  const int count_;
  int next_ = 0;
  std::atomic<bool>& ended_;
};

// A server that cannot be reached until the program's output has ended (or
// for 30 seconds at most, so that a relay that blocks the program fails
// instead of hanging).
class DownUntilTheEnd : public FakeTransport {
 public:
  explicit DownUntilTheEnd(std::atomic<bool>& ended) : ended_(ended) {}
  HttpReply post_json(const std::string& url, const std::string& body,
                      const std::vector<std::string>& headers) override {
    // Refuses posts until the reader has seen the end of the output. A relay that stops reading
    // during an outage would never get there, and the 30 seconds let such a relay finish, so that
    // the test can report it.
    if (!ended_ && std::chrono::steady_clock::now() - start_ < std::chrono::seconds(30)) {
      ++refused;
      // The refused try is recorded like any other request, although it never reaches the base
      // class.
      requests.push_back({"POST", url, body, headers, {}, {}});
      throw HttpError("connection refused");
    }
    return FakeTransport::post_json(url, body, headers);
  }
  int refused = 0;

 private:
  std::atomic<bool>& ended_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The program ends only if it is read to the end, and the server answers only once it has ended.
// The relay therefore passes only if reading goes on while posts fail.
TEST(RelayOutput, KeepsReadingWhilePostsFailAndPostsEveryLineOnceInOrder) {
  const std::string prefix = "brenlo-relay-outage-" + std::to_string(::getpid()) + "-";
  struct Case {
    const char* what;
    uint64_t spill_bytes;
    bool drops;
  };
  // The 300 lines take 2590 bytes with their line breaks (10 of 7 bytes, 90 of 8 and 200 of 9).
  // They fit well into 1 MiB but not into 200 bytes, even with ten lines held in memory.
  for (const Case& c : {Case{"room in the spill file", uint64_t{1} << 20, false}, Case{"a small spill file", 200, true}}) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> ended{false};
    Printer program(300, ended);
    DownUntilTheEnd http(ended);
    BatchLimits limits;
    limits.held_lines = 10;
    limits.post_lines = 25;
    limits.spill_bytes = c.spill_bytes;
    OutputSender output(http, "http://s", "t1", kQuickRetry);
    relay_output(program, output, limits, -1, prefix);
    EXPECT_GT(http.refused, 0);
    EXPECT_TRUE(ended) << "the program was blocked while the server could not be reached";
    const std::vector<std::string> all = numbered(300);
    const std::vector<std::string> sent = http.sent();
    if (!c.drops) {
      EXPECT_EQ(sent, all);
    } else {
      // What was kept, in order, then the note; nothing after it.
      ASSERT_GE(sent.size(), 2u);
      EXPECT_EQ(sent.back(), kDroppedLinesLine);
      EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.end() - 1),
                std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(sent.size() - 1)));
      EXPECT_LT(sent.size(), 300u);
    }
    EXPECT_EQ(http.seq_problems(), "");
    // The relay cleans up its spill file in both cases, also after lines were dropped.
    EXPECT_EQ(files_named(prefix), std::vector<std::string>{});
  }
}

// A program that prints one line and runs until stopped.
class Endless : public Process {
 public:
  // The first read gives the relay a line to post, and so an outage to wait in. The second blocks
  // until the relay wakes it or the run is cancelled.
  size_t read_output(char* buffer, size_t, int wake_fd) override {
    if (!printed_) {
      printed_ = true;
      std::memcpy(buffer, "hello\n", 6);
      return 6;
    }
    // Watches both descriptors without a time limit. Were the cancel descriptor left out, a
    // cancellation could not end this wait by itself.
    struct pollfd watch[2] = {{wake_fd, POLLIN, 0}, {cancel_fd(), POLLIN, 0}};
    // poll returns a negative value when a signal interrupts it, and the wait then simply starts
    // again.
    while (::poll(watch, 2, -1) <= 0) {
    }
    // Turns a cancellation into an exception; after a mere wake-up the call returns 0, as at the
    // end of the output.
    throw_if_cancelled();
    return 0;
  }
  int wait() override { return 0; }
  bool stop(std::chrono::milliseconds) override { return true; }
  bool running() const override { return true; }

 private:
  bool printed_ = false;
};

TEST(RelayOutput, ACancelDuringAnOutageEndsTheRelayAtOnce) {
  FakeTransport http;
  http.replies = {{.url_part = "/submit_output/", .fails = true}};
  Endless program;
  // Retries an hour apart: only the cancellation can end the wait.
  OutputSender output(http, "http://s", "t1", {std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(1)});
  // Runs on a thread of its own so that this one can cancel it and limit the wait. The result is
  // true only if the relay ended by throwing Cancelled.
  auto relay = std::async(std::launch::async, [&] {
    try {
      relay_output(program, output, {}, -1);
    } catch (const Cancelled&) {
      return true;
    }
    return false;
  });
  // Gives the relay time to read the line, fail to post it and enter the hour-long wait that the
  // cancellation has to break.
  std::this_thread::sleep_for(milliseconds(200));
  cancel();
  if (relay.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::cerr << "the relay did not end after a cancel\n";
    // A failed expectation would not be enough here: the destructor of a future from std::async
    // waits for its thread, so the test would hang instead of failing.
    std::_Exit(1);
  }
  EXPECT_TRUE(relay.get());
  // The cancellation holds for the whole process and would otherwise end the tests that run after
  // this one.
  reset_cancel();
}

}  // namespace
}  // namespace brenlo::runner
