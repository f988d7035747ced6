#include "server/service/service_assembly.h"

#include "server/service/http_service.h"
#include "server/tasks/file_task_store.h"

namespace brenlo::server {

ServiceParts assemble_service(const ServiceSettings& settings) {
  ServiceParts parts;
  auto files = std::make_unique<FileTaskStore>(settings.task_dir);
  for (const std::string& id : files->dropped()) {
    if (settings.console.error) settings.console.error("❌ Queued task " + id + " dropped: its record is unreadable");
  }
  parts.store = std::move(files);
  return parts;
}

}  // namespace brenlo::server
