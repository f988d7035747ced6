/*
 * Tests that a cancellation, made by cancel() or by a signal, ends work that is waiting or
 * running: sleeps, HTTP requests and the writing of an archive. The cancelled state outlives a
 * single test, so the fixture clears it around each one. outcome() runs a piece of work and turns
 * the way it ended into text for comparison, and SilentServer keeps requests waiting so that they
 * can be cancelled in flight.
 */
#include "common/cancellation.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/http_client.h"
#include "common/temp_file.h"
#include "common/zip_writer.h"

namespace brenlo {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Resetting on both sides keeps a cancellation from reaching the next test, even when a failed
// ASSERT leaves a test early.
class CancellationTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_cancel(); }
  void TearDown() override { reset_cancel(); }
};

// What a cancelled piece of work ended with: "cancelled by N" when
// Cancelled came out, else what swallowed it or how it returned.
std::string outcome(const std::function<void()>& work) {
  // The inner handler stands for ordinary error handling. Cancelled has to pass it and reach the
  // outer one, which works only while the type does not derive from std::exception.
  try {
    try {
      work();
      return "returned";
    } catch (const std::exception& e) {
      return std::string("swallowed by a handler for errors: ") + e.what();
    }
  } catch (const Cancelled& c) {
    return "cancelled by " + std::to_string(c.signal_number);
  }
}

TEST_F(CancellationTest, HandlersForErrorsLetItPass) {
  cancel();
  EXPECT_EQ(outcome(throw_if_cancelled), "cancelled by 0");
}

TEST_F(CancellationTest, ASignalWakesWaitingThreadsAtOnce) {
  install_cancel_signals({SIGUSR1});
  auto sleeper = std::async(std::launch::async, [] { return sleep_unless_cancelled(std::chrono::hours(1)); });
  auto waiter = std::async(std::launch::async, [] { wait_for_cancel(); });
  // No result after 100 ms shows that the sleep is still waiting when the signal is raised.
  EXPECT_EQ(sleeper.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ::raise(SIGUSR1);
  ASSERT_EQ(sleeper.wait_for(seconds(20)), std::future_status::ready) << "the sleep did not wake";
  ASSERT_EQ(waiter.wait_for(seconds(20)), std::future_status::ready) << "the wait did not wake";
  EXPECT_FALSE(sleeper.get());
  EXPECT_EQ(outcome(throw_if_cancelled), "cancelled by " + std::to_string(SIGUSR1));
  // A wait that starts afterwards ends at once too.
  EXPECT_FALSE(sleep_unless_cancelled(std::chrono::hours(1)));
}

TEST_F(CancellationTest, AnUncancelledSleepLastsItsTime) {
  EXPECT_TRUE(sleep_unless_cancelled(std::chrono::milliseconds(20)));
}

// A server whose replies stay silent until released, counting the
// requests that reached it.
class SilentServer {
 public:
  SilentServer() {
    auto hold = [this] {
      ++arrived_;
      // 3000 rounds of 10 ms limit the hold to about 30 s, so a request that ignores the
      // cancellation still ends.
      for (int i = 0; i < 3000 && !released_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    server_.Get("/silent", [hold](const httplib::Request&, httplib::Response& res) {
      // Holding inside the content provider leaves the client waiting for the body, while the POST
      // below waits for the whole reply.
      res.set_chunked_content_provider("text/plain", [hold](size_t, httplib::DataSink& sink) {
        hold();
        sink.done();
        return true;
      });
    });
    server_.Post("/silent", [hold](const httplib::Request&, httplib::Response& res) {
      hold();
      res.set_content("{}", "application/json");
    });
    // Binding before the thread starts means url() has its port as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~SilentServer() {
    // The order matters: releasing lets held handlers return, stop() ends the listening, and only
    // then can join() finish.
    released_ = true;
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/silent"; }
  bool reached() const { return arrived_ > 0; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> arrived_{0};
  std::atomic<bool> released_{false};
};

TEST_F(CancellationTest, EndsHttpRequestsThatWaitForTheServer) {
  TempPath dir(make_temp_dir());
  struct Case {
    const char* what;
    std::function<void(HttpClient&, const std::string&)> request;
  };
  const Case cases[] = {
      {"a stream", [](HttpClient& http, const std::string& url) { http.get_streamed(url, [](auto) { return true; }); }},
      {"a download", [&](HttpClient& http, const std::string& url) { http.get_to_file(url, dir.path() / "file"); }},
      {"a post", [](HttpClient& http, const std::string& url) { http.post_json(url, "{}"); }},
  };
  for (const Case& c : cases) {
    // A new server for each case starts its count at 0, so reached() speaks of this case's
    // request.
    SilentServer server;
    auto request = std::async(std::launch::async, [&] {
      HttpClient http;
      return outcome([&] { c.request(http, server.url()); });
    });
    // Waits up to about 10 s for the request to arrive, so that cancel() meets one in flight and
    // not one yet to start.
    for (int i = 0; i < 2000 && !server.reached(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(server.reached()) << c.what;
    cancel();
    // The server would stay silent for 30 s.
    ASSERT_EQ(request.wait_for(seconds(15)), std::future_status::ready) << c.what << " was not ended";
    EXPECT_EQ(request.get(), "cancelled by 0") << c.what;
    // Without this the next case would start out cancelled.
    reset_cancel();
  }
}

TEST_F(CancellationTest, EndsWritingAnArchive) {
  TempPath dir(make_temp_dir());
  const fs::path source = dir.path() / "big";
  // The temporary stream closes at the end of this statement, so the 1 MiB is written out before
  // the archive reads it.
  std::ofstream(source) << std::string(1 << 20, 'x');
  ZipWriter zip(dir.path() / "out.zip");
  zip.add_file(source, "big");
  cancel();
  EXPECT_EQ(outcome([&] { zip.close(); }), "cancelled by 0");
}

}  // namespace
}  // namespace brenlo
