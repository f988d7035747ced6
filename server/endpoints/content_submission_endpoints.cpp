#include "server/endpoints/content_submission_endpoints.h"

#include <malloc.h>

#include <chrono>
#include <exception>
#include <fstream>

#include "common/content_manifest.h"
#include "common/protocol.h"
#include "server/content/content_store.h"
#include "server/tasks/durable_file.h"

namespace brenlo::server {

namespace {

// How long a submission by content waits for content being kept.
constexpr std::chrono::seconds kWaitForKeeping{5};

// A manifest of at least this many bytes makes the request give what it
// freed back to the system when it ends, as glibc would not: each large
// block it frees raises the size from which it trims or maps memory, and
// malloc_trim leaves the top of every thread's arena (the request's, those
// of the workers that planned its archive) as it is. From the first such
// manifest on, both sizes stay at glibc's first ones.
constexpr uint64_t kGiveBackFrom = uint64_t{1} << 20;
constexpr int kTrimAndMapFrom = 128 * 1024;

// Under a sanitizer the allocator is the sanitizer's: glibc's arenas are not
// in use, and trimming them from several threads at once crashes.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcAllocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kGlibcAllocator = false;
#else
constexpr bool kGlibcAllocator = true;
#endif
#else
constexpr bool kGlibcAllocator = true;
#endif

class GiveBackMemory {
 public:
  explicit GiveBackMemory(bool when) : when_(when && kGlibcAllocator) {
    // The allocator's own settings, process-wide by nature: set again by
    // each such request, to the same values.
    if (when_) {
      ::mallopt(M_TRIM_THRESHOLD, kTrimAndMapFrom);
      ::mallopt(M_MMAP_THRESHOLD, kTrimAndMapFrom);
    }
  }
  GiveBackMemory(const GiveBackMemory&) = delete;
  GiveBackMemory& operator=(const GiveBackMemory&) = delete;
  ~GiveBackMemory() {
    if (when_) ::malloc_trim(0);
  }

 private:
  bool when_;
};

// {"missing": [digests]}, written without the tree (the digests are hex
// digits: nothing to escape).
EndpointReply missing_reply(const std::vector<std::string>& missing) {
  EndpointReply reply;
  reply.content_type = "application/json";
  reply.body.reserve(missing.size() * 67 + 16);
  reply.body += "{\"";
  reply.body += kKeyMissing;
  reply.body += "\":[";
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) reply.body += ',';
    reply.body += '"';
    reply.body += missing[i];
    reply.body += '"';
  }
  reply.body += "]}\n";
  return reply;
}

EndpointReply take_manifest(const EndpointContext& context, EndpointRequest& request) {
  std::optional<EndpointReply> refusal;
  FormUpload form = read_submission(context, request, std::string(kKeyManifest), refusal);
  if (refusal) return *refusal;
  const std::optional<std::string> token = form.field(std::string(kKeyToken));
  auto entry = form.field(std::string(kKeyEntry));
  if (!form.file_received() || !entry || entry->empty()) return error_reply(400, "manifest and entry required");
  if (form.file_size > context.limits.manifest_bytes) return error_reply(413, "Manifest too large");
  if (std::string problem = needs_problem(form, context.limits); !problem.empty()) return error_reply(400, problem);

  // Read as it goes: nothing of the text is kept but the members.
  const GiveBackMemory give_back(form.file_size >= kGiveBackFrom);
  std::ifstream text(form.file.path(), std::ios::binary);
  std::string error;
  std::optional<Manifest> manifest = parse_manifest(text, context.limits.manifest_members, error);
  if (!manifest) return error_reply(manifest_too_many(error) ? 413 : 400, error);

  ContentStore& store = context.content;
  const std::string space = content_space_of(*token);
  std::vector<std::string> wanted;
  wanted.reserve(manifest->members.size());
  for (const ManifestMember& m : manifest->members) wanted.push_back(m.sha256);
  std::vector<std::string> missing = store.missing(space, wanted);
  // Content of an archive sent whole may be being kept right now (a run
  // right after the first): what it keeps need not be sent.
  if (!missing.empty() && context.background && context.background->wait_for(space, kWaitForKeeping))
    missing = store.missing(space, wanted);
  const bool complete = form.field(std::string(kKeyComplete)) == std::optional<std::string>("true");
  if (!missing.empty()) {
    if (complete) return error_reply(400, "Content missing: " + missing.front());
    return missing_reply(missing);
  }
  wanted = {};
  TaskRecord task = task_from_form(form, context.limits);
  MemberList list;
  try {
    list = store.plan_archive(space, *manifest);
    manifest.reset();  // all of it is in the list now
  } catch (const ContentDamaged& e) {
    // Damaged on disk since it was stored: asked for again.
    store.forget(space, e.digest());
    if (complete) return error_reply(e.status(), e.what());
    return missing_reply({e.digest()});
  } catch (const ContentRefused& e) {
    return error_reply(e.status(), e.what());
  } catch (const std::exception& e) {
    // Syncing content kept unsynced.
    if (!is_out_of_space(e)) throw;
    return out_of_space_reply(context, e.what());
  }
  try {
    // Kept before the task is added: a runner that takes it finds them.
    context.artifacts.put_member_list(task.id, space, list);
    return queue_task(context, task, form);
  } catch (const std::exception& e) {
    if (!is_out_of_space(e)) throw;
    // Not queued: what stood for its archive goes.
    context.artifacts.remove_member_list(task.id);
    return out_of_space_reply(context, e.what());
  }
}

}  // namespace

// Every reply tells the upload limit: the content upload that may follow fits it or is not sent.
EndpointReply submit_manifest(const EndpointContext& context, EndpointRequest& request) {
  EndpointReply reply = take_manifest(context, request);
  tell_upload_limit(context, reply);
  return reply;
}

EndpointReply submit_content(const EndpointContext& context, EndpointRequest& request) {
  std::optional<EndpointReply> refusal;
  FormUpload form = read_submission(context, request, std::string(kKeyArchive), refusal);
  if (refusal) return *refusal;
  const std::optional<std::string> token = form.field(std::string(kKeyToken));
  if (!form.file_received()) return error_reply(400, "archive required");
  ContentIntake intake;
  try {
    std::shared_ptr<FileBody> upload = FileBody::open(form.file.path());
    if (!upload) throw std::runtime_error("the upload of content is gone");
    intake = context.content.take_archive(content_space_of(*token), *upload, context.limits);
  } catch (const ContentRefused& e) {
    return error_reply(e.status(), e.what());
  } catch (const std::exception& e) {
    // The members checked before stay; the sender is told to try later.
    if (!is_out_of_space(e)) throw;
    return out_of_space_reply(context, e.what());
  }
  context.metrics->content_received(intake.members, intake.compressed);
  Json body = Json::object();
  body[std::string(kKeyStored)] = intake.stored;
  return json_reply(200, body);
}

}  // namespace brenlo::server
