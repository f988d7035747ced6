/*
 * Builds one archive file from stored blobs in two passes. The first opens each member's blob,
 * checks its header and size against the manifest and fills an AssemblyMember that names the
 * blob's path and data offset. The second has assemble_zip write them to a temporary file, which
 * then takes the target's name. The members keep the manifest's order throughout, so one index
 * serves the manifest, the records and the offsets.
 */
#include "server/archive_assembly.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/file_descriptor.h"
#include "common/temp_file.h"
#include "common/worker_count.h"
#include "common/zip_assembly.h"
#include "common/zip_records.h"

namespace brenlo::server {

namespace fs = std::filesystem;

namespace {

std::string errno_text() { return std::strerror(errno); }

}  // namespace

void assemble_archive(const ContentStore& store, const std::string& space, const Manifest& manifest,
                      const fs::path& target, MemberList* list) {
  // Every blob checked against the manifest before any byte is written.
  std::vector<AssemblyMember> members;
  members.reserve(manifest.members.size());
  for (const ManifestMember& m : manifest.members) {
    const fs::path path = store.blob_path(space, m.sha256);
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw ContentRefused("Content missing: " + m.sha256);
    FileDescriptor source(in);
    std::optional<StoredBlob> blob = read_blob_header(in);
    if (!blob) throw ContentDamaged(m.sha256);
    if (blob->size != m.size) throw ContentRefused("Content does not match the manifest: " + m.sha256);
    ::futimens(in, nullptr);  // used now: kept by garbage collection

    AssemblyMember member;
    ZipRecord& record = member.record;
    record.name = m.name;
    record.flags = zip_name_flags(m.name);
    // m.time packs both DOS fields: 0x5A216000 gives time 0x6000 from the low 16 bits and date
    // 0x5A21 from the high ones.
    record.dos_time = static_cast<uint16_t>(m.time);
    record.dos_date = static_cast<uint16_t>(m.time >> 16);
    // Only the permission bits come from the manifest; the type is forced to a regular file, so
    // 0120777 becomes 0100777.
    record.mode = S_IFREG | (m.mode & 07777);
    record.size = blob->size;
    record.compressed = blob->compressed;
    record.crc = blob->crc;
    if (!zip_member_fits(record)) throw ContentRefused("Content does not fit in the archive: " + m.sha256);
    member.source = path.string();
    member.source_offset = ContentStore::kHeaderSize;
    member.data_crc = blob->data_crc;
    members.push_back(std::move(member));
  }

  // The temporary lies in the target's own directory because rename() cannot cross file systems;
  // mkstemp puts the name it chose into pattern.
  std::string pattern = (target.parent_path() / ".assemble-XXXXXX").string();
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("cannot create a file in " + target.parent_path().string() + ": " + errno_text());
  FileDescriptor out(fd);
  TempPath temp{fs::path(pattern)};
  std::vector<uint64_t> offsets;
  try {
    offsets = assemble_zip(members, fd, pattern, worker_count());
  } catch (const AssemblyDamaged& e) {
    throw ContentDamaged(manifest.members[e.index()].sha256);
  }
  out.close(pattern);
  if (list) {
    list->members.clear();
    list->members.reserve(members.size());
    for (size_t i = 0; i < members.size(); ++i)
      list->members.push_back({manifest.members[i], members[i].record.compressed, members[i].record.crc, offsets[i]});
  }
  std::error_code ec;
  fs::rename(temp.path(), target, ec);
  if (ec) throw std::runtime_error("cannot store " + target.string() + ": " + ec.message());
  // The file now bears the target's name, so temp gives up its claim to it.
  temp.release();
}

}  // namespace brenlo::server
