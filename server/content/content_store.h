// The server's store of project members by content: each member's Deflate
// data kept once under the SHA-256 of its contents, in one space per
// token, named by a digest of the token (never the token), so that a holder
// of one token can neither reach nor learn of another token's content.
// Content comes in as a ZIP archive whose members are named by their
// digests; each is inflated and hashed on arrival and kept only when it is
// what its name says. Content uploaded as such is durable once taken;
// content kept from an archive sent whole is not (it runs beside the task)
// until a submission that names it plans its archive. A blob found damaged
// when an archive is planned from it is forgotten and asked for again.
// One store lives as long as the service (made by its composition root,
// server/service/service_assembly.h); every method may be called from any
// thread at once, distinct requests may add the same digest at once.
// Implementations: FileContentStore (file_content_store.h),
// MemoryContentStore (memory_content_store.h, for tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/content_blob.h"
#include "common/content_manifest.h"
#include "common/temp_file.h"
#include "server/http/limits.h"
#include "server/http/request_reply.h"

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

// A stored member whose Deflate data no longer matches its CRC-32.
class ContentDamaged : public ContentRefused {
 public:
  explicit ContentDamaged(const std::string& digest) : ContentRefused("Content missing: " + digest), digest_(digest) {}
  const std::string& digest() const { return digest_; }

 private:
  std::string digest_;
};

// What one content upload brought.
struct ContentIntake {
  size_t members = 0;        // in the upload
  size_t stored = 0;         // new in the store
  uint64_t compressed = 0;   // Deflate bytes received
};

// A project archive in hand on its way into the artifact store
// (artifact_store.h): a file of its own (an upload's spooled file, or one
// written from stored content, synced) or bytes.
struct ArchiveInHand {
  TempPath file;
  std::string bytes;  // when `file` is empty
};

// The space of the token's content: a hexadecimal digest of it.
std::string content_space_of(const std::string& token);

class ContentStore {
 public:
  virtual ~ContentStore() = default;

  // The digests of `wanted` that `space` does not hold, each once, in the
  // order they first appear.
  virtual std::vector<std::string> missing(const std::string& space, const std::vector<std::string>& wanted) const = 0;

  // The stored blob's header; std::nullopt when it is not stored or is
  // damaged.
  virtual std::optional<StoredBlob> stat(const std::string& space, const std::string& digest) const = 0;
  // Whether the stored blob is durable: false for one kept from an archive
  // sent whole that no planned archive has named yet (or one not stored).
  virtual bool durable(const std::string& space, const std::string& digest) const = 0;
  // The stored blob in its form (common/content_blob.h: its header, then its
  // Deflate data); nullptr when it is not stored.
  virtual std::shared_ptr<FileBody> open_blob(const std::string& space, const std::string& digest) const = 0;
  // Removes a blob found damaged.
  virtual void forget(const std::string& space, const std::string& digest) = 0;

  // Verifies every member of the ZIP archive `upload` (named by the digest
  // of its contents, Deflate, within the limits) and keeps the ones not
  // stored yet (or stored damaged), each as soon as it is checked, durable.
  // Throws ContentRefused when one is refused (the ones checked before it
  // stay: they are what their names say); std::runtime_error when the store
  // cannot be written.
  virtual ContentIntake take_archive(const std::string& space, const FileBody& upload, const ServerLimits& limits) = 0;

  // Keeps the Deflate data of the members of a project archive (as /submit
  // takes it) that `space` lacks, each inflated and hashed and kept under
  // the digest of its contents, as take_archive keeps content, but on up to
  // two threads of the idle scheduling class (beside the task, which comes
  // first; missing() asked about the space's content has the calling thread
  // join in at its own priority) and not durable (plan_archive makes
  // durable what a task names).
  // Members not stored with Deflate, beyond the limits or not what their
  // checksums say are left out. Returns how many were kept; throws
  // std::runtime_error when the archive cannot be read or the store written.
  virtual size_t take_project(const std::string& space, const FileBody& archive, const ServerLimits& limits) = 0;

  // The member list of the archive of `manifest` from the content of
  // `space`: each blob's header checked against the manifest and its Deflate
  // data against its CRC-32, nothing written but what makes the content
  // named durable. Throws ContentDamaged for a damaged blob, ContentRefused
  // when a member's content is not stored or its size differs from the
  // manifest's. Using a blob so counts as using it (collect_garbage).
  virtual MemberList plan_archive(const std::string& space, const Manifest& manifest) = 0;

  // The archive of `list`, as plan_archive made it, from the content of
  // `space`, durable (ArtifactStore::put_archive takes it in). Throws
  // ContentDamaged for a blob damaged or changed since, ContentRefused for
  // one gone, std::runtime_error when writing fails; nothing is left behind.
  virtual ArchiveInHand write_archive(const std::string& space, const MemberList& list) = 0;

  // Removes blobs unused for `unused_for` and what an interrupted upload
  // left behind; returns how many went. Run by the service's background
  // thread.
  virtual size_t collect_garbage(std::chrono::seconds unused_for) = 0;
};

}  // namespace brenlo::server
