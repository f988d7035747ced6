#include "server/archive_assembly.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/file_descriptor.h"
#include "common/temp_file.h"
#include "common/zip_layout.h"

namespace brenlo::server {

namespace fs = std::filesystem;

namespace {

std::string errno_text() { return std::strerror(errno); }

// Appends `size` bytes of `from` starting at `offset` to `to`; false when
// their CRC-32 is not `crc`.
bool copy_checked(int from, uint64_t offset, uint64_t size, uint32_t crc, int to, std::vector<char>& buffer,
                  const std::string& what) {
  uLong sum = crc32(0, nullptr, 0);
  off_t in = static_cast<off_t>(offset);
  while (size > 0) {
    ssize_t n = ::pread(from, buffer.data(), std::min<uint64_t>(size, buffer.size()), in);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sum = crc32(sum, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n));
    write_all(to, buffer.data(), static_cast<size_t>(n), what);
    in += n;
    size -= static_cast<uint64_t>(n);
  }
  return static_cast<uint32_t>(sum) == crc;
}

}  // namespace

void assemble_archive(const ContentStore& store, const std::string& space, const Manifest& manifest,
                      const fs::path& target) {
  std::string pattern = (target.parent_path() / ".assemble-XXXXXX").string();
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("cannot create a file in " + target.parent_path().string() + ": " + errno_text());
  FileDescriptor out(fd);
  TempPath temp{fs::path(pattern)};

  std::string central;
  uint64_t offset = 0;
  std::vector<char> buffer(size_t{1} << 20);
  for (const ManifestMember& m : manifest.members) {
    int in = ::open(store.blob_path(space, m.sha256).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw ContentRefused("Content missing: " + m.sha256);
    FileDescriptor source(in);
    std::optional<StoredBlob> blob = read_blob_header(in);
    if (!blob) throw ContentDamaged(m.sha256);
    if (blob->size != m.size) throw ContentRefused("Content does not match the manifest: " + m.sha256);

    ZipRecord record;
    record.name = m.name;
    record.flags = zip_name_flags(m.name);
    record.dos_time = static_cast<uint16_t>(m.time);
    record.dos_date = static_cast<uint16_t>(m.time >> 16);
    record.mode = S_IFREG | (m.mode & 07777);
    record.size = blob->size;
    record.compressed = blob->compressed;
    record.crc = blob->crc;
    record.header_offset = offset;
    record.zip64_local = zip_needs_zip64_local(record.size);
    if (!record.zip64_local && record.compressed >= kZipMax32)
      throw ContentRefused("Content does not fit in the archive: " + m.sha256);
    const std::string header = zip_local_header(record);
    write_all(fd, header.data(), header.size(), pattern);
    if (!copy_checked(in, ContentStore::kHeaderSize, blob->compressed, blob->data_crc, fd, buffer, pattern))
      throw ContentDamaged(m.sha256);
    offset += header.size() + blob->compressed;
    append_zip_central_record(central, record);
  }
  write_all(fd, central.data(), central.size(), pattern);
  const std::string end = zip_end_records(manifest.members.size(), offset, central.size());
  write_all(fd, end.data(), end.size(), pattern);
  out.close(pattern);
  std::error_code ec;
  fs::rename(temp.path(), target, ec);
  if (ec) throw std::runtime_error("cannot store " + target.string() + ": " + ec.message());
  temp.release();
}

}  // namespace brenlo::server
