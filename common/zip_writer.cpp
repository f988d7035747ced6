#include "common/zip_writer.h"

#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "common/cancellation.h"

namespace brenlo {

namespace fs = std::filesystem;

namespace {

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// The 22-byte end-of-central-directory record of an archive with no members.
void write_empty_archive(const fs::path& path) {
  static const char kEmpty[22] = {'P', 'K', 5, 6};
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(kEmpty, sizeof kEmpty);
  out.close();
  if (!out) throw std::runtime_error("cannot write archive " + path.string());
}

}  // namespace

ZipWriter::ZipWriter(const fs::path& archive, int level) : path_(archive), level_(level) {
  int err = 0;
  archive_ = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!archive_) throw std::runtime_error("cannot create archive " + archive.string() + ": " + zip_error_text(err));
}

ZipWriter::~ZipWriter() {
  if (archive_) zip_discard(archive_);
}

void ZipWriter::add_file(const fs::path& source, const std::string& name) {
  struct stat st;
  if (::stat(source.c_str(), &st) != 0)
    throw std::runtime_error("cannot read " + source.string() + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("cannot read " + source.string() + ": not a regular file");
  {
    std::ifstream probe(source, std::ios::binary);
    if (!probe) throw std::runtime_error("cannot read " + source.string() + ": " + std::strerror(errno));
  }
  struct tm local;
  if (!localtime_r(&st.st_mtime, &local) || local.tm_year < 80)
    throw std::runtime_error("cannot store " + source.string() + ": ZIP cannot hold a time before 1980");

  zip_source_t* src = zip_source_file(archive_, source.c_str(), 0, -1);
  if (!src) throw std::runtime_error("cannot read " + source.string() + ": " + zip_strerror(archive_));
  zip_int64_t index = zip_file_add(archive_, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(src);
    throw std::runtime_error("cannot add " + name + " to the archive: " + zip_strerror(archive_));
  }
  auto idx = static_cast<zip_uint64_t>(index);
  zip_uint32_t attributes = static_cast<zip_uint32_t>(S_IFREG | (st.st_mode & 07777)) << 16;
  if (zip_set_file_compression(archive_, idx, ZIP_CM_DEFLATE, static_cast<zip_uint32_t>(level_)) != 0 ||
      zip_file_set_mtime(archive_, idx, st.st_mtime, 0) != 0 ||
      zip_file_set_external_attributes(archive_, idx, 0, ZIP_OPSYS_UNIX, attributes) != 0)
    throw std::runtime_error("cannot add " + name + " to the archive: " + zip_strerror(archive_));
  ++count_;
}

void ZipWriter::close() {
  if (!archive_) return;
  if (count_ == 0) {
    // libzip deletes an archive without members; an empty archive is valid.
    zip_discard(archive_);
    archive_ = nullptr;
    write_empty_archive(path_);
    return;
  }
  // Writing out is the long part: a cancellation ends it between pieces.
  zip_register_cancel_callback_with_state(
      archive_, [](zip_t*, void*) { return cancelled() ? 1 : 0; }, nullptr, nullptr);
  if (zip_close(archive_) != 0) {
    std::string message = zip_strerror(archive_);
    zip_discard(archive_);
    archive_ = nullptr;
    throw_if_cancelled();
    throw std::runtime_error("cannot write archive: " + message);
  }
  archive_ = nullptr;
}

}  // namespace brenlo
