#include "server/endpoints/content_endpoints.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <exception>
#include <thread>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>

#include <malloc.h>
#include <openssl/rand.h>

#include "common/content_manifest.h"
#include "common/sha256.h"
#include "common/protocol.h"
#include "server/content/archive_assembly.h"
#include "server/content/content_store.h"
#include "common/file_descriptor.h"
#include "common/temp_file.h"
#include "server/tasks/durable_file.h"
#include "common/text.h"

namespace brenlo::server {

namespace fs = std::filesystem;

namespace {

// Stored content unused for long is swept at most this often.
constexpr auto kSweepEvery = std::chrono::hours(1);
std::atomic<int64_t> last_sweep{0};

ContentStore content_store(const EndpointContext& context) { return ContentStore(context.task_dir / "content"); }

void sweep_now_and_then(const EndpointContext& context) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t last = last_sweep.load();
  const int64_t every = std::chrono::duration_cast<std::chrono::seconds>(kSweepEvery).count();
  if (last != 0 && now - last < every) return;
  if (!last_sweep.compare_exchange_strong(last, now)) return;
  // A task's content was used when it was submitted: a task that old may
  // lose it in this sweep or the next, so its archive is written first.
  const auto soon_stale = fs::file_time_type::clock::now() - context.limits.content_keep + 2 * kSweepEvery;
  for (const std::string& id : archives_to_write(context.task_dir)) {
    std::error_code ec;
    const auto listed = fs::last_write_time(member_list_path(context, id), ec);
    if (ec || listed > soon_stale) continue;
    try {
      ensure_archive(context, id);
    } catch (const std::exception& e) {
      if (context.report) context.report("❌ Cannot write the archive of task " + id + ": " + e.what());
    }
  }
  content_store(context).collect_garbage(context.limits.content_keep);
}

// The file naming the content space of a task by content: the archive is
// written from it.
fs::path space_path(const fs::path& task_dir, const std::string& id) { return task_dir / (id + ".space"); }

// Writes the task's member list and content space beside its archive, each
// synced under a temporary name and renamed into place: with the content
// they name, they stand for the archive until it is written.
void write_member_list(const EndpointContext& context, const std::string& id, const std::string& space,
                       const MemberList& list) {
  // The two synced side by side: the reply waits for both.
  std::exception_ptr failed;
  {
    std::jthread space_writer([&] {
      try {
        write_file_synced(context.task_dir / temp_name("space-" + id), space_path(context.task_dir, id), space);
      } catch (...) {
        failed = std::current_exception();
      }
    });
    write_file_synced(context.task_dir / temp_name("members-" + id), member_list_path(context, id),
                      member_list_text(list));
  }
  if (failed) std::rethrow_exception(failed);
}

// One archive written at a time: a download waiting for the archive that
// the background writes finds it there.
std::mutex archive_writing;

// How long a submission by content waits for content being kept.
constexpr std::chrono::seconds kWaitForKeeping{5};

// Up to this many bytes of Deflate data per chunk of a content download.
constexpr size_t kContentChunk = size_t{1} << 20;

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
    static std::once_flag fixed;
    if (when_) {
      std::call_once(fixed, [] {
        ::mallopt(M_TRIM_THRESHOLD, kTrimAndMapFrom);
        ::mallopt(M_MMAP_THRESHOLD, kTrimAndMapFrom);
      });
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

}  // namespace

EndpointReply submit_manifest(const EndpointContext& context, EndpointRequest& request) {
  std::optional<EndpointReply> refusal;
  FormUpload form = read_submission(context, request, std::string(kKeyManifest), refusal);
  if (refusal) return *refusal;
  const std::optional<std::string> token = form.field(std::string(kKeyToken));
  auto entry = form.field(std::string(kKeyEntry));
  if (!form.file_received() || !entry || entry->empty()) return error_reply(400, "manifest and entry required");
  if (form.file_size > context.limits.manifest_bytes) return error_reply(413, "Manifest too large");

  // Read as it goes: nothing of the text is kept but the members.
  const GiveBackMemory give_back(form.file_size >= kGiveBackFrom);
  std::ifstream text(form.file.path(), std::ios::binary);
  std::string error;
  std::optional<Manifest> manifest = parse_manifest(text, context.limits.manifest_members, error);
  if (!manifest) return error_reply(manifest_too_many(error) ? 413 : 400, error);

  const ContentStore store = content_store(context);
  const std::string space = ContentStore::space_of(*token);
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
  TaskRecord task = task_from_form(form);
  MemberList list;
  try {
    list = plan_archive(store, space, *manifest);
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
    write_member_list(context, task.id, space, list);
    return queue_task(context, task, form);
  } catch (const std::exception& e) {
    if (!is_out_of_space(e)) throw;
    // Not queued: what stood for its archive goes.
    std::error_code ec;
    fs::remove(member_list_path(context, task.id), ec);
    fs::remove(space_path(context.task_dir, task.id), ec);
    return out_of_space_reply(context, e.what());
  }
}

EndpointReply submit_content(const EndpointContext& context, EndpointRequest& request) {
  std::optional<EndpointReply> refusal;
  FormUpload form = read_submission(context, request, std::string(kKeyArchive), refusal);
  if (refusal) return *refusal;
  const std::optional<std::string> token = form.field(std::string(kKeyToken));
  if (!form.file_received()) return error_reply(400, "archive required");
  sweep_now_and_then(context);
  ContentIntake intake;
  try {
    intake = content_store(context).take_archive(ContentStore::space_of(*token), form.file.path(), context.limits);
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

namespace brenlo::server {

namespace {

// The `ranges` (offset, length) of `files`, one after another, as a chunked
// reply.
// The task's member list; nullptr when it has none. A runner asks for the
// content of one task in several requests: the list last read is kept.
std::shared_ptr<const MemberList> member_list_of(const EndpointContext& context, const std::string& id) {
  static std::mutex mutex;
  static std::string kept_path;
  static std::shared_ptr<const MemberList> kept;
  const std::string path = member_list_path(context, id).string();
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (kept && kept_path == path) return kept;
  }
  std::ifstream text(member_list_path(context, id), std::ios::binary);
  if (!text) return nullptr;
  std::string error;
  std::optional<MemberList> list = parse_member_list(text, context.limits.manifest_members, error);
  if (!list) throw std::runtime_error("the member list of task " + id + " is damaged: " + error);
  auto shared = std::make_shared<const MemberList>(std::move(*list));
  std::lock_guard<std::mutex> lock(mutex);
  kept_path = path;
  kept = shared;
  return shared;
}

// A piece of a content download: `length` bytes at `offset` of a file.
struct Piece {
  fs::path path;
  uint64_t offset = 0;
  uint64_t length = 0;
};

EndpointReply chunked_pieces(std::vector<Piece> pieces) {
  EndpointReply reply;
  reply.content_type = "application/octet-stream";
  // One file open at a time, opened when its first piece comes.
  reply.chunks = [pieces = std::move(pieces), file = std::shared_ptr<FileBody>(), open_path = fs::path(),
                  index = size_t{0}, done = uint64_t{0}]() mutable {
    Chunk chunk;
    while (index < pieces.size() && chunk.text.size() < kContentChunk) {
      const Piece& piece = pieces[index];
      if (done == piece.length) {
        ++index;
        done = 0;
        continue;
      }
      if (!file || open_path != piece.path) {
        file = FileBody::open(piece.path);
        open_path = piece.path;
        if (!file || piece.offset > file->size() || piece.length > file->size() - piece.offset) {
          chunk.then = Chunk::Then::kAbort;  // gone or cut since: the reader sees a cut body
          return chunk;
        }
      }
      const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.length - done, kContentChunk - chunk.text.size()));
      std::string_view bytes = file->read(piece.offset + done, want);
      if (bytes.empty()) {
        chunk.then = Chunk::Then::kAbort;
        return chunk;
      }
      chunk.text.append(bytes);
      done += bytes.size();
    }
    if (index == pieces.size()) chunk.then = Chunk::Then::kEnd;
    return chunk;
  };
  return reply;
}

}  // namespace

EndpointReply download_members(const EndpointContext& context, EndpointRequest& request) {
  const std::string& id = request.id;
  if (!is_task_id(id)) return error_reply(404, "File not found");
  // As for /download: the fetch settles the hand-out.
  context.store.mark_fetched(id);
  if (ended_by_server(context, id)) return error_reply(404, "File not found");
  std::shared_ptr<FileBody> file = FileBody::open(member_list_path(context, id));
  if (!file) return error_reply(404, "File not found");
  EndpointReply reply;
  reply.content_type = "application/json";
  reply.file = std::move(file);
  return reply;
}

EndpointReply download_content(const EndpointContext& context, EndpointRequest& request) {
  const std::string& id = request.id;
  if (!is_task_id(id) || ended_by_server(context, id)) return error_reply(404, "File not found");
  std::shared_ptr<const MemberList> list = member_list_of(context, id);
  if (!list) return error_reply(404, "File not found");
  bool found = false;

  // The members asked for, by increasing indexes.
  const Json body = json_body(request);
  auto wanted = body.find(std::string(kKeyMembers));
  if (wanted == body.end() || !wanted->is_array() || wanted->empty())
    return error_reply(400, "members required");
  std::vector<const ArchiveMember*> asked;
  asked.reserve(wanted->size());
  int64_t last = -1;
  for (const Json& index : *wanted) {
    if (!index.is_number_unsigned() || index.get<uint64_t>() >= list->members.size() ||
        static_cast<int64_t>(index.get<uint64_t>()) <= last)
      return error_reply(400, "members must be increasing indexes into the member list");
    last = static_cast<int64_t>(index.get<uint64_t>());
    asked.push_back(&list->members[static_cast<size_t>(last)]);
  }
  std::vector<Piece> pieces;
  pieces.reserve(asked.size());
  const fs::path archive = context.task_dir / (id + ".zip");
  std::error_code ec;
  if (fs::exists(archive, ec)) {
    for (const ArchiveMember* m : asked) pieces.push_back({archive, m->offset, m->compressed});
  } else {
    // The archive is not written (it is, when first downloaded): the data
    // comes from the stored content it is written from.
    found = false;
    const std::string space = read_whole_file(space_path(context.task_dir, id), found);
    if (!found) return error_reply(404, "File not found");
    const ContentStore store = content_store(context);
    for (const ArchiveMember* m : asked)
      pieces.push_back({store.blob_path(space, m->member.sha256), ContentStore::kHeaderSize, m->compressed});
  }
  return chunked_pieces(std::move(pieces));
}

std::string work_group_of(const EndpointContext& context, const std::string& id) {
  static const std::string key = [] {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the secure random generator failed");
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }();
  bool found = false;
  const std::string space = read_whole_file(space_path(context.task_dir, id), found);
  if (!found || space.empty()) return {};
  return sha256_hex(key + "brenlo work group\n" + space).substr(0, 32);
}

bool ensure_archive(const EndpointContext& context, const std::string& id) {
  const fs::path target = context.task_dir / (id + ".zip");
  std::error_code ec;
  if (fs::exists(target, ec)) return true;
  std::lock_guard<std::mutex> lock(archive_writing);
  if (fs::exists(target, ec)) return true;
  bool found = false;
  const std::string space = read_whole_file(space_path(context.task_dir, id), found);
  if (!found) return false;
  std::shared_ptr<const MemberList> list = member_list_of(context, id);
  if (!list) return false;
  write_archive(content_store(context), space, *list, target, /*sync=*/true);
  sync_directory(context.task_dir);
  return true;
}

std::vector<std::string> archives_to_write(const fs::path& task_dir) {
  std::vector<std::string> ids;
  constexpr std::string_view kSuffix = ".members.json";
  std::error_code ec;
  for (fs::directory_iterator it(task_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kSuffix)) continue;
    const std::string id = name.substr(0, name.size() - kSuffix.size());
    std::error_code exists_ec;
    if (is_task_id(id) && !fs::exists(task_dir / (id + ".zip"), exists_ec)) ids.push_back(id);
  }
  return ids;
}


}  // namespace brenlo::server
