/*
 * Fills a work directory from a zip archive, checks and lists what lies in it, and deletes it.
 * unpack_archive turns entry names into relative paths with safe_entry_path, then order_matters
 * decides whether several workers may write at once; workers read the same path list and report
 * refusals into a slot per entry. The other functions take the directory as they find it and keep
 * no state between calls.
 */
#include "runner/work_dir.h"

#include <cctype>
#include <memory>
#include <unordered_set>
#include <system_error>

#include "common/file_below.h"
#include "common/parallel_each.h"
#include "common/text.h"
#include "common/zip_reader.h"

namespace brenlo::runner {

namespace fs = std::filesystem;

// A ".." part is dropped, not resolved, so "a/../b" becomes "a/b" and "/../x" becomes "x". A name
// with no usable part, such as "" or "../", gives nullopt.
std::optional<std::string> safe_entry_path(std::string_view name, bool windows) {
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') name.remove_prefix(2);
  auto is_separator = [&](char c) { return c == '/' || (windows && c == '\\'); };
  std::string path;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t end = pos;
    while (end < name.size() && !is_separator(name[end])) ++end;
    std::string part(name.substr(pos, end - pos));
    pos = end + 1;
    // This runs before the test for empty and dot parts, so that "..." is trimmed to nothing and
    // skipped, while "x:y. " becomes "x_y".
    if (windows) {
      for (char& c : part)
        if (std::string_view(":<>|\"?*").find(c) != std::string_view::npos) c = '_';
      while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
    }
    if (part.empty() || part == "." || part == "..") continue;
    if (!path.empty()) path += '/';
    path += part;
  }
  if (path.empty()) return std::nullopt;
  return path;
}

namespace {

// True when writing the entries in any order could end other than writing
// them in archive order: a path written twice, or a file that is also a
// directory (named, or on the way to another entry).
bool order_matters(const std::vector<std::optional<std::string>>& paths, const std::vector<ZipEntry>& entries) {
  // The views point into the strings of `paths`, which must stay unchanged while the sets are in
  // use.
  std::unordered_set<std::string_view> files, dirs;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!paths[i]) continue;
    std::string_view path = *paths[i];
    if (entries[i].is_directory) {
      dirs.insert(path);
    } else if (!files.insert(path).second) {
      return true;
    }
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
      dirs.insert(path.substr(0, slash));
  }
  // Checked after the loop because a file may come before the entry that makes it a directory:
  // "a", then "a/b".
  for (std::string_view dir : dirs)
    if (files.count(dir)) return true;
  return false;
}

}  // namespace

std::vector<RefusedEntry> unpack_archive(const fs::path& archive, const fs::path& workdir, size_t workers) {
  ZipReader reader(archive);
  const auto& entries = reader.entries();
  std::vector<std::optional<std::string>> paths;
  paths.reserve(entries.size());
  for (const ZipEntry& entry : entries) paths.push_back(safe_entry_path(entry.name, kWindowsHost));
  if (order_matters(paths, entries)) workers = 1;

  // Slots are filled at a worker's first entry, so a worker that gets none opens nothing.
  std::vector<std::unique_ptr<ZipReader>> readers(workers);
  std::vector<std::unique_ptr<FilesBelow>> places(workers);
  std::vector<std::optional<std::string>> reasons(entries.size());
  for_each_index(entries.size(), workers, [&](size_t worker, size_t i) {
    const std::optional<std::string>& relative = paths[i];
    // An entry without a usable path is skipped and does not appear among the refused ones.
    if (!relative) return;
    try {
      if (!places[worker]) places[worker] = std::make_unique<FilesBelow>(workdir);
      if (entries[i].is_directory) {
        places[worker]->make_dirs(*relative);
        return;
      }
      if (worker != 0 && !readers[worker]) readers[worker] = reader.another();
      ZipReader& mine = worker == 0 ? reader : *readers[worker];
      FileDescriptor file = places[worker]->open_file(*relative);
      mine.read(i, [&](const char* data, size_t size) { write_all(file.get(), data, size, *relative); });
      file.close(*relative);
    } catch (const RefusedPlace& e) {
      // A refused place costs this one entry; other exceptions leave the callback.
      reasons[i] = e.what();
    }
  });
  // Collected by entry index, so the list follows archive order whichever worker finished first.
  std::vector<RefusedEntry> refused;
  for (size_t i = 0; i < entries.size(); ++i)
    if (reasons[i]) refused.push_back({*paths[i], *reasons[i]});
  return refused;
}

bool start_file_present(const fs::path& workdir, const std::string& entry) {
  fs::path start(entry);
  if (start.empty() || start.has_root_name() || start.has_root_directory()) return false;
  // With workdir "/w", "a/../../x" normalises to "/x", which is "../x" from there and refused;
  // "a/.." comes out as "." and is refused too.
  fs::path inside = (workdir / start).lexically_normal().lexically_relative(workdir.lexically_normal());
  if (inside.empty() || inside == "." || *inside.begin() == "..") return false;
  std::error_code ec;
  return fs::exists(workdir / start, ec);
}

std::set<std::string> take_inventory(const fs::path& workdir) {
  std::set<std::string> files;
  for (auto it = fs::recursive_directory_iterator(workdir); it != fs::recursive_directory_iterator(); ++it) {
    // The status of the link itself: a link to a directory is listed like a file and not entered.
    fs::file_status status = it->symlink_status();
    if (fs::is_directory(status)) {
      if (ascii_lower(it->path().filename().string()) == "venv") it.disable_recursion_pending();
      continue;
    }
    files.insert(it->path().lexically_relative(workdir).string());
  }
  return files;
}

std::error_code remove_work_dir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ec) return ec;
  // A directory without write or search permission keeps its entries:
  // give the owner full rights on every directory, then try again.
  std::error_code walk_ec;
  // The top directory comes first, since the walk could not list it otherwise. Below it, the loop
  // body grants rights on a directory before the increment descends into it.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, walk_ec);
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, walk_ec);
       !walk_ec && it != fs::recursive_directory_iterator(); it.increment(walk_ec)) {
    // Links are left out because fs::permissions follows them and would change a target that may
    // lie elsewhere.
    if (it->is_directory(walk_ec) && !it->is_symlink(walk_ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, walk_ec);
  }
  ec.clear();
  fs::remove_all(dir, ec);
  return ec;
}

}  // namespace brenlo::runner
