// Building a task's project archive from stored content: the members of a
// manifest, each one's Deflate data copied from the content store as it
// is, never compressed again, under the records the archive writer gives
// every archive (common/zip_assembly.h), so that a runner downloads it like
// any archive submitted whole; the data's CRC-32 is checked on the way.
// Runs on the
// thread of the request that completes a submission.
#pragma once

#include <filesystem>
#include <string>

#include "common/content_manifest.h"
#include "server/content/content_store.h"

namespace brenlo::server {

// A stored member whose Deflate data no longer matches its CRC-32.
class ContentDamaged : public ContentRefused {
 public:
  explicit ContentDamaged(const std::string& digest) : ContentRefused("Content missing: " + digest), digest_(digest) {}
  const std::string& digest() const { return digest_; }

 private:
  std::string digest_;
};

// The member list of the archive of `manifest` from the content of
// `space`: each blob's header checked against the manifest and its Deflate
// data against its CRC-32 (on several threads), nothing written. Throws
// ContentDamaged for a damaged blob, ContentRefused when a member's content
// is not stored or its size differs from the manifest's. Content kept
// without being synced (from an archive sent whole) is synced first.
MemberList plan_archive(const ContentStore& store, const std::string& space, const Manifest& manifest);

// Writes the archive of `list`, as plan_archive made it, from the content
// of `space` to a temporary file in `target`'s directory, synced when
// `sync`, and renames it to `target`. Throws ContentDamaged for a blob
// damaged or changed since, ContentRefused for one gone, std::runtime_error
// when writing fails; no file is left behind either way.
void write_archive(const ContentStore& store, const std::string& space, const MemberList& list,
                   const std::filesystem::path& target, bool sync);

}  // namespace brenlo::server
