#include "runner/workspace/work_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <system_error>

#include "common/file_below.h"
#include "common/member_inflater.h"
#include "common/parallel_each.h"
#include "common/sha256.h"
#include "common/text.h"
#include "common/zip_reader.h"
#include "runner/workspace/archive_readers.h"

namespace brenlo::runner {

namespace fs = std::filesystem;

std::optional<std::string> safe_entry_path(std::string_view name, bool windows) {
  // No file name holds a NUL byte: the system would see the name cut short
  // there, another file than the one named.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') name.remove_prefix(2);
  auto is_separator = [&](char c) { return c == '/' || (windows && c == '\\'); };
  std::string path;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t end = pos;
    while (end < name.size() && !is_separator(name[end])) ++end;
    std::string part(name.substr(pos, end - pos));
    pos = end + 1;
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
  for (std::string_view dir : dirs)
    if (files.count(dir)) return true;
  return false;
}

// Entries [first, last) of the archive, written by one worker in one go.
// They share a directory (a file's own, or a directory entry itself), so
// that the worker opens it once, and the workers spread over directories
// instead of all creating files in the same one at once, where the file
// system makes them wait for each other.
struct Run {
  size_t first = 0;
  size_t last = 0;
};

constexpr size_t kRunEntries = 64;
constexpr uint64_t kRunBytes = uint64_t{4} << 20;

// The directory an entry at `path` needs open.
std::string_view dir_of(const std::string& path, bool is_directory) {
  if (is_directory) return path;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
}

std::vector<Run> runs_of(const std::vector<std::optional<std::string>>& paths, const std::vector<ZipEntry>& entries) {
  std::vector<Run> runs;
  std::string_view dir;
  uint64_t bytes = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!paths[i]) continue;
    std::string_view here = dir_of(*paths[i], entries[i].is_directory);
    if (runs.empty() || here != dir || i - runs.back().first >= kRunEntries || bytes >= kRunBytes) {
      runs.push_back({i, i + 1});
      dir = here;
      bytes = 0;
    } else {
      runs.back().last = i + 1;
    }
    bytes += entries[i].size;
  }
  return runs;
}

// Puts the runs in the order first run of each directory, then the second
// of each, and so on, so that workers taking them one after another work
// in different directories.
void spread(std::vector<Run>& runs, const std::vector<std::optional<std::string>>& paths,
            const std::vector<ZipEntry>& entries) {
  std::unordered_map<std::string_view, size_t> seen;  // runs so far per directory
  std::vector<std::pair<size_t, size_t>> order;       // (rank in its directory, position)
  order.reserve(runs.size());
  for (size_t r = 0; r < runs.size(); ++r)
    order.emplace_back(seen[dir_of(*paths[runs[r].first], entries[runs[r].first].is_directory)]++, r);
  std::sort(order.begin(), order.end());
  std::vector<Run> spread_runs;
  spread_runs.reserve(runs.size());
  for (const auto& [rank, r] : order) spread_runs.push_back(runs[r]);
  runs = std::move(spread_runs);
}

}  // namespace

bool below_venv(std::string_view path) {
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/')) {
    if (ascii_lower(path.substr(0, slash)) == "venv") return true;
    path.remove_prefix(slash + 1);
  }
  return false;
}

UnpackedProject unpack_members(const std::vector<ZipEntry>& entries, const std::function<MemberReader()>& open_reader,
                               const fs::path& workdir, size_t workers, bool hash) {
  std::vector<std::optional<std::string>> paths;
  paths.reserve(entries.size());
  for (const ZipEntry& entry : entries) paths.push_back(safe_entry_path(entry.name, kWindowsHost));
  workers = std::max<size_t>(workers, 1);
  const bool ordered = order_matters(paths, entries);
  if (ordered) {
    workers = 1;  // and the runs go in archive order
    hash = false;
  }
  std::vector<Run> runs = runs_of(paths, entries);
  if (workers > 1) spread(runs, paths, entries);

  std::vector<MemberReader> readers(workers);
  DirsBelow places(workdir);
  std::vector<std::optional<std::string>> reasons(entries.size());
  std::vector<char> written(entries.size(), 0);  // not vector<bool>: workers write side by side
  std::vector<std::string> digests(hash ? entries.size() : 0);
  for_each_index(runs.size(), workers, [&](size_t worker, size_t r) {
    const Run& run = runs[r];
    std::shared_ptr<const FileDescriptor> dir;
    try {
      dir = places.dir(dir_of(*paths[run.first], entries[run.first].is_directory), *paths[run.first]);
    } catch (const RefusedPlace& e) {
      // The same way, the same link on it, for every entry of the run.
      for (size_t i = run.first; i < run.last; ++i)
        if (paths[i]) reasons[i] = e.what();
      return;
    }
    for (size_t i = run.first; i < run.last; ++i) {
      const std::optional<std::string>& relative = paths[i];
      if (!relative || entries[i].is_directory) continue;
      try {
        if (!readers[worker]) readers[worker] = open_reader();
        FileDescriptor file = open_file_in(dir->get(), relative->substr(relative->rfind('/') + 1), *relative);
        if (hash) {
          Sha256 digest;
          readers[worker](i, [&](const char* data, size_t size) {
            write_all(file.get(), data, size, *relative);
            digest.update(data, size);
          });
          digests[i] = digest.hex();
        } else {
          readers[worker](i, [&](const char* data, size_t size) { write_all(file.get(), data, size, *relative); });
        }
        file.close(*relative);
        written[i] = 1;
      } catch (const RefusedPlace& e) {
        reasons[i] = e.what();
      }
    }
  });
  UnpackedProject unpacked;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (reasons[i]) unpacked.refused.push_back({*paths[i], *reasons[i]});
    if (written[i] && !below_venv(*paths[i])) unpacked.inventory.insert(*paths[i]);
    if (written[i] && hash) unpacked.digests[*paths[i]] = std::move(digests[i]);
    if (written[i] && !ordered) unpacked.written.push_back({i, *paths[i]});
  }
  return unpacked;
}

std::function<MemberReader()> archive_readers(ZipReader& reader, const std::vector<size_t>* index_of) {
  auto readers = std::make_shared<ArchiveReaders>(reader);
  return [readers, index_of]() -> MemberReader {
    std::shared_ptr<ZipReader> mine = readers->take();
    return [mine, index_of](size_t index, const std::function<void(const char*, size_t)>& sink) {
      mine->read(index_of ? (*index_of)[index] : index, sink);
    };
  };
}

UnpackedProject unpack_project(const fs::path& archive, const fs::path& workdir, size_t workers, bool hash) {
  ZipReader reader(archive);
  return unpack_members(reader.entries(), archive_readers(reader), workdir, workers, hash);
}

std::optional<UnpackedProject> unpack_project_over(
    const fs::path& archive, const fs::path& workdir,
    const std::function<const std::string*(const std::string&, uint64_t)>& lying_there,
    const std::function<std::set<std::string>(const std::map<std::string, std::string>&)>& settle, size_t workers) {
  ZipReader reader(archive);
  const std::vector<ZipEntry>& entries = reader.entries();
  std::vector<std::optional<std::string>> paths;
  paths.reserve(entries.size());
  for (const ZipEntry& entry : entries) paths.push_back(safe_entry_path(entry.name, kWindowsHost));
  if (order_matters(paths, entries)) return std::nullopt;
  workers = std::max<size_t>(workers, 1);

  std::vector<size_t> hashed;
  std::vector<const std::string*> there(entries.size(), nullptr);
  uint64_t bytes = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!paths[i] || entries[i].is_directory) continue;
    bytes += entries[i].size;
    there[i] = lying_there(*paths[i], entries[i].size);
    if (there[i]) hashed.push_back(i);
  }
  std::vector<std::string> digests(entries.size());
  ArchiveReaders shared(reader);
  std::vector<std::shared_ptr<ZipReader>> readers(workers);
  for_each_index(hashed.size(), std::min(workers, std::max<size_t>(1, hashed.size() / 64)), [&](size_t worker, size_t k) {
    if (!readers[worker]) readers[worker] = shared.take();
    Sha256 digest;
    readers[worker]->read(hashed[k], [&](const char* data, size_t size) { digest.update(data, size); });
    digests[hashed[k]] = digest.hex();
  });
  readers.clear();
  uint64_t same_bytes = 0;
  for (size_t i : hashed)
    if (digests[i] == *there[i]) same_bytes += entries[i].size;
  if (same_bytes * 2 < bytes) return std::nullopt;  // a fresh directory is written as fast
  std::map<std::string, std::string> wanted;
  for (size_t i = 0; i < entries.size(); ++i)
    if (paths[i] && !entries[i].is_directory) wanted[*paths[i]] = digests[i];
  const std::set<std::string> left = settle(wanted);

  // The rest, read by index in the archive.
  std::vector<ZipEntry> rest;
  std::vector<size_t> index_of;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (paths[i] && !entries[i].is_directory && left.count(*paths[i])) continue;
    rest.push_back(entries[i]);
    index_of.push_back(i);
  }
  UnpackedProject unpacked = unpack_members(rest, archive_readers(reader, &index_of), workdir, workers);
  for (WrittenMember& member : unpacked.written) member.index = index_of[member.index];
  for (const std::string& path : left) {
    if (!below_venv(path)) unpacked.inventory.insert(path);
    unpacked.digests[path] = wanted.at(path);
  }
  return unpacked;
}

UnpackedProject unpack_sources(const std::vector<AssemblyMember>& members, const fs::path& workdir, size_t workers) {
  std::vector<ZipEntry> entries;
  entries.reserve(members.size());
  for (const AssemblyMember& m : members)
    entries.push_back({m.record.name, m.record.size, !m.record.name.empty() && m.record.name.back() == '/'});
  auto open_reader = [&]() -> MemberReader {
    // Members next to each other often share a source (the data fetched in
    // one request): the file last read stays open.
    struct Reader {
      MemberInflater inflater;
      std::string path;
      FileDescriptor fd;
    };
    auto reader = std::make_shared<Reader>();
    return [reader, &members](size_t index, const std::function<void(const char*, size_t)>& sink) {
      const AssemblyMember& m = members[index];
      if (!reader->fd || reader->path != m.source) {
        reader->fd = FileDescriptor(::open(m.source.c_str(), O_RDONLY | O_CLOEXEC));
        if (!reader->fd) throw std::runtime_error("cannot read " + m.record.name + ": " + std::strerror(errno));
        reader->path = m.source;
      }
      reader->inflater.read(reader->fd.get(),
                            MemberData{m.source_offset, m.record.compressed, m.record.size, m.record.crc, true},
                            m.record.name, "the content cache", sink);
    };
  };
  return unpack_members(entries, open_reader, workdir, workers);
}

std::vector<RefusedEntry> unpack_archive(const fs::path& archive, const fs::path& workdir, size_t workers) {
  return unpack_project(archive, workdir, workers).refused;
}

bool start_file_present(const fs::path& workdir, const std::string& entry) {
  fs::path start(entry);
  if (start.empty() || start.has_root_name() || start.has_root_directory()) return false;
  fs::path inside = (workdir / start).lexically_normal().lexically_relative(workdir.lexically_normal());
  if (inside.empty() || inside == "." || *inside.begin() == "..") return false;
  std::error_code ec;
  return fs::exists(workdir / start, ec);
}

namespace {

[[noreturn]] void cannot_list(const fs::path& path) {
  throw fs::filesystem_error("cannot list the work directory", path, std::error_code(errno, std::generic_category()));
}

// Walks the open directory `fd` (taken over), whose entries' relative
// names start with `prefix`.
void walk_dir(int fd, const fs::path& root, std::string& prefix, const std::function<bool(const WalkedEntry&)>& visit) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    cannot_list(root / prefix);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  const size_t prefix_length = prefix.size();
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) cannot_list(root / prefix);
      return;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) cannot_list(root / prefix / name);
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    prefix.resize(prefix_length);
    prefix += name;
    const bool enter = visit(WalkedEntry{prefix, name, type == DT_DIR, type == DT_REG});
    if (type != DT_DIR || !enter) continue;
    int sub = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) cannot_list(root / prefix);
    prefix += '/';
    walk_dir(sub, root, prefix, visit);
  }
}

}  // namespace

void walk_work_dir(const fs::path& workdir, const std::function<bool(const WalkedEntry&)>& visit) {
  int fd = ::open(workdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) cannot_list(workdir);
  std::string prefix;
  walk_dir(fd, workdir, prefix, visit);
}

std::set<std::string> take_inventory(const fs::path& workdir) {
  std::vector<std::string> files;
  walk_work_dir(workdir, [&](const WalkedEntry& entry) {
    if (entry.is_directory) return ascii_lower(entry.name) != "venv";
    files.emplace_back(entry.relative);
    return false;
  });
  std::sort(files.begin(), files.end());
  return std::set<std::string>(std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
}

std::error_code remove_work_dir(const fs::path& dir, size_t workers) {
  std::error_code ec;
  // The entries at the top first, on several workers: removing files from
  // different directories does not wait on one another. What fails here is
  // tried again below.
  std::vector<fs::path> tops;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) tops.push_back(it->path());
  if (tops.size() > 1) {
    for_each_index(tops.size(), workers, [&](size_t, size_t i) {
      std::error_code ignored;
      fs::remove_all(tops[i], ignored);
    });
  }
  ec.clear();
  fs::remove_all(dir, ec);
  if (!ec) return ec;
  // A directory without write or search permission keeps its entries:
  // give the owner full rights on every directory, then try again.
  std::error_code walk_ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, walk_ec);
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, walk_ec);
       !walk_ec && it != fs::recursive_directory_iterator(); it.increment(walk_ec)) {
    if (it->is_directory(walk_ec) && !it->is_symlink(walk_ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, walk_ec);
  }
  ec.clear();
  fs::remove_all(dir, ec);
  return ec;
}

}  // namespace brenlo::runner
