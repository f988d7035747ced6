/*
 * Drives a ConsoleWriter over real pipes and checks the text that arrives at their other ends.
 * Each test hands the writer the FILE of one or two pipes, writes lines and error reports through
 * it, lets it go out of scope and only then takes the text, because taking it closes the FILE the
 * writer was using. Calls that could block for ever run under a time limit that ends the whole
 * program.
 */
#include "server/service/console_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace brenlo::server {
namespace {

using namespace std::chrono_literals;

// A pipe whose reading end the test drains, or leaves alone (a stalled console).
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    // A small pipe stalls soon: the lines of the stall test are about 95 bytes long, so some 43 of
    // them fill 4096 bytes.
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    read_fd_ = fds[0];
    file_ = fdopen(fds[1], "w");
  }
  ~Pipe() {
    stop_draining();
    // text() leaves file_ null once it has closed it, so the FILE is closed once on either path.
    if (file_) std::fclose(file_);
    ::close(read_fd_);
  }
  std::FILE* file() { return file_; }
  void start_draining() {
    drainer_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(read_fd_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    });
  }
  // Everything written, once the writing end is closed.
  std::string text() {
    // Closing comes before the join, since the drainer's read returns 0 only when the writing end
    // is gone; the other way round the join would never return. text_ needs no lock, as it is read
    // here only after the drainer has ended. Call this once for each pipe.
    std::fclose(file_);
    file_ = nullptr;
    stop_draining();
    return text_;
  }

 private:
  void stop_draining() {
    if (drainer_.joinable()) drainer_.join();
  }
  int read_fd_;
  std::FILE* file_;
  std::thread drainer_;
  std::string text_;
};

// Runs `work` on a thread of its own; fails (and ends the test program, whose
// threads are stuck) when it has not returned within `limit`.
void finishes_within(std::chrono::seconds limit, std::function<void()> work) {
  auto done = std::async(std::launch::async, std::move(work));
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "still blocked after " << limit.count() << " s";
    // Returning here would hang, because the future of std::async waits in its destructor for the
    // stuck thread. _Exit runs no destructors and flushes no streams, hence the flush by hand.
    std::fflush(stdout);
    std::_Exit(1);
  }
  // Rethrows in the test's thread whatever the work threw.
  done.get();
}

TEST(ConsoleWriter, AStalledOutputBlocksNoCallerAndDroppedLinesAreCounted) {
  Pipe console;
  {
    // Both streams are the same FILE, so the order of lines and reports shows in one text. At most
    // 64 KiB may be pending, while 20000 lines of about 97 bytes come to some 1.9 MB, so most of
    // them have to be left out.
    ConsoleWriter writer(console.file(), console.file(), 64 * 1024, 2s);
    finishes_within(10s, [&] {
      for (int i = 0; i < 20000; ++i) writer.write_line("GET /stream/" + std::to_string(i) + std::string(80, '.'));
      writer.write_error("❌ first report");  // waits for the stalled output, but not for ever
    });
    console.start_draining();
    writer.write_error("❌ second report");  // back once written: the console moves again
    for (int i = 0; i < 10; ++i) writer.write_line("after");
    writer.write_error("❌ third report");
  }
  const std::string text = console.text();
  // The first line found room before the stall and must survive; the last, checked at the end,
  // came when the pending text had long been full.
  EXPECT_NE(text.find("GET /stream/0."), std::string::npos);
  const size_t note = text.find(" left out, the console did not keep up\n");
  const size_t first = text.find("❌ first report\n");
  ASSERT_NE(note, std::string::npos);
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(note, first);  // the lines left out came before the report
  EXPECT_LT(first, text.find("❌ second report\n"));
  EXPECT_LT(text.find("❌ second report\n"), text.find("after\n"));
  EXPECT_LT(text.find("after\n"), text.find("❌ third report\n"));
  EXPECT_EQ(text.find("GET /stream/19999."), std::string::npos);
}

TEST(ConsoleWriter, ErrorReportsAmongTheRequestLogOfManyThreadsKeepTheirOrder) {
  Pipe console;
  // The pipe is read from the start, so here the lines meet no stall and each must arrive.
  console.start_draining();
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  {
    ConsoleWriter writer(console.file(), console.file());
    finishes_within(60s, [&] {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&writer, t] {
          for (int i = 0; i < kRounds; ++i) {
            writer.write_line("t" + std::to_string(t) + " line " + std::to_string(i));
            writer.write_error("t" + std::to_string(t) + " error " + std::to_string(i));
          }
        });
      }
      for (auto& thread : threads) thread.join();
    });
  }
  const std::string text = console.text();
  for (int t = 0; t < kThreads; ++t) {
    size_t at = 0;
    for (int i = 0; i < kRounds; ++i) {
      for (const char* kind : {" line ", " error "}) {
        const std::string line = "t" + std::to_string(t) + kind + std::to_string(i) + "\n";
        size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line;
        at = found + line.size();
      }
    }
  }
}

}  // namespace
}  // namespace brenlo::server

namespace brenlo::server {
namespace {

TEST(ConsoleWriter, StampedLinesBeginWithTheirUtcTimeAndErrorsDoNot) {
  using namespace std::chrono;
  const auto when = sys_days{year{2026} / 12 / 18} + 21h + 4min + 5s + 123ms;
  EXPECT_EQ(utc_stamp(when), "2026-12-18T21:04:05.123Z ");
  // Three milliseconds past midnight on a one-digit day shows that each field is padded with
  // zeros.
  EXPECT_EQ(utc_stamp(sys_days{year{2026} / 1 / 2} + 3ms), "2026-01-02T00:00:00.003Z ");

  // Separate pipes let the error text be compared whole, to show that it has no stamp.
  Pipe out;
  Pipe err;
  out.start_draining();
  err.start_draining();
  {
    ConsoleWriter writer(out.file(), err.file(), ConsoleWriter::kMaxPending, ConsoleWriter::kErrorWait,
                         ConsoleWriter::Stamps::kUtcTime);
    writer.write_line("GET /metrics");
    writer.write_error("❌ report");
  }
  const std::string line = out.text();
  // The time is that of the run, so only the length and the fixed places are checked: the date
  // fills 0 to 9, "T" is at 10, the time fills 11 to 22 and "Z" is at 23.
  ASSERT_EQ(line.size(), std::string("2026-12-18T21:04:05.123Z GET /metrics\n").size()) << line;
  EXPECT_EQ(line.substr(10, 1), "T");
  EXPECT_EQ(line.substr(23), "Z GET /metrics\n");
  EXPECT_EQ(err.text(), "❌ report\n");
}

}  // namespace
}  // namespace brenlo::server
