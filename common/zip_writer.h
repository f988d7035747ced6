// Writes ZIP archives in the form both archive kinds share: Deflate members,
// "/"-separated UTF-8 names (flagged when not ASCII), modification times and
// mode bits, ZIP64 where needed, file contents streamed from disk at close.
#pragma once

#include <filesystem>
#include <string>

struct zip;

namespace brenlo {

class ZipWriter {
 public:
  // Creates (or truncates) the archive file. Throws std::runtime_error.
  explicit ZipWriter(const std::filesystem::path& archive, int level = 6);
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  ~ZipWriter();  // an archive that was never closed is discarded

  // Adds the regular file at `source` under `name`. Symbolic links are
  // followed: the member gets the target's contents, time and mode. Throws
  // for a file that cannot be read or is dated before 1980.
  void add_file(const std::filesystem::path& source, const std::string& name);

  // Writes the archive out (reading every added file piece by piece).
  // Throws Cancelled when the program is cancelled meanwhile.
  void close();

 private:
  std::filesystem::path path_;
  zip* archive_ = nullptr;
  int level_;
  size_t count_ = 0;
};

}  // namespace brenlo
