/*
 * Fills in the parts the caller left empty and keeps those handed in, except the ContentTasks,
 * which is made anew each time. The task store is settled first, since choosing the database also
 * chooses the default runner board and token check. The ContentTasks comes last because it is
 * built over the artifact and content stores.
 */
#include "server/service/service_assembly.h"

#include "server/content/file_artifact_store.h"
#include "server/content/file_content_store.h"
#include "server/service/http_service.h"
#include "server/tasks/file_task_store.h"
#include "server/tasks/postgres/pg_runner_board.h"
#include "server/tasks/postgres/pg_task_store.h"
#include "server/tasks/postgres/pg_token_store.h"

namespace brenlo::server {

ServiceParts assemble_service(const ServiceSettings& settings, ServiceParts given) {
  ServiceParts parts = std::move(given);
  // A store handed in skips this whole branch, even when the settings name a database.
  if (!parts.store && !settings.store.empty()) {
    PgTaskStore::Options options;
    options.report = settings.console.error;
    parts.store = std::make_unique<PgTaskStore>(settings.store, options);
    if (!parts.runners) {
      auto runners = std::make_shared<PgRunnerBoard>(settings.store);
      runners->on_error(settings.console.error);
      parts.runners = std::move(runners);
    }
    if (!parts.check_token) {
      auto tokens = std::make_shared<PgTokenStore>(settings.store);
      // The lambda shares ownership, so the token store lives as long as a copy of the check does.
      parts.check_token = [tokens](const std::optional<std::string>& token) {
        TokenVerdict verdict;
        verdict.accepted = tokens->accepted(token);
        return verdict;
      };
    }
  }
  // Has to be read before the fallback below fills parts.store, after which it would be false in
  // every case.
  const bool file_tasks = !parts.store;
  if (!parts.store) {
    auto files = std::make_unique<FileTaskStore>(settings.task_dir);
    for (const std::string& id : files->dropped()) {
      if (settings.console.error) settings.console.error("❌ Queued task " + id + " dropped: its record is unreadable");
    }
    parts.store = std::move(files);
  }
  if (!parts.artifacts) parts.artifacts = std::make_unique<FileArtifactStore>(settings.task_dir, real_disk(), file_tasks);
  if (!parts.content) parts.content = std::make_unique<FileContentStore>(settings.task_dir / "content");
  parts.by_content = std::make_unique<ContentTasks>(*parts.artifacts, *parts.content, settings.limits);
  return parts;
}

}  // namespace brenlo::server
