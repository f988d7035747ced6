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
#include "common/zip_records.h"

namespace brenlo::server {

namespace fs = std::filesystem;

namespace {

std::string errno_text() { return std::strerror(errno); }

// The archive file written through a buffer, so that small members do not
// cost a write each.
class Output {
 public:
  Output(int fd, std::string what) : fd_(fd), what_(std::move(what)), buffer_(kSize) {}

  void put(const std::string& bytes) {
    if (used_ + bytes.size() > buffer_.size()) flush();
    if (bytes.size() > buffer_.size()) {
      write_all(fd_, bytes.data(), bytes.size(), what_);
      return;
    }
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
  }

  // Appends `size` bytes of `from` at `offset`; false when they end early
  // or their CRC-32 is not `crc`.
  bool copy_checked(int from, uint64_t offset, uint64_t size, uint32_t crc) {
    uLong sum = crc32(0, nullptr, 0);
    off_t in = static_cast<off_t>(offset);
    while (size > 0) {
      if (buffer_.size() - used_ < kMinRead) flush();
      ssize_t n = ::pread(from, buffer_.data() + used_, std::min<uint64_t>(size, buffer_.size() - used_), in);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sum = crc32(sum, reinterpret_cast<const Bytef*>(buffer_.data() + used_), static_cast<uInt>(n));
      used_ += static_cast<size_t>(n);
      in += n;
      size -= static_cast<uint64_t>(n);
    }
    return static_cast<uint32_t>(sum) == crc;
  }

  void flush() {
    write_all(fd_, buffer_.data(), used_, what_);
    used_ = 0;
  }

 private:
  static constexpr size_t kSize = size_t{1} << 20;
  static constexpr size_t kMinRead = size_t{64} << 10;

  int fd_;
  std::string what_;
  std::vector<char> buffer_;
  size_t used_ = 0;
};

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
  Output archive(fd, pattern);
  for (const ManifestMember& m : manifest.members) {
    int in = ::open(store.blob_path(space, m.sha256).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw ContentRefused("Content missing: " + m.sha256);
    FileDescriptor source(in);
    std::optional<StoredBlob> blob = read_blob_header(in);
    if (!blob) throw ContentDamaged(m.sha256);
    if (blob->size != m.size) throw ContentRefused("Content does not match the manifest: " + m.sha256);
    ::futimens(in, nullptr);  // used now: kept by garbage collection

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
    archive.put(header);
    if (!archive.copy_checked(in, ContentStore::kHeaderSize, blob->compressed, blob->data_crc))
      throw ContentDamaged(m.sha256);
    offset += header.size() + blob->compressed;
    append_zip_central_record(central, record);
  }
  archive.put(central);
  archive.put(zip_end_records(manifest.members.size(), offset, central.size()));
  archive.flush();
  out.close(pattern);
  std::error_code ec;
  fs::rename(temp.path(), target, ec);
  if (ec) throw std::runtime_error("cannot store " + target.string() + ": " + ec.message());
  temp.release();
}

}  // namespace brenlo::server
