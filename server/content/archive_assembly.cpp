/*
 * Turns stored blobs into an archive in two separate steps: plan_archive_files works out the
 * member list with its data offsets and writes no archive, and write_archive_file later produces
 * the file from that list. Both go through members_of, which checks the blob headers in parallel
 * and fills the assembly records; planning has it note blobs not yet synced, writing has it
 * compare the blobs with the list. Position i means the same member in each of the parallel
 * arrays, so a damaged member's index leads back to its content hash.
 */
#include "server/content/archive_assembly.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string_view>
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/file_descriptor.h"
#include "common/parallel_each.h"
#include "common/temp_file.h"
#include "common/worker_count.h"
#include "common/zip_assembly.h"
#include "common/zip_records.h"
#include "server/tasks/durable_file.h"

namespace brenlo::server {

namespace fs = std::filesystem;

namespace {

// The assembly members of `list` from the blobs of `space`, each checked
// against the list; `reading` says what the blob's open file may be used for.
std::vector<AssemblyMember> members_of(const FileContentStore& store, const std::string& space,
                                       const std::vector<ManifestMember>& entries,
                                       const std::vector<ArchiveMember>* listed,
                                       std::vector<char>* unsynced = nullptr) {
  std::vector<AssemblyMember> members(entries.size());
  // One char per entry rather than a packed vector<bool>: workers may set neighbouring entries at
  // the same time, which is free of data races only when each entry is an object of its own.
  if (unsynced) unsynced->assign(entries.size(), 0);
  // One worker per 64 entries: 10 entries get 1 and 640 get 10, unless worker_count() is lower.
  for_each_index(entries.size(), std::clamp<size_t>(entries.size() / 64, 1, worker_count()), [&](size_t, size_t i) {
    const ManifestMember& m = entries[i];
    const fs::path path = store.blob_path(space, m.sha256);
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw ContentRefused("Content missing: " + m.sha256);
    FileDescriptor source(in);
    std::optional<StoredBlob> blob = read_blob_header(in);
    if (!blob) throw ContentDamaged(m.sha256);
    if (blob->size != m.size) throw ContentRefused("Content does not match the manifest: " + m.sha256);
    // The list's offsets rest on the compressed sizes, so a blob that now holds another encoding
    // of the same content counts as damaged even though its plain size still matches.
    if (listed && ((*listed)[i].compressed != blob->compressed || (*listed)[i].crc != blob->crc))
      throw ContentDamaged(m.sha256);
    ::futimens(in, nullptr);  // used now: kept by garbage collection
    struct stat st;
    if (unsynced && ::fstat(in, &st) == 0 && (st.st_mode & 07777) == FileContentStore::kUnsyncedMode) (*unsynced)[i] = 1;

    AssemblyMember& member = members[i];
    ZipRecord& record = member.record;
    record.name = m.name;
    record.flags = zip_name_flags(m.name);
    record.dos_time = static_cast<uint16_t>(m.time);
    record.dos_date = static_cast<uint16_t>(m.time >> 16);
    record.mode = S_IFREG | (m.mode & 07777);
    record.size = blob->size;
    record.compressed = blob->compressed;
    record.crc = blob->crc;
    if (!zip_member_fits(record)) throw ContentRefused("Content does not fit in the archive: " + m.sha256);
    member.source = path.string();
    member.source_offset = kBlobHeaderSize;
    member.data_crc = blob->data_crc;
  });
  return members;
}

}  // namespace

namespace {

// Syncs the blobs of `members` that were kept without being synced (the
// store marks them, see FileContentStore::kUnsyncedMode; `marked` says which,
// as members_of found them), and their folders, so
// that a task that names them does not lose them in a crash; each is then
// marked synced, and later tasks pass it by.
void sync_unsynced(const std::vector<AssemblyMember>& members, const std::vector<char>& marked, Disk& disk) {
  std::vector<const std::string*> unsynced;
  std::set<std::string> folders;
  std::set<std::string_view> seen;
  for (size_t i = 0; i < members.size(); ++i) {
    const AssemblyMember& m = members[i];
    // Members with equal content share one blob, so its path is synced once however often the
    // manifest names it.
    if (!marked[i] || !seen.insert(m.source).second) continue;
    unsynced.push_back(&m.source);
    folders.insert(fs::path(m.source).parent_path().string());
  }
  if (unsynced.empty()) return;
  for_each_index(unsynced.size(), std::min<size_t>(worker_count(), unsynced.size()), [&](size_t, size_t k) {
    FileDescriptor fd(::open(unsynced[k]->c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw_file_error(errno, "sync", *unsynced[k]);
    disk.sync_data(fd.get(), *unsynced[k]);
    // The mark goes only after the data sync, so a sync that throws leaves the blob marked for a
    // later plan.
    if (::fchmod(fd.get(), FileContentStore::kBlobMode) != 0) throw_file_error(errno, "sync", *unsynced[k]);
  });
  std::vector<std::string> dirs(folders.begin(), folders.end());
  // The blobs all belong to one space, so the first folder's parents will do: for store/space/ab
  // these two lines add store/space and store.
  dirs.push_back(fs::path(dirs.front()).parent_path().string());                 // the space
  dirs.push_back(fs::path(dirs.front()).parent_path().parent_path().string());   // the store
  for_each_index(dirs.size(), std::min<size_t>(worker_count(), dirs.size()),
                 [&](size_t, size_t k) { disk.sync_directory(dirs[k]); });
}

}  // namespace

MemberList plan_archive_files(const FileContentStore& store, const std::string& space, const Manifest& manifest) {
  std::vector<char> unsynced;
  std::vector<AssemblyMember> members = members_of(store, space, manifest.members, nullptr, &unsynced);
  const ZipPlan plan = plan_zip(members);
  try {
    // The Deflate data is read here, ahead of the syncing below, so that damaged content is
    // reported before any sync is spent on it.
    check_zip_sources(members, worker_count());
  } catch (const AssemblyDamaged& e) {
    throw ContentDamaged(manifest.members[e.index()].sha256);
  }
  sync_unsynced(members, unsynced, store.disk());
  MemberList list;
  list.members.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i)
    list.members.push_back(
        {manifest.members[i], members[i].record.compressed, members[i].record.crc, plan.data_offsets[i]});
  return list;
}

TempPath write_archive_file(const FileContentStore& store, const std::string& space, const MemberList& list,
                            const fs::path& dir, bool sync) {
  std::vector<ManifestMember> entries;
  entries.reserve(list.members.size());
  // members_of takes plain manifest entries, so these are copied out of the list; the list itself
  // is passed along for the comparison of compressed size and CRC-32.
  for (const ArchiveMember& m : list.members) entries.push_back(m.member);
  std::vector<AssemblyMember> members = members_of(store, space, entries, &list.members);

  fs::path temp_path;
  const int fd = create_temp_file_in(dir, "assemble", temp_path);
  FileDescriptor out(fd);
  // temp owns the file from here on, so an exception below does not leave it behind.
  TempPath temp{temp_path};
  const std::string name = temp_path.string();
  try {
    assemble_zip(members, fd, name, worker_count(), /*start_writeback=*/sync, store.disk());
  } catch (const AssemblyDamaged& e) {
    throw ContentDamaged(entries[e.index()].sha256);
  }
  // The sync works through the open descriptor and so has to come before the close.
  if (sync) store.disk().sync_all(fd, temp_path);
  out.close(name);
  return temp;
}

}  // namespace brenlo::server
