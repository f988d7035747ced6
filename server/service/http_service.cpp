/*
 * Ties the store, the endpoints' context, the HTTP front end and two sets of background duties
 * into one service, and controls their start and end. The constructor builds them in dependency
 * order and starts the duties last. From then on the duties ask the store which tasks it requeued
 * or ended, and pass each id to the metrics and the error console. bind() comes before run(),
 * which blocks in the front end until stop() sets the shared stopping_ flag and closes things
 * down.
 */
#include "server/service/http_service.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

#include "server/http/http_front.h"
#include "server/endpoints/life_endpoints.h"

namespace brenlo::server {

namespace {

ServiceSettings with_console(ServiceSettings settings) {
  // Replaced only when both functions are empty: with just one set, the other stays empty, which
  // is why calls to console.error are guarded by a test.
  if (!settings.console.request_log && !settings.console.error) settings.console = standard_console();
  return settings;
}

}  // namespace

// The initialisers rely on the order of the members in the class: settings_ takes over `settings`,
// so parts_ must be made from settings_, and context_ then points into parts_ and at stopping_.
HttpService::HttpService(ServiceSettings settings, ServiceParts parts)
    : settings_(with_console(std::move(settings))),
      parts_(assemble_service(settings_, std::move(parts))),
      context_{*parts_.store, *parts_.artifacts, *parts_.content, *parts_.by_content, settings_.task_dir, settings_.limits,
               parts_.check_token ? parts_.check_token : token_store_check(settings_.config_path),
               settings_.console.error, &stopping_},
      server_(std::make_unique<HttpFront>(settings_.limits, context_, settings_.console)),
      duties_(std::make_unique<ServiceDuties>(settings_.console.error)),
      slow_duties_(std::make_unique<ServiceDuties>(settings_.console.error)) {
  if (parts_.runners) context_.runners = parts_.runners;
  // The job's callback holds its own copy of the error function, not `this`.
  context_.background = std::make_shared<BackgroundJobs>([report = settings_.console.error](const std::string& message) {
    if (report) report("❌ Cannot keep content: " + message);
  });
  add_task_duties();
  duties_->start();
  slow_duties_->start();
}

// The period is a tenth of the shorter time-out, kept between 10 ms and 1 s: 5 s and 60 s give 500
// ms, while 60 s for both gives 6 s, cut to 1 s.
void HttpService::add_task_duties() {
  // Each often enough for the shorter of the two time-outs.
  const auto every = std::clamp(std::min(settings_.limits.fetch_deadline, settings_.runner_timeout) / 10,
                                std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  duties_->add_duty("requeueing tasks", every, [this] { requeue_unfetched(); });
  duties_->add_duty("ending lost tasks", every, [this] { end_lost_tasks(); });
  duties_->add_duty("writing task states", every, [this] { parts_.store->write_behind(); });
  if (settings_.alive) {
    duties_->add_duty("telling the watchdog", settings_.alive_every, [this] {
      (void)parts_.store->queued();  // takes the store's lock
      settings_.alive();
    });
  }
  // Looked at every second, run every ContentTasks::kSweepEvery (the first
  // soon after the start), on a thread of its own: a sweep of many blobs
  // takes long and must not hold up the duties above.
  // Servers that share the directory sweep it one at a time (run_alone).
  slow_duties_->add_duty("sweeping stored content", std::chrono::seconds(1), [this] {
    parts_.by_content->sweep_when_due(settings_.console.error, [this](const std::function<void()>& work) {
      return parts_.store->run_alone(TaskStore::SharedDuty::kContentSweep, work);
    });
  });
}

void HttpService::requeue_unfetched() {
  for (const std::string& id : parts_.store->requeue_unfetched(settings_.limits.fetch_deadline)) {
    context_.metrics->task_requeued(id);
    if (settings_.console.error) {
      settings_.console.error("ℹ️ Task " + id + " handed out but its archive was not fetched: queued again");
    }
  }
}

void HttpService::end_lost_tasks() {
  for (const std::string& id : parts_.store->end_lost(settings_.runner_timeout, kLostEnding)) {
    context_.metrics->task_lost(id);
    if (settings_.console.error) {
      const auto seconds = std::chrono::duration<double>(settings_.runner_timeout).count();
      char text[32];
      // "%g" drops trailing zeros: 60000 ms prints as "60", 1500 ms as "1.5".
      std::snprintf(text, sizeof text, "%g", seconds);
      settings_.console.error("❌ Task " + id + " lost: its runner sent no heartbeat for " + text + " s");
    }
  }
}

// The duties' lambdas use parts_, context_ and settings_ through `this`, so they must end while
// those members still exist.
HttpService::~HttpService() {
  slow_duties_.reset();           // after the duty in hand
  duties_.reset();
  context_.background.reset();  // after the job in hand
}

bool HttpService::bind(const std::string& host, int port, std::string& error) {
  const int bound = server_->bind(host, port, error);
  // Port 0 from the front end means failure; otherwise it is the port really bound, also when the
  // caller asked for 0.
  if (bound == 0) return false;
  port_ = bound;
  return true;
}

void HttpService::run() {
  if (stopping_) return;
  server_->serve();
}

void HttpService::stop() {
  // Set before anything is woken or closed, so that code which then looks at the flag finds it
  // true; a run() called later returns at once.
  stopping_ = true;
  duties_->stop();
  slow_duties_->stop();
  server_->close_listener();
  parts_.store->stop_waiting();
  server_->shut_down_connections();
}

void HttpService::for_each_connection_socket(const std::function<void(int)>& visit) {
  server_->for_each_connection_socket(visit);
}

}  // namespace brenlo::server
