#include "common/zip_reader.h"

#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace brenlo {

namespace fs = std::filesystem;

namespace {

zip_t* open_archive(const fs::path& archive) {
  int err = 0;
  zip_t* opened = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (!opened) {
    zip_error_t error;
    zip_error_init_with_code(&error, err);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw std::runtime_error("not a valid ZIP archive: " + text);
  }
  return opened;
}

}  // namespace

ZipReader::ZipReader(const fs::path& archive) : path_(archive), archive_(open_archive(archive)) {
  zip_int64_t count = zip_get_num_entries(archive_, 0);
  auto entries = std::make_shared<std::vector<ZipEntry>>();
  entries->reserve(static_cast<size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_STRICT, &st) != 0) {
      std::string message = zip_strerror(archive_);
      zip_discard(archive_);
      throw std::runtime_error("not a valid ZIP archive: " + message);
    }
    ZipEntry entry;
    entry.name = st.name ? st.name : "";
    entry.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    entry.is_directory = !entry.name.empty() && entry.name.back() == '/';
    entries->push_back(std::move(entry));
  }
  entries_ = std::move(entries);
}

ZipReader::ZipReader(const fs::path& archive, std::shared_ptr<const std::vector<ZipEntry>> entries)
    : path_(archive), archive_(open_archive(archive)), entries_(std::move(entries)) {
  if (zip_get_num_entries(archive_, 0) != static_cast<zip_int64_t>(entries_->size())) {
    zip_discard(archive_);
    throw std::runtime_error("not a valid ZIP archive: its members changed while it was read");
  }
}

std::unique_ptr<ZipReader> ZipReader::another() const {
  return std::unique_ptr<ZipReader>(new ZipReader(path_, entries_));
}

ZipReader::~ZipReader() {
  if (archive_) zip_discard(archive_);
}

void ZipReader::read(size_t index, const std::function<void(const char*, size_t)>& sink) {
  const std::string& name = entries_->at(index).name;
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(archive_, index, 0), zip_fclose);
  if (!file) throw std::runtime_error("cannot read " + name + " from the archive: " + zip_strerror(archive_));
  char buffer[64 * 1024];
  uint64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
    if (n < 0)
      throw std::runtime_error("cannot read " + name + " from the archive: " + zip_file_strerror(file.get()));
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    sink(buffer, static_cast<size_t>(n));
  }
  // A member whose size disagrees with the directory's is damaged, even
  // when its checksum matches.
  if (total != entries_->at(index).size)
    throw std::runtime_error("cannot read " + name + " from the archive: its size does not match the archive's directory");
}

void ZipReader::extract_to(size_t index, const fs::path& target) {
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + target.string() + ": " + std::strerror(errno));
  read(index, [&](const char* data, size_t size) {
    out.write(data, static_cast<std::streamsize>(size));
    if (!out) throw std::runtime_error("cannot write " + target.string());
  });
  out.close();
  if (!out) throw std::runtime_error("cannot write " + target.string());
}

}  // namespace brenlo
