// The server's store of project members by content, Linux-only: each
// member's Deflate data kept once under the SHA-256 of its contents, in
// "<task dir>/content/<space>/<first two digits>/<digest>", one space per
// token, named by a
// digest of the token (never the token), so that a holder of one token can
// neither reach nor learn of another token's content. Content comes in as
// a ZIP archive whose members are named by their digests; each is inflated
// and hashed on arrival and kept only when it is what its name says,
// written to a temporary name and renamed into place. Content uploaded as
// such is synced before it is kept; content kept from an archive sent whole
// is not (it runs beside the task) and is marked so by its mode
// (kUnsyncedMode) until a submission that names it syncs it. A blob that a
// crash (or the disk) damaged nevertheless fails the check of its Deflate
// data's CRC-32 when an archive is planned from it, and is then removed and
// asked for again. Any request thread
// may use a ContentStore; distinct requests may add the same digest at once
// (the first rename wins, the contents being equal).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/content_blob.h"
#include "server/http/limits.h"

namespace brenlo::server {

// Content that the store refuses; the message is meant for the sender.
class ContentRefused : public std::runtime_error {
 public:
  explicit ContentRefused(const std::string& message, int status = 400)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }  // of the reply: 400, or 413 beyond a limit

 private:
  int status_;
};

// What one content upload brought.
struct ContentIntake {
  size_t members = 0;        // in the upload
  size_t stored = 0;         // new in the store
  uint64_t compressed = 0;   // Deflate bytes received
};

class ContentStore {
 public:
  // The bytes before a blob's Deflate data.
  static constexpr uint64_t kHeaderSize = kBlobHeaderSize;
  // The mode of a blob kept synced, and of one kept without being synced.
  static constexpr unsigned kBlobMode = 0600;
  static constexpr unsigned kUnsyncedMode = 0400;

  // `root` is "<task dir>/content", created when first needed.
  explicit ContentStore(std::filesystem::path root);

  // The space of the token's content: a hexadecimal digest of it.
  static std::string space_of(const std::string& token);

  // The digests of `wanted` that `space` does not hold, each once, in the
  // order they first appear.
  std::vector<std::string> missing(const std::string& space, const std::vector<std::string>& wanted) const;

  // The stored blob's header; std::nullopt when it is not stored or its
  // file is damaged.
  std::optional<StoredBlob> stat(const std::string& space, const std::string& digest) const;
  std::filesystem::path blob_path(const std::string& space, const std::string& digest) const;
  // Removes a blob found damaged.
  void forget(const std::string& space, const std::string& digest) const;

  // Verifies every member of the ZIP archive at `archive` (named by the
  // digest of its contents, Deflate, within the limits) and keeps the ones
  // not stored yet (or stored damaged), each as soon as it is checked.
  // Throws ContentRefused when one is refused (the ones checked before it
  // stay: they are what their names say); std::runtime_error when the store
  // cannot be written.
  ContentIntake take_archive(const std::string& space, const std::filesystem::path& archive,
                             const ServerLimits& limits) const;

  // Keeps the Deflate data of the members of a project archive (as /submit
  // takes it) that `space` lacks, each inflated and hashed and kept under
  // the digest of its contents, as take_archive keeps content, but on two
  // threads and not synced: marked with kUnsyncedMode (plan_archive syncs
  // what a task names). Members not stored with Deflate, beyond the limits
  // or not what their checksums say are left out. Returns how many were kept;
  // throws std::runtime_error when the archive cannot be read or the store
  // written.
  size_t take_project(const std::string& space, const std::filesystem::path& archive,
                      const ServerLimits& limits) const;

  // Removes blobs unused for `unused_for` (assembling an archive from a
  // blob counts as using it) and temporary files left behind
  // by an interrupted upload; returns how many files went.
  size_t collect_garbage(std::chrono::seconds unused_for) const;

 private:
  std::filesystem::path space_dir(const std::string& space) const;

  std::filesystem::path root_;
};

}  // namespace brenlo::server
