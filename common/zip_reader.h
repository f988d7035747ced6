// Reads ZIP archives: the member list in archive order with names decoded
// as UTF-8 (code page 437 without the UTF-8 flag), and member contents
// streamed in chunks with their checksum verified. The archive library
// checks the archive and lists it once; Deflate and stored members are
// then read straight from the file (common/zip_layout.h) with a
// decompressor kept from member to member, other members through the
// library. One reader belongs to one thread at a time; for members read on
// several threads at once, each thread takes a reader of its own from
// another().
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/file_descriptor.h"
#include "common/member_inflater.h"

struct zip;

namespace brenlo {

struct ZipEntry {
  std::string name;
  uint64_t size = 0;
  bool is_directory = false;  // the name ends with "/"
};

class ZipReader {
 public:
  // Opens the archive; throws std::runtime_error when it is not a ZIP archive.
  explicit ZipReader(const std::filesystem::path& archive);
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;
  ~ZipReader();

  const std::vector<ZipEntry>& entries() const { return *entries_; }

  // A reader of its own on the same archive, for another thread: it opens
  // the file once more and shares this reader's member list and layout.
  // Throws when the file is no longer the one listed.
  std::unique_ptr<ZipReader> another() const;

  // Hands member `index` to `sink` piece by piece. Throws on a read error, a
  // checksum mismatch or a size other than the directory's, which are
  // detected only after the last piece (a member that grows beyond its size
  // is stopped there).
  void read(size_t index, const std::function<void(const char* data, size_t size)>& sink);

  // Writes member `index` to `target` (created or truncated).
  void extract_to(size_t index, const std::filesystem::path& target);

  struct Layout;

 private:
  ZipReader(const std::filesystem::path& archive, std::shared_ptr<const std::vector<ZipEntry>> entries,
            std::shared_ptr<const Layout> layout);
  void open_file();
  void read_with_library(size_t index, const std::function<void(const char*, size_t)>& sink);
  void read_direct(size_t index, const std::function<void(const char*, size_t)>& sink);

  std::filesystem::path path_;
  zip* archive_ = nullptr;  // opened when a member needs the library
  std::shared_ptr<const std::vector<ZipEntry>> entries_;
  std::shared_ptr<const Layout> layout_;
  FileDescriptor fd_;
  std::unique_ptr<MemberInflater> inflater_;
};

}  // namespace brenlo
