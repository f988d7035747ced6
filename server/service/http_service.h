// The server's HTTP service: the dispatch endpoints (/submit, /get_task,
// /download) and the output relay endpoints (/submit_output, /stream,
// /submit_output_zip, /download_output) over the task storage directory,
// the endpoints of a task's life (/status, /cancel, /heartbeat), each
// connection on its own thread, and the watch that requeues tasks whose
// archive was never fetched and ends the tasks of runners gone silent. It ties together the task store, the endpoints
// (server/endpoints/), the route table (routes.h) and the HTTP adapter
// (httplib_adapter.h). bind() and run() on the thread that owns the
// service; stop() from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server/service/console_writer.h"
#include "server/endpoints/task_endpoints.h"
#include "server/http/limits.h"
#include "server/tasks/task_store.h"

namespace brenlo::server {

class HttplibAdapter;

struct ServiceSettings {
  std::filesystem::path task_dir;     // the task storage directory
  std::filesystem::path config_path;  // the token store
  Console console;  // standard_console() when left empty
  ServerLimits limits;
  // A running task whose runner has sent heartbeats and then none for this
  // long is ended as lost.
  std::chrono::milliseconds runner_timeout{60 * 1000};
};

class HttpService {
 public:
  explicit HttpService(ServiceSettings settings);
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // Starts listening; port 0 picks a free one. On failure returns false and
  // describes the cause in `error`.
  bool bind(const std::string& host, int port, std::string& error);
  int port() const { return port_; }

  // Serves until stop(); returns once every connection has ended.
  void run();
  // Safe from any thread, also before run().
  void stop();

  TaskStore& store() { return *store_; }

  // Calls `visit` with the socket of each connection being served, which
  // stays open until `visit` returns (for tests of socket options).
  void for_each_connection_socket(const std::function<void(int)>& visit);

 private:
  // Puts tasks whose archive was not fetched in time back in the queue and
  // ends the tasks of silent runners, every so often until the service
  // stops (its own thread).
  void watch_hand_outs();
  void end_lost_tasks();
  void stop_watching();

  ServiceSettings settings_;
  std::unique_ptr<TaskStore> store_;  // the files in settings_.task_dir
  std::atomic<bool> stopping_{false};
  EndpointContext context_;
  std::unique_ptr<HttplibAdapter> server_;
  int port_ = 0;
  std::mutex watch_mutex_;
  std::condition_variable watch_cv_;
  std::thread watcher_;  // last: started once the rest is ready
};

}  // namespace brenlo::server
