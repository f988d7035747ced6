// The composition root: makes the parts a service works with from its
// settings (the task store over the task storage directory, reporting
// queued tasks it had to drop, or in the database of settings.store, the
// token check then against that database's tokens; the artifact and
// content stores beside it;
// what the endpoints of tasks sent by content share), so that HttpService
// builds none of them by name and a test can hand in others
// (MemoryTaskStore, MemoryArtifactStore, MemoryContentStore, say). On the
// thread that makes the service.
#pragma once

#include <memory>

#include "server/content/artifact_store.h"
#include "server/content/content_store.h"
#include "server/content/content_tasks.h"
#include "server/endpoints/task_endpoints.h"
#include "server/tasks/task_store.h"

namespace brenlo::server {

struct ServiceSettings;

// What a service is made of besides its settings.
struct ServiceParts {
  std::unique_ptr<TaskStore> store;
  std::unique_ptr<ArtifactStore> artifacts;
  std::unique_ptr<ContentStore> content;
  std::unique_ptr<ContentTasks> by_content;  // over the two above; always made here
  // The token check; none: the token store file of the settings.
  TokenCheck check_token;
  // The runners seen lately; none: this server's own, in memory.
  std::shared_ptr<RunnerBoard> runners;
};

// The parts for `settings`, those of `given` kept: a FileTaskStore (a
// PgTaskStore, the check against its token table and the runners seen in
// it, a PgRunnerBoard, when settings.store names a database) and a FileArtifactStore in settings.task_dir, a
// FileContentStore in its "content", and the ContentTasks over them. Throws
// std::runtime_error when the directory or the database cannot be used.
ServiceParts assemble_service(const ServiceSettings& settings, ServiceParts given = {});

}  // namespace brenlo::server
