#include "client/output_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/cancellation.h"
#include "common/file_below.h"
#include "common/zip_reader.h"

namespace brenlo {

namespace fs = std::filesystem;

namespace {

// Copies `source` into `target`, opened for writing and empty.
void copy_into(const fs::path& source, FileDescriptor target, const std::string& name) {
  FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw std::runtime_error("cannot write " + name + ": " + std::strerror(errno));
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot write " + name + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    write_all(target.get(), buffer, static_cast<size_t>(n), name);
  }
  target.close(name);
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
    throw_if_cancelled();
    const ZipEntry& entry = reader.entries()[i];
    out << " - " << entry.name << "\n" << std::flush;
    if (is_unsafe_member_name(entry.name)) continue;
    try {
      if (entry.is_directory) {
        make_dirs_below(project_dir, entry.name);
        continue;
      }
      reader.extract_to(i, unpacked);  // the checksum is verified on the way
      copy_into(unpacked, open_file_below(project_dir, entry.name), entry.name);
      fs::remove(unpacked);
    } catch (const RefusedPlace& e) {
      std::error_code ignored;
      fs::remove(unpacked, ignored);
      out << "⚠️ Not written: " << entry.name << " (" << e.what() << ")\n" << std::flush;
    }
  }
}

}  // namespace brenlo
