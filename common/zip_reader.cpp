/*
 * Opens the archive twice: with libzip, which lists the members, and as a plain descriptor for
 * direct reads. The first constructor compares libzip's list with that of read_zip_layout and
 * notes a place for each member on which they agree and whose method and flags suit a direct read;
 * read then sends members with a place to read_direct and the rest to read_with_library. Readers
 * made by another() share the entries and layout, which do not change after construction, and keep
 * a descriptor, an inflater and, when needed, a libzip handle of their own.
 */
#include "common/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>

#include "common/file_descriptor.h"
#include "common/member_inflater.h"
#include "common/zip_layout.h"

namespace brenlo {

namespace fs = std::filesystem;

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflate = 8;

zip_t* open_archive(const fs::path& archive) {
  int err = 0;
  zip_t* opened = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (!opened) {
    zip_error_t error;
    // There is no archive handle to ask for a message here, only a code; the text is copied out
    // before zip_error_fini releases it.
    zip_error_init_with_code(&error, err);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw std::runtime_error("not a valid ZIP archive: " + text);
  }
  return opened;
}

[[noreturn]] void damaged(const std::string& name, const std::string& why) {
  throw std::runtime_error("cannot read " + name + " from the archive: " + why);
}

// Reads exactly `size` bytes at `offset`; false when the file ends first.
bool read_at(int fd, unsigned char* data, size_t size, uint64_t offset, const std::string& name) {
  const int status = read_fully_at(fd, data, size, offset);
  if (status > 0) damaged(name, std::strerror(status));
  return status == 0;
}

}  // namespace

// Where the members read straight from the file lie, and which file that is.
struct ZipReader::Layout {
  std::vector<std::optional<MemberPlace>> places;  // nothing: read through the library
  uint64_t file_size = 0;
  // These and the size identify the file listed, so that the second constructor can refuse a path
  // that now leads to another one.
  dev_t device = 0;
  ino_t inode = 0;
  time_t modified = 0;
};

ZipReader::ZipReader(const fs::path& archive) : path_(archive), archive_(open_archive(archive)) {
  zip_int64_t count = zip_get_num_entries(archive_, 0);
  auto entries = std::make_shared<std::vector<ZipEntry>>();
  entries->reserve(static_cast<size_t>(count));
  std::vector<zip_stat_t> stats;
  stats.reserve(static_cast<size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_STRICT, &st) != 0) {
      std::string message = zip_strerror(archive_);
      // The destructor does not run for a constructor that throws, so the handle is released by
      // hand here and below; the message is copied first because it belongs to the handle.
      zip_discard(archive_);
      throw std::runtime_error("not a valid ZIP archive: " + message);
    }
    ZipEntry entry;
    entry.name = st.name ? st.name : "";
    entry.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    entry.is_directory = !entry.name.empty() && entry.name.back() == '/';
    entries->push_back(std::move(entry));
    stats.push_back(st);
  }
  entries_ = std::move(entries);

  // The members the library lists just as the directory read here does.
  auto layout = std::make_shared<Layout>();
  layout->places.resize(stats.size());
  try {
    open_file();
  } catch (...) {
    zip_discard(archive_);
    throw;
  }
  struct stat file;
  // Without these facts or a readable directory, every place stays empty and all members go
  // through libzip.
  if (::fstat(fd_.get(), &file) == 0) {
    layout->file_size = static_cast<uint64_t>(file.st_size);
    layout->device = file.st_dev;
    layout->inode = file.st_ino;
    layout->modified = file.st_mtime;
    std::optional<std::vector<MemberPlace>> places = read_zip_layout(fd_.get(), layout->file_size);
    // Members are paired by index, so the two lists must be of equal length.
    if (places && places->size() == stats.size()) {
      for (size_t i = 0; i < stats.size(); ++i) {
        const MemberPlace& m = (*places)[i];
        const zip_stat_t& st = stats[i];
        constexpr zip_uint64_t kNeeded = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
        // A disagreement, or a value libzip does not mark as valid, leaves just this member to
        // libzip.
        if ((st.valid & kNeeded) == kNeeded && st.size == m.size && st.comp_size == m.compressed &&
            st.crc == m.crc && st.comp_method == m.method && (m.method == kStored || m.method == kDeflate) &&
            (m.flags & 0x0041) == 0)  // neither encrypted nor strongly encrypted
          layout->places[i] = m;
      }
    }
  }
  layout_ = std::move(layout);
}

// archive_ stays null here, so libzip opens the file only if this reader meets a member without a
// place.
ZipReader::ZipReader(const fs::path& archive, std::shared_ptr<const std::vector<ZipEntry>> entries,
                     std::shared_ptr<const Layout> layout)
    : path_(archive), entries_(std::move(entries)), layout_(std::move(layout)) {
  open_file();
  struct stat file;
  // fstat asks about the descriptor just opened, not the path, so the file compared is the one
  // read_direct will use.
  if (::fstat(fd_.get(), &file) != 0 || static_cast<uint64_t>(file.st_size) != layout_->file_size ||
      file.st_dev != layout_->device || file.st_ino != layout_->inode || file.st_mtime != layout_->modified)
    throw std::runtime_error("not a valid ZIP archive: it changed while it was read");
}

void ZipReader::open_file() {
  fd_ = FileDescriptor(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd_.get() < 0) throw std::runtime_error("not a valid ZIP archive: " + std::string(std::strerror(errno)));
}

std::unique_ptr<ZipReader> ZipReader::another() const {
  // std::make_unique cannot reach the private constructor.
  return std::unique_ptr<ZipReader>(new ZipReader(path_, entries_, layout_));
}

ZipReader::~ZipReader() {
  if (archive_) zip_discard(archive_);
}

void ZipReader::read(size_t index, const std::function<void(const char*, size_t)>& sink) {
  // at() throws std::out_of_range for a bad index, so read_direct may index without a check.
  if (layout_->places.at(index)) read_direct(index, sink);
  else read_with_library(index, sink);
}

void ZipReader::read_direct(size_t index, const std::function<void(const char*, size_t)>& sink) {
  const std::string& name = (*entries_)[index].name;
  const MemberPlace& m = *layout_->places[index];
  unsigned char header[30];
  std::optional<uint64_t> data;
  if (read_at(fd_.get(), header, sizeof header, m.header_offset, name)) data = member_data_offset(header, m.header_offset);
  if (!data) damaged(name, "no local header where the directory says");
  // Compared by subtraction, since the data offset plus a compressed size taken from the directory
  // could wrap in 64 bits.
  if (*data > layout_->file_size || m.compressed > layout_->file_size - *data)
    damaged(name, "its data runs past the end of the archive");
  if (!inflater_) inflater_ = std::make_unique<MemberInflater>();
  inflater_->read(fd_.get(), MemberData{*data, m.compressed, m.size, m.crc, m.method == kDeflate}, name,
                  "the archive", sink);
}

void ZipReader::read_with_library(size_t index, const std::function<void(const char*, size_t)>& sink) {
  const std::string& name = entries_->at(index).name;
  if (!archive_) {
    // Reached only by readers from another(), as the first constructor leaves archive_ open. The
    // count must still match because members are addressed by index.
    archive_ = open_archive(path_);
    if (zip_get_num_entries(archive_, 0) != static_cast<zip_int64_t>(entries_->size()))
      throw std::runtime_error("not a valid ZIP archive: its members changed while it was read");
  }
  // Closes the member on every way out, also when sink throws.
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(archive_, index, 0), zip_fclose);
  if (!file) throw std::runtime_error("cannot read " + name + " from the archive: " + zip_strerror(archive_));
  char buffer[kChunk];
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
  // The target is truncated before reading starts, and a read that throws leaves a partial file
  // behind for the caller to deal with.
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + target.string() + ": " + std::strerror(errno));
  read(index, [&](const char* data, size_t size) {
    out.write(data, static_cast<std::streamsize>(size));
    if (!out) throw std::runtime_error("cannot write " + target.string());
  });
  // Closing flushes what the stream still holds, so a failed last write shows only in the check
  // after it.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + target.string());
}

}  // namespace brenlo
