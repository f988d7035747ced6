// Helpers shared by the server's tests: task records, the HTTP service run
// inside the test process on a free port of 127.0.0.1, and a client that
// talks raw HTTP to it over one socket. Each object belongs to the test
// thread that made it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "common/tests/test_support.h"
#include "server/content/content_tasks.h"
#include "server/content/memory_artifact_store.h"
#include "server/content/memory_content_store.h"
#include "server/service/http_service.h"

namespace brenlo::server::server_test {

// Task identifiers and records, as in the other programs' tests.
using test_support::task_id;
using test_support::task_record;

// Settings for a service over `dir`/tasks (made here) with the token store
// `dir`/serverconfig.json and a console that drops everything.
ServiceSettings quiet_settings(const std::filesystem::path& dir);

// An HttpService bound to a free port and served on a thread of its own
// until stop() or the end.
class RunningService {
 public:
  explicit RunningService(ServiceSettings settings, ServiceParts parts = {});
  ~RunningService() { stop(); }
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;

  HttpService& service() { return *service_; }
  int port() const { return service_->port(); }
  // Stops the service and waits until it has ended.
  void stop();

 private:
  std::unique_ptr<HttpService> service_;
  std::thread thread_;
};

// The artifact and content stores kept in memory, with what the endpoints
// of tasks sent by content share, for an EndpointContext of a test.
struct MemoryStores {
  MemoryArtifactStore artifacts;
  MemoryContentStore content;
  ContentTasks by_content{artifacts, content, ServerLimits{}};
};

// One client connection to 127.0.0.1:`port` that sends raw request text.
class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void close();
  int local_port() const;
  void send(const std::string& text);

  // Reads one reply with a Content-Length body; its head and its body.
  std::pair<std::string, std::string> reply();
  // Reads up to and with `end` (or all there is, when the connection ends
  // before it).
  std::string read_until(const std::string& end);
  // What arrives within `wait`, up to the end of the first reply's head when
  // `head_only`; `closed` tells whether the server ended the connection.
  std::string receive(std::chrono::milliseconds wait, bool& closed, bool head_only = false);

 private:
  bool fill();
  std::string take(size_t n);

  int fd_ = -1;
  std::string buffer_;
};

// A POST of `body` as JSON to `path`.
std::string post_json(const std::string& path, const std::string& body);

}  // namespace brenlo::server::server_test
