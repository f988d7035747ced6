/*
 * Sends output through the real HTTP client to a server on the loopback address and checks what
 * arrives. LineCollector keeps each body as it came, and the tests parse the JSON and put the
 * lines together again. One test covers the size of single posts, the other a whole child process
 * whose output passes through the relay.
 */
#include "runner/output/output_sender.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "common/http_client.h"
#include "common/json_file.h"
#include "common/protocol.h"
#include "runner/child_process.h"
#include "runner/output/output_relay.h"

namespace brenlo::runner {
namespace {

// A loopback server that keeps the bodies posted to /submit_output.
class LineCollector {
 public:
  LineCollector() {
    // The handler runs on the server's own threads while the test reads the bodies, hence the lock
    // on both sides.
    server_.Post(R"(/submit_output/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      bodies_.push_back(req.body);
      res.status = 204;
    });
    // Well above the size the test allows, so that a post that is too large arrives and is
    // measured instead of being refused here.
    server_.set_payload_max_length(64 << 20);
    // The port is bound before the thread starts, so url() is right as soon as the constructor
    // returns and an early connection waits in the queue.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LineCollector() {
    // Stopping comes first: listen_after_bind returns only then, and join would wait forever.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> bodies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bodies_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
};

TEST(SendOutput, EveryPostFitsTheServersLimitAndTheLineArrivesWhole) {
  struct Case {
    const char* what;
    std::string line;
    std::string arrives;
  };
  const std::string controls(kMaxLineBytes, '\x01');  // six bytes each as JSON
  const std::string quotes(kMaxLineBytes, '"');
  const Case cases[] = {
      {"plain text", "hello", "hello"},
      {"control characters, the cap's length", controls, controls},
      {"quotes, the cap's length", quotes, quotes},
      {"bytes that are not UTF-8", "bad \xff here", "bad \xEF\xBF\xBD here"},
  };
  for (const Case& c : cases) {
    LineCollector server;
    HttpClient http;
    OutputSender output(http, server.url(), "t");
    output.post(c.line);
    std::string joined;
    for (const std::string& body : server.bodies()) {
      EXPECT_LE(body.size(), kMaxLinePostBytes) << c.what;
      // Pieces of one line are joined with nothing between them, so a break added at a cut would
      // show as a difference.
      joined += Json::parse(body).at("line").get<std::string>();
    }
    EXPECT_TRUE(joined == c.arrives) << c.what;
  }
}

TEST(RelayOutput, PostsEveryLineInOrderWithMarkersAlone) {
  // Small holding limits, so that the reader waits for the posts often.
  BatchLimits limits;
  limits.held_lines = 7;
  limits.post_lines = 5;
  // After the 300 lines come the awkward ones: blank lines, markers, a line ended by CR LF and one
  // by CR alone, a byte that is not UTF-8, spaces after a marker, and a last line without an end.
  std::string script = "i=0; while [ $i -lt 300 ]; do echo \"line $i\"; i=$((i+1)); done; "
                       "printf ' \\n\\n[TASK_DONE]\\nx\\r\\ny\\rbad \\377\\n[OUTPUT_DONE]  \\nlast'";
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) expected.push_back("line " + std::to_string(i));
  // The blank lines are gone, both kinds of CR end a line, the bad byte has become U+FFFD, and the
  // marker has lost its trailing spaces.
  for (const char* line : {"[TASK_DONE]", "x", "y", "bad \xEF\xBF\xBD", "[OUTPUT_DONE]", "last"})
    expected.push_back(line);

  LineCollector server;
  HttpClient http;
  ChildProcess process({"sh", "-c", script});
  OutputSender output(http, server.url(), "t");
  relay_output(process, output, limits);
  EXPECT_EQ(process.wait(), 0);

  std::vector<std::string> lines;
  for (const std::string& body : server.bodies()) {
    const std::string post = Json::parse(body).at("line").get<std::string>();
    size_t start = 0;
    // The loop ends after the piece for which no further line break was found, so a post without
    // any still yields its one line.
    for (size_t end = 0; end != std::string::npos; start = end + 1) {
      end = post.find('\n', start);
      std::string line = post.substr(start, end == std::string::npos ? end : end - start);
      if (line == kTaskDone || line == kOutputDone) {
        EXPECT_EQ(post, line) << "a marker shares a post";
      }
      lines.push_back(line);
    }
  }
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace brenlo::runner
