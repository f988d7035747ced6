// The composition root: makes the parts a service works with from its
// settings (the task store over the task storage directory, reporting
// queued tasks it had to drop), so that HttpService builds none of them by
// name and a test can hand in others (MemoryTaskStore, say). On the thread
// that makes the service.
#pragma once

#include <memory>

#include "server/tasks/task_store.h"

namespace brenlo::server {

struct ServiceSettings;

// What a service is made of besides its settings.
struct ServiceParts {
  std::unique_ptr<TaskStore> store;
};

// The parts for `settings`: a FileTaskStore in settings.task_dir. Throws
// std::runtime_error when the directory cannot be used.
ServiceParts assemble_service(const ServiceSettings& settings);

}  // namespace brenlo::server
