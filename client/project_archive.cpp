#include "client/project_archive.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "client/ignore_rules.h"
#include "client/usage_error.h"
#include "common/cancellation.h"
#include "common/text.h"
#include "common/zip_writer.h"

namespace brenlo::client {

namespace fs = std::filesystem;

namespace {

// Walks the project in member order, handing each file to be packed to
// `on_file`.
struct Packer {
  std::function<void(const fs::path& path, const std::string& member, const struct stat& st)> on_file;
  struct stat archive{};  // never packs itself when the project holds the temporary directory
  IgnoreRules rules{};    // the project's .brenloignore, after the built-in rules
  std::string entry{};    // the start file's bare name: no ignore pattern leaves it out

  bool ignored(const std::string& member, bool is_dir) const {
    if (!is_dir && member == entry) return false;
    return rules.excludes(member, is_dir);
  }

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
    throw_if_cancelled();
    const std::string name = entry.path().filename().string();
    const std::string member = prefix.empty() ? name : prefix + "/" + name;
    std::error_code ec;
    // The type comes with the listing on most systems: no call per entry.
    fs::file_type own = entry.symlink_status(ec).type();
    if (ec) return;  // vanished since the listing
    if (own == fs::file_type::directory) {
      if (!is_excluded_dir_name(name) && !ignored(member, true)) add_dir(entry.path(), member);
      return;
    }
    if (own != fs::file_type::symlink && own != fs::file_type::regular) return;
    if (own == fs::file_type::regular && is_excluded_file_name(name)) return;
    if (ignored(member, false)) return;
    // One stat per file, following links: its result goes on to the writer.
    struct stat st;
    if (::stat(entry.path().c_str(), &st) != 0) {
      if (own == fs::file_type::regular) return;  // vanished since the listing
      // Links to directories are not followed; links to files are packed
      // as the file they point to.
      if (is_excluded_file_name(name)) return;
      throw std::runtime_error("symbolic link " + member + " points nowhere");
    }
    if (!S_ISREG(st.st_mode) || is_excluded_file_name(name)) return;
    if (st.st_dev == archive.st_dev && st.st_ino == archive.st_ino) return;
    on_file(entry.path(), member, st);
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

std::string risky_project_dir(const fs::path& dir, const fs::path& home) {
  auto resolved = [](const fs::path& path) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(fs::absolute(path), ec);
    return (ec ? fs::absolute(path) : real).lexically_normal();
  };
  // "/usr/" and "/usr" alike.
  auto plain = [](fs::path path) {
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
  };
  const std::string real = plain(resolved(dir));
  const std::string given = plain(fs::absolute(dir).lexically_normal());
  if (real == "/" || given == "/") return "the root directory";
  if (!home.empty() && (real == plain(resolved(home)) || given == plain(fs::absolute(home).lexically_normal())))
    return "your home directory";
  // The system's own trees, whole; the others only the directory itself.
  static constexpr std::string_view kSystemTrees[] = {
      "/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32", "/run", "/sbin", "/sys", "/usr",
      "/var", "/System", "/Library", "/private", "/Applications"};
  static constexpr std::string_view kSystemDirs[] = {"/home", "/Users", "/root", "/opt", "/srv", "/mnt", "/media",
                                                     "/tmp", "/var/tmp", "/Volumes", "/snap"};
  for (const std::string& text : {real, given}) {
    for (std::string_view d : kSystemDirs)
      if (text == d) return "a system directory";
    if (text.starts_with("/var/tmp/") || text.starts_with("/private/tmp/") || text.starts_with("/private/var/folders/") ||
        text.starts_with("/var/folders/"))
      continue;  // temporary places of users' own
    for (std::string_view tree : kSystemTrees)
      if (text == tree || text.starts_with(std::string(tree) + "/")) return "a system directory";
  }
  for (const std::string& text : {real, given}) {
    const fs::path p(text);
    if (p.has_parent_path() && (p.parent_path() == "/home" || p.parent_path() == "/Users")) return "a home directory";
  }
  return {};
}

ProjectListing list_project(const fs::path& start_file) {
  fs::path absolute = fs::absolute(start_file).lexically_normal();
  std::error_code ec;
  if (!fs::is_regular_file(absolute, ec)) throw UsageError("Entry-File existiert nicht: " + absolute.string());
  ProjectListing listing{{}, absolute.filename().string(), absolute.parent_path()};
  Packer packer{[&](const fs::path& file, const std::string& member, const struct stat& st) {
    listing.files.push_back(ProjectFile{file, member, st});
  }};
  packer.rules = IgnoreRules::load(listing.project_dir);
  packer.entry = listing.entry;
  packer.archive.st_ino = 0;
  packer.archive.st_dev = static_cast<dev_t>(-1);
  packer.add_dir(listing.project_dir, "");
  return listing;
}

ProjectArchive zip_project(const fs::path& start_file, int level, const PackProgress& on_packed) {
  fs::path absolute = fs::absolute(start_file).lexically_normal();
  std::error_code ec;
  if (!fs::is_regular_file(absolute, ec)) throw UsageError("Entry-File existiert nicht: " + absolute.string());

  TempPath scratch(make_temp_dir());
  fs::path path = scratch.path() / (scratch.path().filename().string() + ".zip");
  {
    ZipWriter zip(path, level);
    uint64_t packed = 0;
    Packer packer{[&](const fs::path& file, const std::string& member, const struct stat& st) {
      zip.add_file(file, member, st);
      if (on_packed) on_packed(packed += static_cast<uint64_t>(st.st_size));
    }};
    packer.rules = IgnoreRules::load(absolute.parent_path());
    packer.entry = absolute.filename().string();
    if (::stat(path.c_str(), &packer.archive) != 0)
      throw std::runtime_error("cannot create archive " + path.string() + ": " + std::strerror(errno));
    packer.add_dir(absolute.parent_path(), "");
    zip.close();
  }
  return ProjectArchive{std::move(scratch), path, absolute.filename().string(), absolute.parent_path()};
}

}  // namespace brenlo::client
