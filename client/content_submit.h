// Submitting a project by content: the client hashes the project's files
// (reading only those its upload index does not vouch for), sends the
// manifest to /submit_manifest, uploads only the members the server lacks
// as one ZIP archive to /submit_content (packed by the parallel archive
// writer), then completes the submission, and says on one line what it
// sent. A few files changed since the last run go to /submit_content first,
// unasked, and the manifest once after them. A server of the original
// protocol answers 404 to either: the project then goes whole to /submit,
// as it always did; so does a project of many small files
// (better_sent_whole), with "keep_work_dir", so that a runner keeps its
// work directory for the next run. Runs on the
// client's main thread (hashing and packing on worker threads of their
// own).
#pragma once

#include <cstdint>
#include <optional>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "client/project_archive.h"
#include "client/task_needs.h"
#include "client/upload_index.h"

#include "common/http_client.h"
#include "common/json_file.h"

namespace brenlo::client {

struct Submitted {
  HttpReply reply;                    // of the request that made the task, or of the one refused
  std::string server;                 // the base URL it went to
  std::filesystem::path project_dir;  // absolute
};

// Submits the project of `start_file` with the settings of `config` to its
// server, keeping the upload index at `index_file`; what was sent is said
// on `notices` (one line). Throws UsageError
// and std::runtime_error as zip_project does, std::runtime_error for a
// request that did not complete.
Submitted submit_project(HttpClient& http, const Json& config,
                         const std::filesystem::path& start_file, const std::filesystem::path& index_file,
                         std::ostream& notices, const TaskNeeds& needs = {});

// The largest upload the server takes, as its replies tell it
// (Brenlo-Max-Upload on /runners, /submit_manifest and a 413); unknown
// with a server that does not tell it, which then gets every upload as
// before.
class UploadLimit {
 public:
  void learn(const HttpReply& reply);
  std::optional<uint64_t> bytes() const { return bytes_; }
  // Before an upload of `upload_bytes`: when no reply told the limit yet
  // (nor came as a 404 without it, from a server that cannot tell),
  // asks /runners once (with `token`); throws std::runtime_error saying
  // both sizes when the upload would not fit. Nothing is sent then.
  // With `may_ask` false nothing is asked (a small upload sent unasked).
  void check(HttpTransport& http, const std::string& server, const std::string& token, uint64_t upload_bytes,
             bool may_ask = true);

 private:
  std::optional<uint64_t> bytes_;
  bool asked_ = false;
};

// The refusal of an upload over the limit.
std::string too_large_text(uint64_t upload_bytes, uint64_t limit);

// A project of many small files goes whole, as to a server that knows no
// manifest: its bytes are few, and a manifest entry, a stored blob and an
// assembly step per file cost more than sending them again.
inline constexpr size_t kManySmallFiles = 1000;
inline constexpr uint64_t kSmallFileBytes = 16 * 1024;  // on average
bool better_sent_whole(size_t files, uint64_t bytes);

// The SHA-256 digest of each of the listing's files, in its order: taken
// from `index` where it vouches for the file, read (on several threads)
// otherwise, and those files' positions put in `read`; every file's digest
// is recorded in `index` for next time.
std::vector<std::string> project_digests(const ProjectListing& listing, UploadIndex& index,
                                         std::vector<size_t>* read = nullptr);

// "📦 Sent 3 of 2,004 files (1.2 MB of 198 MB); the rest was already on the server."
// The clause after ";" only when `server_had_some`; else
// "📦 Sent 2 of 2 files (417 B of 417 B)."
std::string sent_summary(size_t files_sent, size_t files, uint64_t bytes_sent, uint64_t bytes, bool server_had_some);

}  // namespace brenlo::client
