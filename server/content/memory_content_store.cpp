/*
 * Keeps blobs per space and digest, each as a blob header followed by raw Deflate data, so an
 * archive is put together without inflating or compressing again. Uploads and whole archives pass
 * through read_raw and DeflateCheck before keep() stores them. plan_archive then turns a manifest
 * into a member list with sizes, checksums and offsets, and write_archive builds the ZIP bytes
 * from that list. Both recompute the checksum of the stored data, so a damaged blob is found
 * before it goes into an archive. One mutex guards the blobs and the shifted clock by which they
 * age.
 */
#include "server/content/memory_content_store.h"

#include <sys/stat.h>
#include <zlib.h>

#include <unordered_set>

#include "common/sha256.h"
#include "common/zip_assembly.h"
#include "common/zip_records.h"
#include "server/content/zip_intake.h"

namespace brenlo::server {

namespace {

constexpr size_t kChunk = size_t{1} << 18;

// The raw Deflate data of member `index`, fed to `check` as it is read;
// std::nullopt when it cannot be read or the check refused it.
std::optional<std::string> read_raw(zip_t* z, zip_uint64_t index, DeflateCheck& check, bool& unreadable) {
  // Tells the two std::nullopt results apart: true when libzip could not open or read the member,
  // false when the check refused its data.
  unreadable = false;
  // ZIP_FL_COMPRESSED makes libzip hand out the member's data as it lies in the archive, not
  // inflated; that is the form the blobs keep.
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> raw(zip_fopen_index(z, index, ZIP_FL_COMPRESSED), zip_fclose);
  if (!raw) {
    unreadable = true;
    return std::nullopt;
  }
  std::string data;
  std::vector<char> in(kChunk);
  for (;;) {
    zip_int64_t n = zip_fread(raw.get(), in.data(), in.size());
    if (n < 0) {
      unreadable = true;
      return std::nullopt;
    }
    if (n == 0) return data;
    data.append(in.data(), static_cast<size_t>(n));
    // Stops at the first chunk refused, so a member that inflates past the limit is not read to
    // its end.
    if (!check.update(in.data(), static_cast<size_t>(n))) return std::nullopt;
  }
}

uint32_t crc_of(std::string_view data) {
  return static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// The view points into `blob`, which must outlive it. A string shorter than the header makes
// substr throw.
std::string_view data_of(const std::string& blob) { return std::string_view(blob).substr(kBlobHeaderSize); }

}  // namespace

// Reads `advanced_`, so the caller holds the mutex.
MemoryContentStore::Clock::time_point MemoryContentStore::now() const { return Clock::now() + advanced_; }

// Keeps the order of `wanted` and names a digest once: for a, b, a, c with b held, the result is
// a, c. An unknown space lacks everything. Asking does not renew a blob's time.
std::vector<std::string> MemoryContentStore::missing(const std::string& space,
                                                     const std::vector<std::string>& wanted) const {
  MutexLock lock(mutex_);
  auto found = spaces_.find(space);
  std::vector<std::string> lacking;
  std::unordered_set<std::string> seen;
  for (const std::string& digest : wanted) {
    if (!seen.insert(digest).second) continue;
    if (found == spaces_.end() || !found->second.count(digest)) lacking.push_back(digest);
  }
  return lacking;
}

std::optional<StoredBlob> MemoryContentStore::stat(const std::string& space, const std::string& digest) const {
  MutexLock lock(mutex_);
  auto found = spaces_.find(space);
  if (found == spaces_.end()) return std::nullopt;
  auto blob = found->second.find(digest);
  if (blob == found->second.end()) return std::nullopt;
  return blob->second.header;
}

bool MemoryContentStore::durable(const std::string& space, const std::string& digest) const {
  MutexLock lock(mutex_);
  auto found = spaces_.find(space);
  if (found == spaces_.end()) return false;
  auto blob = found->second.find(digest);
  return blob != found->second.end() && blob->second.durable;
}

std::shared_ptr<FileBody> MemoryContentStore::open_blob(const std::string& space, const std::string& digest) const {
  MutexLock lock(mutex_);
  auto found = spaces_.find(space);
  if (found == spaces_.end()) return nullptr;
  auto blob = found->second.find(digest);
  return blob == found->second.end() ? nullptr : FileBody::of_bytes(blob->second.bytes);
}

void MemoryContentStore::forget(const std::string& space, const std::string& digest) {
  MutexLock lock(mutex_);
  auto found = spaces_.find(space);
  if (found != spaces_.end()) found->second.erase(digest);
}

// Returns true when the blob was put in, which callers add up as 1. A blob already held whose data
// still matches its checksum stays just as it is, and the new one is dropped; a damaged one is
// replaced, so sending content again repairs it.
bool MemoryContentStore::keep(const std::string& space, const std::string& digest, Blob blob) {
  MutexLock lock(mutex_);
  auto& blobs = spaces_[space];
  auto there = blobs.find(digest);
  if (there != blobs.end() && crc_of(data_of(*there->second.bytes)) == there->second.header.data_crc) return false;
  // Set here under the lock, which is why callers leave the time empty.
  blob.used = now();
  blobs[digest] = std::move(blob);
  return true;
}

ContentIntake MemoryContentStore::take_archive(const std::string& space, const FileBody& upload,
                                               const ServerLimits& limits) {
  ZipHandle z = open_zip(upload);
  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  if (count < 0 || static_cast<uint64_t>(count) > limits.content_members)
    throw ContentRefused("Content upload holds too many members", 413);
  ContentIntake intake;
  intake.members = static_cast<size_t>(count);
  // All names are checked before any member is kept, so one bad name refuses the upload with
  // nothing stored. A refusal in the second loop leaves the members before it kept.
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0 || !st.name ||
        !is_sha256_hex(st.name))
      throw ContentRefused("Content member not named by its SHA-256 digest");
  }
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st);
    const std::string digest = st.name;
    // libzip fills in a field only when its bit in `valid` is set, so the fields compared below
    // must all be there.
    const bool complete = (st.valid & (ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD)) ==
                          (ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD);
    if (!complete || st.comp_method != ZIP_CM_DEFLATE ||
        ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE))
      throw ContentRefused("Content member not stored with Deflate: " + digest);
    if (st.size > limits.content_blob_bytes) throw ContentRefused("Content member too large: " + digest, 413);
    // The size checked above is only what the archive declares; the same limit given here holds
    // for what the data really inflates to.
    DeflateCheck check(limits.content_blob_bytes);
    bool unreadable = false;
    std::optional<std::string> data = read_raw(z.get(), static_cast<zip_uint64_t>(i), check, unreadable);
    if (unreadable) throw ContentRefused("Content upload is not a valid ZIP archive");
    if (!data) {
      if (check.too_large()) throw ContentRefused("Content member too large: " + digest, 413);
      throw ContentRefused("Content does not match its digest: " + digest);
    }
    const StoredBlob header = check.blob();
    // The data must agree with the archive's declared lengths as well as with the digest it is
    // named by.
    if (header.compressed != st.comp_size || !check.finish(digest, st.size))
      throw ContentRefused("Content does not match its digest: " + digest);
    // Counts members already held too, unlike `stored`. Two members of 100 and 50 bytes, the
    // second already held intact, give `compressed` 150 and `stored` 1.
    intake.compressed += header.compressed;
    Blob blob{std::make_shared<const std::string>(blob_header(header) + *data), header, /*durable=*/true, {}};
    intake.stored += keep(space, digest, std::move(blob));
  }
  return intake;
}

// Takes what it can from an archive whose members are named by path, so each digest is computed
// from the data. Members that do not qualify are skipped, not refused, and too many members means
// none is kept. Blobs go in as not durable until plan_archive uses them.
size_t MemoryContentStore::take_project(const std::string& space, const FileBody& archive,
                                        const ServerLimits& limits) {
  ZipHandle z;
  try {
    z = open_zip(archive);
  } catch (const ContentRefused& e) {
    // Callers get a plain runtime error here, not the refusal that take_archive lets through for
    // an upload that cannot be opened.
    throw std::runtime_error(e.what());
  }
  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  if (count < 0 || static_cast<uint64_t>(count) > limits.content_members) return 0;
  size_t kept = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0) continue;
    const bool complete = (st.valid & (ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD)) ==
                          (ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD);
    // A name ending in "/" is a directory entry and has no content to keep.
    if (!complete || st.comp_method != ZIP_CM_DEFLATE || st.size > limits.content_blob_bytes ||
        ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) ||
        (st.name && std::string_view(st.name).ends_with("/")))
      continue;
    DeflateCheck check(limits.content_blob_bytes);
    bool unreadable = false;
    std::optional<std::string> data = read_raw(z.get(), static_cast<zip_uint64_t>(i), check, unreadable);
    if (!data) continue;
    const StoredBlob header = check.blob();
    std::optional<std::string> digest = check.digest(st.size);
    if (!digest || header.compressed != st.comp_size) continue;
    // Spares building a blob that is already held. stat() drops the lock on return, so another
    // thread may add the digest in between; keep() looks again under its own lock.
    if (stat(space, *digest)) continue;
    Blob blob{std::make_shared<const std::string>(blob_header(header) + *data), header, /*durable=*/false, {}};
    kept += keep(space, *digest, std::move(blob));
  }
  return kept;
}

// Works in three steps under one lock: look up and measure each member, verify the stored data,
// then mark the blobs. A throw in the first two leaves every blob's mark and time as they were.
MemberList MemoryContentStore::plan_archive(const std::string& space, const Manifest& manifest) {
  std::vector<AssemblyMember> members(manifest.members.size());
  MutexLock lock(mutex_);
  auto& blobs = spaces_[space];
  // The pointers stay good because the lock is held to the end and no blob is added or erased
  // meanwhile.
  std::vector<Blob*> used;
  for (size_t i = 0; i < manifest.members.size(); ++i) {
    const ManifestMember& m = manifest.members[i];
    auto found = blobs.find(m.sha256);
    if (found == blobs.end()) throw ContentRefused("Content missing: " + m.sha256);
    const Blob& blob = found->second;
    if (blob.header.size != m.size) throw ContentRefused("Content does not match the manifest: " + m.sha256);
    ZipRecord& record = members[i].record;
    record.name = m.name;
    record.flags = zip_name_flags(m.name);
    // The manifest packs the time in 32 bits, date in the high half: 0x5A216C20 gives date 0x5A21
    // and time 0x6C20.
    record.dos_time = static_cast<uint16_t>(m.time);
    record.dos_date = static_cast<uint16_t>(m.time >> 16);
    // Only the permission bits are taken from the manifest and the type is always a regular file:
    // 0755 becomes 0100755.
    record.mode = S_IFREG | (m.mode & 07777);
    record.size = blob.header.size;
    record.compressed = blob.header.compressed;
    record.crc = blob.header.crc;
    if (!zip_member_fits(record)) throw ContentRefused("Content does not fit in the archive: " + m.sha256);
    used.push_back(&found->second);
  }
  // Laid out for all members together, since each offset depends on the headers and data before
  // it.
  const ZipPlan plan = plan_zip(members);
  for (size_t i = 0; i < used.size(); ++i) {
    if (crc_of(data_of(*used[i]->bytes)) != used[i]->header.data_crc) throw ContentDamaged(manifest.members[i].sha256);
  }
  MemberList list;
  list.members.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    // From here on the blob counts as durable, also when it came from take_project.
    used[i]->durable = true;
    used[i]->used = now();
    list.members.push_back(
        {manifest.members[i], members[i].record.compressed, members[i].record.crc, plan.data_offsets[i]});
  }
  return list;
}

ArchiveInHand MemoryContentStore::write_archive(const std::string& space, const MemberList& list) {
  std::vector<AssemblyMember> members(list.members.size());
  std::vector<std::shared_ptr<const std::string>> data(list.members.size());
  {
    // The lock covers only the lookup and checks. The shared pointers in `data` keep the bytes
    // alive while the archive is put together without it, even if a blob is forgotten or
    // collected.
    MutexLock lock(mutex_);
    auto& blobs = spaces_[space];
    for (size_t i = 0; i < list.members.size(); ++i) {
      const ArchiveMember& m = list.members[i];
      auto found = blobs.find(m.member.sha256);
      if (found == blobs.end()) throw ContentRefused("Content missing: " + m.member.sha256);
      Blob& blob = found->second;
      // The list fixed each length and offset when it was planned. A blob sent again may be
      // compressed differently: 98 bytes where 100 were planned would move every later member by
      // 2, so a mismatch is refused.
      if (blob.header.compressed != m.compressed || blob.header.crc != m.crc ||
          crc_of(data_of(*blob.bytes)) != blob.header.data_crc)
        throw ContentDamaged(m.member.sha256);
      blob.used = now();
      data[i] = blob.bytes;
      ZipRecord& record = members[i].record;
      record.name = m.member.name;
      record.flags = zip_name_flags(m.member.name);
      record.dos_time = static_cast<uint16_t>(m.member.time);
      record.dos_date = static_cast<uint16_t>(m.member.time >> 16);
      record.mode = S_IFREG | (m.member.mode & 07777);
      record.size = blob.header.size;
      record.compressed = blob.header.compressed;
      record.crc = blob.header.crc;
    }
  }
  // Filled from the same fields as in plan_archive, so the layout comes out the same; only the
  // central directory's offset is needed here, which the list does not carry.
  const ZipPlan plan = plan_zip(members);
  ArchiveInHand archive;
  std::string central;
  for (size_t i = 0; i < members.size(); ++i) {
    // Header and data of each member follow in list order with nothing between, as the planned
    // offsets require; the central records are gathered aside and go after the last member.
    archive.bytes += zip_local_header(members[i].record);
    archive.bytes += data_of(*data[i]);
    append_zip_central_record(central, members[i].record);
  }
  // Taken before the end records join the same string, as they must state the size of the central
  // records alone.
  const uint64_t central_size = central.size();
  central += zip_end_records(members.size(), plan.central_offset, central_size);
  archive.bytes += central;
  return archive;
}

size_t MemoryContentStore::collect_garbage(std::chrono::seconds unused_for) {
  MutexLock lock(mutex_);
  // With `unused_for` 60 s and the clock at 100 s, a blob last used at 39 s goes and one used at
  // 40 s stays. Being kept, planned or written into an archive sets that time; stat and open_blob
  // do not.
  const Clock::time_point before = now() - unused_for;
  size_t removed = 0;
  for (auto& [space, blobs] : spaces_) {
    for (auto it = blobs.begin(); it != blobs.end();) {
      if (it->second.used < before) {
        it = blobs.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
  }
  return removed;
}

void MemoryContentStore::advance(std::chrono::seconds by) {
  MutexLock lock(mutex_);
  // Makes every blob held look older by this much, so collect_garbage can be tried without
  // waiting.
  advanced_ += by;
}

// Changes the first data byte and leaves the header alone, so the stored checksum no longer
// matches. The digest must be held, or at() throws; a blob with no data stays as it was.
void MemoryContentStore::damage(const std::string& space, const std::string& digest) {
  MutexLock lock(mutex_);
  auto& blob = spaces_[space].at(digest);
  std::string bytes = *blob.bytes;
  if (bytes.size() > kBlobHeaderSize) bytes[kBlobHeaderSize] = static_cast<char>(bytes[kBlobHeaderSize] ^ 0x55);
  // A new string is put in place of the shared one, so whoever already holds the old pointer still
  // reads the undamaged bytes.
  blob.bytes = std::make_shared<const std::string>(std::move(bytes));
}

}  // namespace brenlo::server
