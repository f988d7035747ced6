#include "client/project_archive.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "client/usage_error.h"
#include "common/cancellation.h"
#include "common/text.h"
#include "common/zip_writer.h"

namespace brenlo {

namespace fs = std::filesystem;

namespace {

struct Packer {
  ZipWriter& zip;
  const fs::path& archive;  // never packs itself when the project holds the temporary directory
  const PackProgress& on_packed;
  uint64_t packed = 0;

  // Adds the files of `dir` (member names start with `prefix`). A directory
  // that cannot be listed contributes nothing.
  void add_dir(const fs::path& dir, const std::string& prefix) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      if (prefix.empty()) throw std::runtime_error("cannot list " + dir.string() + ": " + ec.message());
      return;
    }
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      entries.push_back(*it);
      if (ec) break;
    }
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
    for (const fs::directory_entry& entry : entries) add_entry(entry, prefix);
  }

  void add_entry(const fs::directory_entry& entry, const std::string& prefix) {
    const std::string name = entry.path().filename().string();
    const std::string member = prefix.empty() ? name : prefix + "/" + name;
    std::error_code ec;
    fs::file_status own = entry.symlink_status(ec);
    if (ec) return;  // vanished since the listing
    if (fs::is_symlink(own)) {
      // Links to directories are not followed; links to files are packed
      // as the file they point to.
      fs::file_status target = fs::status(entry.path(), ec);
      if (ec || !fs::exists(target)) {
        if (is_excluded_file_name(name)) return;
        throw std::runtime_error("symbolic link " + member + " points nowhere");
      }
      if (fs::is_regular_file(target) && !is_excluded_file_name(name)) add_file(entry.path(), member);
      return;
    }
    if (fs::is_directory(own)) {
      if (!is_excluded_dir_name(name)) add_dir(entry.path(), member);
      return;
    }
    if (fs::is_regular_file(own) && !is_excluded_file_name(name)) add_file(entry.path(), member);
  }

  void add_file(const fs::path& path, const std::string& member) {
    throw_if_cancelled();
    std::error_code ec;
    if (fs::equivalent(path, archive, ec)) return;
    zip.add_file(path, member);
    if (on_packed) {
      const uintmax_t size = fs::file_size(path, ec);
      on_packed(packed += ec ? 0 : size);
    }
  }
};

}  // namespace

bool is_excluded_dir_name(std::string_view name) {
  return ascii_lower(name) == "venv" || name == "__pycache__" || name == "site-packages" || name.ends_with(".dist-info") ||
         (!name.empty() && name.front() == '.');
}

bool is_excluded_file_name(std::string_view name) {
  return (!name.empty() && name.front() == '.') || name.ends_with(".pyc");
}

ProjectArchive zip_project(const fs::path& start_file, int level, const PackProgress& on_packed) {
  fs::path absolute = fs::absolute(start_file).lexically_normal();
  std::error_code ec;
  if (!fs::is_regular_file(absolute, ec)) throw UsageError("Entry-File existiert nicht: " + absolute.string());

  TempPath scratch(make_temp_dir());
  fs::path path = scratch.path() / (scratch.path().filename().string() + ".zip");
  {
    ZipWriter zip(path, level);
    Packer packer{zip, path, on_packed};
    packer.add_dir(absolute.parent_path(), "");
    zip.close();
  }
  return ProjectArchive{std::move(scratch), path, absolute.filename().string(), absolute.parent_path()};
}

}  // namespace brenlo
