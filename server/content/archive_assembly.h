// Building a task's project archive from the files of FileContentStore: the members of a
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
#include "common/temp_file.h"
#include "server/content/file_content_store.h"

namespace brenlo::server {

// The member list of the archive of `manifest` from the content of
// `space`: each blob's header checked against the manifest and its Deflate
// data against its CRC-32 (on several threads), nothing written. Throws
// ContentDamaged for a damaged blob, ContentRefused when a member's content
// is not stored or its size differs from the manifest's. Content kept
// without being synced (from an archive sent whole) is synced first.
MemberList plan_archive_files(const FileContentStore& store, const std::string& space, const Manifest& manifest);

// Writes the archive of `list`, as plan_archive_files made it, from the
// content of `space` to a new temporary file in `dir`, synced when `sync`,
// and returns it. Throws ContentDamaged for a blob damaged or changed since,
// ContentRefused for one gone, std::runtime_error when writing fails; no
// file is left behind either way.
TempPath write_archive_file(const FileContentStore& store, const std::string& space, const MemberList& list,
                            const std::filesystem::path& dir, bool sync);

}  // namespace brenlo::server
