// The server's HTTP service: the dispatch endpoints (/submit, /get_task,
// /download) and the output relay endpoints (/submit_output, /stream,
// /submit_output_zip, /download_output), each request on its own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server/limits.h"
#include "server/task_store.h"

namespace brenlo {

class Metrics;

// Where the service's messages go: the request log and the reports of
// errors that ended a request. standard_console() writes the log to
// standard output (a moment later, in batches) and errors to standard error.
struct Console {
  std::function<void(const std::string&)> request_log;
  std::function<void(const std::string&)> error;
};
Console standard_console();

struct ServiceSettings {
  std::filesystem::path task_dir;     // the task storage directory
  std::filesystem::path config_path;  // the token store
  Console console;  // standard_console() when left empty
  ServerLimits limits;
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
  class Server;

  // Puts tasks whose archive was not fetched in time back in the queue,
  // every so often until the service stops (its own thread).
  void watch_hand_outs();
  void stop_watching();

  ServiceSettings settings_;
  std::unique_ptr<Metrics> metrics_;  // updated by every request; outlives server_
  std::unique_ptr<TaskStore> store_;  // the files in settings_.task_dir
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex watch_mutex_;
  std::condition_variable watch_cv_;
  std::thread watcher_;  // last: started once the rest is ready
};

}  // namespace brenlo
