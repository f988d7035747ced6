/*
 * Lets a client submit a task as a manifest of SHA-256 digests and upload only the content the
 * server lacks. submit_manifest looks the digests up in the token's space of the store, then
 * either answers with those missing or assembles the task's archive and queues it. submit_content
 * fills that same space from an uploaded archive, after which the manifest can be sent again. Both
 * open the store under task_dir on each request; the only state kept in memory here is the time of
 * the last sweep.
 */
#include "server/manifest_endpoints.h"

#include <atomic>
#include <chrono>

#include "common/content_manifest.h"
#include "common/protocol.h"
#include "server/archive_assembly.h"
#include "server/content_store.h"
#include "server/durable_file.h"

namespace brenlo::server {

namespace {

// Stored content unused for long is swept at most this often.
constexpr auto kSweepEvery = std::chrono::hours(1);
// Steady-clock seconds, so changes to the wall clock don't matter; 0 means no sweep since the
// process started.
std::atomic<int64_t> last_sweep{0};

ContentStore content_store(const EndpointContext& context) { return ContentStore(context.task_dir / "content"); }

void sweep_now_and_then(const EndpointContext& context) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t last = last_sweep.load();
  const int64_t every = std::chrono::duration_cast<std::chrono::seconds>(kSweepEvery).count();
  // With a last sweep at 5000, a request at 8599 returns here and one at 8600 goes on.
  if (last != 0 && now - last < every) return;
  // Requests run on several threads: only the one that swaps in its time sweeps, and the others
  // return without waiting.
  if (!last_sweep.compare_exchange_strong(last, now)) return;
  content_store(context).collect_garbage(context.limits.content_keep);
}

EndpointReply missing_reply(const std::vector<std::string>& missing) {
  Json body = Json::object();
  body[std::string(kKeyMissing)] = missing;
  return json_reply(200, body);
}

}  // namespace

EndpointReply submit_manifest(const EndpointContext& context, EndpointRequest& request) {
  std::optional<EndpointReply> refusal;
  FormUpload form = read_submission(context, request, std::string(kKeyManifest), refusal);
  if (refusal) return *refusal;
  const std::optional<std::string> token = form.field(std::string(kKeyToken));
  auto entry = form.field(std::string(kKeyEntry));
  if (!form.file_received() || !entry || entry->empty()) return error_reply(400, "manifest and entry required");
  // Checked before the file is read into memory whole.
  if (form.file_size > context.limits.manifest_bytes) return error_reply(413, "Manifest too large");

  bool found = false;
  const std::string text = read_whole_file(form.file.path(), found);
  std::string error;
  std::optional<Manifest> manifest = parse_manifest(text, context.limits.manifest_members, error);
  if (!manifest) return error_reply(manifest_too_many(error) ? 413 : 400, error);

  const ContentStore store = content_store(context);
  const std::string space = ContentStore::space_of(*token);
  std::vector<std::string> wanted;
  wanted.reserve(manifest->members.size());
  for (const ManifestMember& m : manifest->members) wanted.push_back(m.sha256);
  std::vector<std::string> missing = store.missing(space, wanted);
  // Only the exact value "true" counts; an absent field compares unequal.
  const bool complete = form.field(std::string(kKeyComplete)) == std::optional<std::string>("true");
  // Missing content is a normal 200 answer unless the client declared the upload complete; then it
  // is a 400 naming just the first digest.
  if (!missing.empty()) {
    if (complete) return error_reply(400, "Content missing: " + missing.front());
    return missing_reply(missing);
  }
  TaskRecord task = task_from_form(form);
  try {
    // The archive is written under the task's id before queue_task makes the task known.
    assemble_archive(store, space, *manifest, context.task_dir / (task.id + ".zip"));
  } catch (const ContentDamaged& e) {
    // Damaged on disk since it was stored: asked for again.
    store.forget(space, e.digest());
    if (complete) return error_reply(e.status(), e.what());
    return missing_reply({e.digest()});
  } catch (const ContentRefused& e) {
    return error_reply(e.status(), e.what());
  }
  return queue_task(context, task, form);
}

EndpointReply submit_content(const EndpointContext& context, EndpointRequest& request) {
  std::optional<EndpointReply> refusal;
  FormUpload form = read_submission(context, request, std::string(kKeyArchive), refusal);
  if (refusal) return *refusal;
  const std::optional<std::string> token = form.field(std::string(kKeyToken));
  if (!form.file_received()) return error_reply(400, "archive required");
  // Only content uploads trigger the sweep, ahead of storing their own members.
  sweep_now_and_then(context);
  ContentIntake intake;
  try {
    intake = content_store(context).take_archive(ContentStore::space_of(*token), form.file.path(), context.limits);
  } catch (const ContentRefused& e) {
    return error_reply(e.status(), e.what());
  }
  context.metrics->content_received(intake.members, intake.compressed);
  Json body = Json::object();
  body[std::string(kKeyStored)] = intake.stored;
  return json_reply(200, body);
}

}  // namespace brenlo::server
