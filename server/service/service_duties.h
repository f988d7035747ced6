// The service's background thread: the duties it runs every so often until
// the service stops (hand-outs whose archive was never fetched go back to
// the queue, the tasks of silent runners are ended, task states left for
// later are written; whatever else the composition root adds). Duties run
// one after another on this one thread, never on a request's; a duty that
// throws is reported and runs again at its next time. add_duty(), start()
// and the destructor on the thread that owns the service; stop() from any
// thread, also from a duty.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace brenlo::server {

class ServiceDuties {
 public:
  using Clock = std::chrono::steady_clock;
  using Report = std::function<void(const std::string&)>;

  // `report` gets "❌ Error while <what>: <error>" for a duty that threw;
  // may be empty.
  explicit ServiceDuties(Report report = {}) : report_(std::move(report)) {}
  // Stops and waits for the duty in hand.
  ~ServiceDuties();
  ServiceDuties(const ServiceDuties&) = delete;
  ServiceDuties& operator=(const ServiceDuties&) = delete;

  // Runs `duty` every `period` (first once `period` has passed), `what`
  // naming it in reports ("requeueing tasks"). Also once started.
  void add_duty(std::string what, std::chrono::milliseconds period, std::function<void()> duty) EXCLUDES(mutex_);
  // Starts the thread; once only.
  void start();
  // No duty starts after this; the one in hand ends on its own.
  void stop() EXCLUDES(mutex_);

 private:
  struct Duty {
    std::string what;
    std::chrono::milliseconds period;
    std::function<void()> run;
    Clock::time_point next;
  };
  void loop() EXCLUDES(mutex_);

  const Report report_;
  Mutex mutex_;
  CondVar wake_;
  std::vector<Duty> duties_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace brenlo::server
