/*
 * Turns a task's member list into one data source per member, from which the project can be
 * assembled. Members with equal digests are grouped first, so that a content is looked up and
 * fetched for its first member and its source then copied to the duplicates. Contents that neither
 * the cache nor the work directory supplies are requested in batches by list index, and the reply
 * is cut up by the list's compressed sizes. A final check covers the sources; a damaged cache
 * entry is forgotten and goes through the same loop again.
 */
#include "runner/content/content_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/content_manifest.h"
#include "common/file_descriptor.h"
#include "common/json_file.h"
#include "common/parallel_each.h"
#include "common/temp_file.h"
#include "common/zip_assembly.h"
#include "common/zip_records.h"

namespace brenlo::runner {

namespace fs = std::filesystem;

namespace {

// Bounds on what a member list may hold.
constexpr size_t kMaxMembers = 1000 * 1000;
constexpr uint64_t kMaxListBytes = uint64_t{256} << 20;
// One request for content asks for at most this many members and bytes,
// within the server's bound on a request's JSON body.
constexpr size_t kBatchMembers = 4000;
constexpr uint64_t kBatchBytes = uint64_t{256} << 20;
// How often a member found damaged in the cache is fetched again.
constexpr int kRounds = 8;

std::string read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot read the member list");
  FileDescriptor file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) throw std::runtime_error("cannot read the member list");
  if (static_cast<uint64_t>(st.st_size) > kMaxListBytes) throw std::runtime_error("the member list is too large");
  std::string text(static_cast<size_t>(st.st_size), '\0');
  if (read_fully_at(fd, text.data(), text.size(), 0) != 0) throw std::runtime_error("cannot read the member list");
  return text;
}

// Where a member's Deflate data comes from.
struct Source {
  std::string path;
  uint64_t offset = 0;
  StoredBlob blob;
  // Tells whether damage can be mended by forgetting the entry and fetching again; a fetched file
  // found damaged ends the fetch.
  bool cached = false;
};

}  // namespace

std::optional<ContentFetch> fetch_by_content(HttpTransport& http, const std::string& members_url,
                                             const std::string& content_url, const ContentCache& cache,
                                             const std::string& file_prefix,
                                             size_t workers, bool whole_when_mostly_missing,
                                             const InPlace& in_place) {
  TempPath list_file(make_temp_file(".json", file_prefix));
  long status = http.get_to_file(members_url, list_file.path());
  if (status >= 400) return std::nullopt;
  std::string error;
  std::optional<MemberList> list = parse_member_list(read_file(list_file.path()), kMaxMembers, error);
  if (!list) throw std::runtime_error("the server's member list is not valid: " + error);
  list_file = TempPath();

  ContentFetch result;
  result.members = list->members.size();
  std::vector<bool> placed = in_place ? in_place(*list) : std::vector<bool>{};
  // Without `in_place`, or when its answer is too short, the remaining members count as not in
  // place.
  placed.resize(list->members.size(), false);
  std::vector<std::optional<Source>> sources(list->members.size());
  std::vector<TempPath> fetched_files;  // kept with the sources
  std::vector<size_t> missing;
  // Members whose contents another member has: they share its source.
  std::unordered_map<std::string, size_t> first_of;
  std::vector<std::pair<size_t, size_t>> copies;  // (member, the member with the same contents)
  std::vector<size_t> distinct;  // the first member of each digest
  for (size_t i = 0; i < list->members.size(); ++i) {
    const ArchiveMember& m = list->members[i];
    result.project_bytes += m.member.size;
    // An emplace on a known digest changes nothing and yields the first index: digests A, B, A
    // give `distinct` 0, 1 and `copies` (2, 0).
    auto [first, fresh] = first_of.emplace(m.member.sha256, i);
    if (fresh) {
      distinct.push_back(i);
    } else {
      copies.emplace_back(i, first->second);
    }
  }
  // Looked up on several threads: a few calls each.
  for_each_index(distinct.size(), std::clamp<size_t>(workers, 1, std::max<size_t>(1, distinct.size() / 64)),
                 [&](size_t, size_t k) {
                   // Each call writes only its own element of a vector sized beforehand, so the
                   // threads need no lock. With 640 distinct digests at most 10 threads run, with
                   // fewer than 128 just one.
                   const ArchiveMember& m = list->members[distinct[k]];
                   if (std::optional<CachedEntry> entry = cache.find(m.member.sha256, m.member.size, m.crc))
                     sources[distinct[k]] = Source{entry->path.string(), kBlobHeaderSize, entry->blob, true};
                 });
  // Contents the cache lacks that every member of them lies in place for
  // need no data: those members get a source that names no file.
  std::vector<bool> wanted_elsewhere(list->members.size(), false);  // by the first member of a digest
  // One duplicate that is not in place is enough to need the data: if members 0 and 5 are equal
  // and only 0 lies in place, a content the cache lacks is still fetched, under index 0.
  for (const auto& [member, same] : copies)
    if (!placed[member]) wanted_elsewhere[same] = true;
  uint64_t missing_bytes = 0;
  for (size_t i : distinct) {
    if (sources[i]) continue;
    const ArchiveMember& m = list->members[i];
    if (placed[i] && !wanted_elsewhere[i]) {
      sources[i] = Source{"", 0, StoredBlob{m.crc, 0, m.member.size, m.compressed}, false};
      continue;
    }
    missing.push_back(i);
    missing_bytes += m.compressed;
  }
  uint64_t compressed_bytes = 0;
  for (size_t i : distinct) compressed_bytes += list->members[i].compressed;
  // Both sums count compressed bytes once per digest. Missing 51 of 100 bytes picks the whole
  // archive, 50 of 100 still fetches by member.
  if (whole_when_mostly_missing && missing_bytes * 2 > compressed_bytes) {
    // One download of the whole archive is faster: the caller fills the
    // cache from it.
    result.whole = true;
    result.fetched = missing.size();
    for (size_t i : missing) result.fetched_bytes += list->members[i].member.size;
    result.list = std::move(*list);
    result.missing = std::move(missing);
    return result;
  }

  for (int round = 0;; ++round) {
    // The missing members, fetched in batches, each checked and cached.
    for (size_t at = 0; at < missing.size();) {
      size_t end = at;
      uint64_t bytes = 0;
      // The first member is taken whatever its size, so the loop advances even for one above the
      // byte bound. Sizes of 200, 50 and 20 MiB give a batch of the first two: 250 fits in 256,
      // 270 does not.
      while (end < missing.size() && end - at < kBatchMembers &&
             (end == at || bytes + list->members[missing[end]].compressed <= kBatchBytes))
        bytes += list->members[missing[end++]].compressed;
      Json body = Json::object();
      Json indexes = Json::array();
      for (size_t k = at; k < end; ++k) indexes.push_back(missing[k]);
      body[std::string(kKeyMembers)] = std::move(indexes);
      TempPath data(make_temp_file(".bin", file_prefix));
      status = http.post_json_to_file(content_url, body.dump(), data.path());
      if (status >= 400) throw std::runtime_error("cannot fetch content: HTTP status " + std::to_string(status));
      int fd = ::open(data.path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("cannot read fetched content");
      FileDescriptor file(fd);
      struct stat st;
      // Members are found in the reply only by adding up their sizes, so a total that is off would
      // put offsets on the wrong data.
      if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != bytes)
        throw std::runtime_error("the server sent other content than asked for");
      std::vector<uint64_t> offsets;
      uint64_t offset = 0;
      for (size_t k = at; k < end; ++k) {
        offsets.push_back(offset);
        offset += list->members[missing[k]].compressed;
      }
      const std::string path = data.path().string();
      for_each_index(end - at, std::clamp<size_t>(workers, 1, end - at), [&](size_t, size_t k) {
        const ArchiveMember& m = list->members[missing[at + k]];
        AddedContent added = cache.add(m.member.sha256, m.member.size, m.crc, fd, offsets[k], m.compressed);
        sources[missing[at + k]] = added.entry ? Source{added.entry->path.string(), kBlobHeaderSize, added.blob, true}
                                               : Source{path, offsets[k], added.blob, false};
      });
      result.fetched += end - at;
      for (size_t k = at; k < end; ++k) result.fetched_bytes += list->members[missing[k]].member.size;
      // Sources the cache did not take in name this file by path, so it must outlive the batch.
      fetched_files.push_back(std::move(data));
      at = end;
    }

    // Repeated each round, as a content fetched again has a new source. The duplicates' records
    // take size and CRC-32 from that source, so both must agree in the list.
    for (const auto& [member, same] : copies) {
      if (list->members[member].member.size != list->members[same].member.size ||
          list->members[member].crc != list->members[same].crc)
        throw std::runtime_error("the server's member list is not valid: one digest, two sizes");
      sources[member] = sources[same];
    }
    std::vector<AssemblyMember> members;
    members.reserve(list->members.size());
    for (size_t i = 0; i < list->members.size(); ++i) {
      const ManifestMember& m = list->members[i].member;
      const Source& source = *sources[i];
      AssemblyMember member;
      member.record.name = m.name;
      member.record.flags = zip_name_flags(m.name);
      // The list packs the DOS date above the DOS time: 0x5A216000 splits into date 0x5A21 (1
      // January 2025) and time 0x6000 (12:00:00).
      member.record.dos_time = static_cast<uint16_t>(m.time);
      member.record.dos_date = static_cast<uint16_t>(m.time >> 16);
      member.record.mode = S_IFREG | (m.mode & 07777);
      // Taken from the source, not the list: a cache entry may hold the same contents deflated to
      // another length, and the record must match the data read.
      member.record.size = source.blob.size;
      member.record.compressed = source.blob.compressed;
      member.record.crc = source.blob.crc;
      member.source = source.path;
      member.source_offset = source.offset;
      member.data_crc = source.blob.data_crc;
      members.push_back(std::move(member));
    }
    try {
      std::vector<AssemblyMember> read;  // the members whose data is read, and their indexes
      std::vector<size_t> read_at;
      for (size_t i = 0; i < members.size(); ++i)
        if (!members[i].source.empty()) {
          read.push_back(members[i]);
          read_at.push_back(i);
        }
      try {
        check_zip_sources(read, workers);
      } catch (const AssemblyDamaged& e) {
        // The check counts within `read`, the handler below within the full list. With member 1 of
        // 0, 1, 2 in place, `read` holds 0 and 2, and damage at its index 1 is passed on as member
        // 2.
        throw AssemblyDamaged(read_at.at(e.index()));
      }
      auto sources = std::make_shared<MemberSources>();
      sources->members = std::move(members);
      for (const ArchiveMember& m : list->members) sources->digests.push_back(m.member.sha256);
      sources->files = std::move(fetched_files);
      result.sources = std::move(sources);
      break;
    } catch (const AssemblyDamaged& e) {
      // A cache entry damaged since it was kept: fetched again.
      const std::string& digest = list->members[e.index()].member.sha256;
      // The damage may be reported for a duplicate, while the source to renew belongs to the first
      // member of its digest.
      const size_t i = first_of.at(digest);
      if (sources[i]->cached) cache.forget(digest);
      // Rounds are counted over the whole list: damage in round 7 ends the fetch, whichever
      // members the earlier rounds renewed.
      if (!sources[i]->cached || round + 1 >= kRounds) throw std::runtime_error("fetched content is damaged");
      sources[i].reset();
      // The other sources stay as they are; the next round fetches this one content and then runs
      // the check again.
      missing.assign(1, i);
    }
  }
  return result;
}

}  // namespace brenlo::runner
