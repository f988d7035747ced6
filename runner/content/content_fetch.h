// Fetching a task's project by content, on the runner's polling thread:
// the task's member list from the server, each member looked up in the
// content cache, only the missing members' Deflate data fetched (checked
// against their digests and added to the cache), and the project archive
// written here from the cache and the fetched data, with the same members,
// names, times and modes as the server's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/content_manifest.h"
#include "common/http_transport.h"
#include "common/worker_count.h"
#include "common/zip_assembly.h"
#include "runner/content/content_cache.h"

namespace brenlo::runner {

// What a fetch by content brought.
struct ContentFetch {
  size_t members = 0;          // in the project
  size_t fetched = 0;          // of them fetched from the server
  uint64_t fetched_bytes = 0;  // contents of the members fetched
  uint64_t project_bytes = 0;  // contents of the whole project
  // The project's members and where their data lies, each source checked
  // against its CRC-32; none when `whole`.
  std::shared_ptr<MemberSources> sources;
  // Set instead of `sources` (see fetch_by_content): the member list and
  // the indexes of the members the cache lacks (one per digest).
  bool whole = false;
  MemberList list;
  std::vector<size_t> missing;
};

// The members of the project of the task whose member list is at
// `members_url` and where their data lies, fetching missing members from
// `content_url` into temporary files whose names begin with `file_prefix`
// (kept with the sources). std::nullopt when the server has no member list
// for it (any status of 400 or more): the whole archive is to be
// downloaded. Throws std::runtime_error (HttpError for the network) when
// the list or a member is not what it says or cannot be had. With
// `whole_when_mostly_missing`, a cache that lacks more than half of the
// project's Deflate data fetches nothing: the result says `whole`, and the
// caller downloads the whole archive (and may fill the cache from it,
// runner/content/cache_filler.h). What was fetched may take the cache over its cap:
// the caller trims it once the sources are no longer used.
// Members for which `in_place` (given the list) returns true lie unchanged
// where the project is to be unpacked (the work directory the last task
// left): contents the cache lacks are not fetched for them, and such a
// member's source in the result names no file (`source` empty); the
// unpacking must leave it be.
using InPlace = std::function<std::vector<bool>(const MemberList& list)>;
std::optional<ContentFetch> fetch_by_content(HttpTransport& http, const std::string& members_url,
                                             const std::string& content_url, const ContentCache& cache,
                                             const std::string& file_prefix,
                                             size_t workers = worker_count(), bool whole_when_mostly_missing = false,
                                             const InPlace& in_place = {});

}  // namespace brenlo::runner
