#include "server/archive_assembly.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Appends `size` bytes of `from` starting at `offset` to `to` (at `to`'s
// current position), in the kernel where it can.
void copy_range(int from, uint64_t offset, uint64_t size, int to, const std::string& what) {
  off_t in = static_cast<off_t>(offset);
  while (size > 0) {
    ssize_t n = ::copy_file_range(from, &in, to, nullptr, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
    if (n < 0) throw std::runtime_error("cannot write " + what + ": " + errno_text());
    if (n == 0) throw std::runtime_error("cannot write " + what + ": stored content ended early");
    size -= static_cast<uint64_t>(n);
  }
  std::vector<char> buffer(size > 0 ? size_t{1} << 18 : 0);
  while (size > 0) {
    ssize_t n = ::pread(from, buffer.data(), std::min<uint64_t>(size, buffer.size()), in);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot write " + what + ": stored content ended early");
    write_all(to, buffer.data(), static_cast<size_t>(n), what);
    in += n;
    size -= static_cast<uint64_t>(n);
  }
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
  for (const ManifestMember& m : manifest.members) {
    std::optional<StoredBlob> blob = store.stat(space, m.sha256);
    if (!blob) throw ContentRefused("Content missing: " + m.sha256);
    if (blob->size != m.size) throw ContentRefused("Content does not match the manifest: " + m.sha256);
    int in = ::open(store.blob_path(space, m.sha256).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw ContentRefused("Content missing: " + m.sha256);
    FileDescriptor source(in);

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
    copy_range(in, ContentStore::kHeaderSize, blob->compressed, fd, pattern);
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
