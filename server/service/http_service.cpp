#include "server/service/http_service.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

#include "server/tasks/file_task_store.h"
#include "server/http/httplib_adapter.h"
#include "server/endpoints/life_endpoints.h"

namespace brenlo::server {

namespace {

ServiceSettings with_console(ServiceSettings settings) {
  if (!settings.console.request_log && !settings.console.error) settings.console = standard_console();
  return settings;
}

// The task files, with a report of each queued task whose record could not
// be read.
std::unique_ptr<TaskStore> open_store(const ServiceSettings& settings) {
  auto files = std::make_unique<FileTaskStore>(settings.task_dir);
  for (const std::string& id : files->dropped()) {
    if (settings.console.error) settings.console.error("❌ Queued task " + id + " dropped: its record is unreadable");
  }
  return files;
}

}  // namespace

HttpService::HttpService(ServiceSettings settings)
    : settings_(with_console(std::move(settings))),
      store_(open_store(settings_)),
      context_{*store_, settings_.task_dir, settings_.limits, token_store_check(settings_.config_path),
               settings_.console.error, &stopping_},
      server_(std::make_unique<HttplibAdapter>(settings_.limits, context_, settings_.console)) {
  context_.background = std::make_shared<BackgroundJobs>([report = settings_.console.error](const std::string& message) {
    if (report) report("❌ Cannot keep content: " + message);
  });
  watcher_ = std::thread([this] { watch_hand_outs(); });
}

void HttpService::watch_hand_outs() {
  const auto every = std::clamp(std::min(settings_.limits.fetch_deadline, settings_.runner_timeout) / 10,
                                std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  std::unique_lock<std::mutex> lock(watch_mutex_);
  while (!watch_cv_.wait_for(lock, every, [this] { return stopping_.load(); })) {
    lock.unlock();
    try {
      for (const std::string& id : store_->requeue_unfetched(settings_.limits.fetch_deadline)) {
        context_.metrics->task_requeued(id);
        if (settings_.console.error) {
          settings_.console.error("ℹ️ Task " + id + " handed out but its archive was not fetched: queued again");
        }
      }
    } catch (const std::exception& e) {
      if (settings_.console.error) settings_.console.error(std::string("❌ Error while requeueing tasks: ") + e.what());
    }
    end_lost_tasks();
    try {
      store_->write_behind();
    } catch (const std::exception& e) {
      if (settings_.console.error) settings_.console.error(std::string("❌ Error while writing task states: ") + e.what());
    }
    lock.lock();
  }
}

void HttpService::end_lost_tasks() {
  try {
    for (const std::string& id : store_->end_lost(settings_.runner_timeout, kLostEnding)) {
      context_.metrics->task_lost(id);
      if (settings_.console.error) {
        const auto seconds = std::chrono::duration<double>(settings_.runner_timeout).count();
        char text[32];
        std::snprintf(text, sizeof text, "%g", seconds);
        settings_.console.error("❌ Task " + id + " lost: its runner sent no heartbeat for " + text + " s");
      }
    }
  } catch (const std::exception& e) {
    if (settings_.console.error) settings_.console.error(std::string("❌ Error while ending lost tasks: ") + e.what());
  }
}

HttpService::~HttpService() {
  stop_watching();
  context_.background.reset();  // after the job in hand
}

void HttpService::stop_watching() {
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    stopping_ = true;
  }
  watch_cv_.notify_all();
  if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
}

bool HttpService::bind(const std::string& host, int port, std::string& error) {
  const int bound = server_->bind(host, port, error);
  if (bound == 0) return false;
  port_ = bound;
  return true;
}

void HttpService::run() {
  if (stopping_) return;
  server_->serve();
}

void HttpService::stop() {
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    stopping_ = true;
  }
  watch_cv_.notify_all();
  server_->close_listener();
  store_->stop_waiting();
  server_->shut_down_connections();
}

void HttpService::for_each_connection_socket(const std::function<void(int)>& visit) {
  server_->for_each_connection_socket(visit);
}

}  // namespace brenlo::server
