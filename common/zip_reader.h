// Reads ZIP archives: the member list in archive order with names decoded
// as UTF-8 (code page 437 without the UTF-8 flag), and member contents
// streamed in chunks with their checksum verified.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

  const std::vector<ZipEntry>& entries() const { return entries_; }

  // Hands member `index` to `sink` piece by piece. Throws on a read error or
  // a checksum mismatch, which is detected only after the last piece.
  void read(size_t index, const std::function<void(const char* data, size_t size)>& sink);

  // Writes member `index` to `target` (created or truncated).
  void extract_to(size_t index, const std::filesystem::path& target);

 private:
  zip* archive_ = nullptr;
  std::vector<ZipEntry> entries_;
};

}  // namespace brenlo
