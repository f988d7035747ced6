#include "client/output_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/zip_reader.h"

namespace brenlo {

namespace fs = std::filesystem;

namespace {

std::runtime_error write_error(const std::string& name, int err) {
  return std::runtime_error("cannot write " + name + ": " + std::strerror(err));
}

// Copies `source` into `target` in place: an existing file is truncated and
// rewritten, keeping its permission bits; a new one gets the usual mode.
void copy_in_place(const fs::path& source, const fs::path& target, const std::string& name) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw write_error(name, errno);
  std::unique_ptr<int, void (*)(int*)> in_guard(&in, [](int* fd) { ::close(*fd); });
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw write_error(name, errno);
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw write_error(name, err);
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(fd, buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        throw write_error(name, err);
      }
      done += w;
    }
  }
  if (::close(fd) != 0) throw write_error(name, errno);
}

}  // namespace

bool is_unsafe_member_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return true;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return true;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

void write_output_files(const fs::path& archive, const fs::path& project_dir, const fs::path& scratch_dir,
                        std::ostream& out) {
  ZipReader reader(archive);
  out << "📦 Output ZIP contains:\n";
  const fs::path unpacked = scratch_dir / "member";
  for (size_t i = 0; i < reader.entries().size(); ++i) {
    const ZipEntry& entry = reader.entries()[i];
    out << " - " << entry.name << "\n" << std::flush;
    if (is_unsafe_member_name(entry.name)) continue;
    const fs::path target = project_dir / fs::path(entry.name).relative_path();
    if (entry.is_directory) {
      fs::create_directories(target);
      continue;
    }
    reader.extract_to(i, unpacked);  // the checksum is verified on the way
    fs::create_directories(target.parent_path());
    copy_in_place(unpacked, target, entry.name);
    fs::remove(unpacked);
  }
}

}  // namespace brenlo
