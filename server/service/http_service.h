// The server's HTTP service: the dispatch endpoints (/submit, /get_task,
// /download) and the output relay endpoints (/submit_output, /stream,
// /submit_output_zip, /download_output) over the task storage directory,
// the endpoints of a task's life (/status, /cancel, /heartbeat), served by
// the event-loop front end (http_front.h), and its background duties (service_duties.h:
// requeueing tasks whose archive was never fetched, ending the tasks of
// runners gone silent, writing task states left for later, sweeping stored
// content unused for long). It ties
// together the parts the composition root made (service_assembly.h), the
// endpoints (server/endpoints/), the route table (routes.h) and the HTTP
// front end. bind() and run() on the thread that owns the
// service; stop() from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "server/service/console_writer.h"
#include "server/endpoints/task_endpoints.h"
#include "server/http/limits.h"
#include "server/service/service_assembly.h"
#include "server/service/service_duties.h"
#include "server/tasks/task_store.h"

namespace brenlo::server {

class HttpFront;

struct ServiceSettings {
  std::filesystem::path task_dir;     // the task storage directory
  std::filesystem::path config_path;  // the token store
  // A libpq connection string: tasks and tokens in that database, shared
  // with every server started with it (service_assembly.h); empty: files.
  std::string store;
  Console console;  // standard_console() when left empty
  ServerLimits limits;
  // A running task whose runner has sent heartbeats and then none for this
  // long is ended as lost.
  std::chrono::milliseconds runner_timeout{60 * 1000};
  // Called every `alive_every` from the duties' thread once the task store
  // has answered there (a watchdog's ping: a store or a duty that hangs
  // stops it); none: not called.
  std::function<void()> alive;
  std::chrono::milliseconds alive_every{10 * 1000};
};

class HttpService {
 public:
  // With the parts that assemble_service() makes from `settings`, or those
  // given (a test's store, say).
  explicit HttpService(ServiceSettings settings, ServiceParts parts = {});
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

  TaskStore& store() { return *parts_.store; }
  // The background thread's duties: one more is added with add_duty().
  ServiceDuties& duties() { return *duties_; }

  // Calls `visit` with the socket of each connection being served, which
  // stays open until `visit` returns (for tests of socket options).
  void for_each_connection_socket(const std::function<void(int)>& visit);

 private:
  // Adds the task store's duties to duties_, and the sweep of stored
  // content to slow_duties_.
  void add_task_duties();
  void requeue_unfetched();
  void end_lost_tasks();

  ServiceSettings settings_;
  ServiceParts parts_;
  std::atomic<bool> stopping_{false};
  EndpointContext context_;
  std::unique_ptr<HttpFront> server_;
  int port_ = 0;
  // Last: started once the rest is ready. The slow duties (the content
  // sweep) run on a thread of their own.
  std::unique_ptr<ServiceDuties> duties_;
  std::unique_ptr<ServiceDuties> slow_duties_;
};

}  // namespace brenlo::server
