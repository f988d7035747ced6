/*
 * Remembers file digests between runs in two maps. The constructor fills loaded_ from disk and
 * find() answers from it alone; record() adds to fresh_, which becomes visible to find() only
 * after save() and a new object. save() merges both maps but drops loaded rows below the project
 * directory that were not recorded again. A digest obtained from find() must therefore also be
 * passed to record() if it is to last.
 */
#include "client/upload_index.h"

#include <ctime>
#include <vector>

#include "common/json_file.h"
#include "common/sha256.h"

namespace brenlo::client {

namespace fs = std::filesystem;

namespace {

constexpr int kVersion = 1;
constexpr std::string_view kFileName = "upload_index.json";
// A file changed this recently is hashed again next time.
constexpr int64_t kRacyNanoseconds = int64_t{2} * 1000 * 1000 * 1000;

// The seconds are widened before multiplying, so that the product is computed in 64 bits whatever
// the width of tv_sec.
int64_t nanoseconds(const struct timespec& t) { return int64_t{t.tv_sec} * 1000 * 1000 * 1000 + t.tv_nsec; }

#ifdef __APPLE__
int64_t mtime_ns(const struct stat& st) { return nanoseconds(st.st_mtimespec); }
int64_t ctime_ns(const struct stat& st) { return nanoseconds(st.st_ctimespec); }
#else
int64_t mtime_ns(const struct stat& st) { return nanoseconds(st.st_mtim); }
int64_t ctime_ns(const struct stat& st) { return nanoseconds(st.st_ctim); }
#endif

// Compares text only, so both paths must be spelled the same way and `dir` must have no trailing
// slash. The test for '/' keeps "/a/project2/x" from counting as below "/a/project".
bool is_below(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

}  // namespace

fs::path UploadIndex::default_path() { return ensure_config_dir() / kFileName; }

UploadIndex::UploadIndex(fs::path file) : file_(std::move(file)) {
  try {
    std::optional<Json> body = read_json_object_file(file_);
    // Another version counts as an empty index, and the next save() replaces the file.
    if (!body || body->value("version", 0) != kVersion) return;
    const Json& files = body->at("files");
    for (const Json& row : files) {
      // [path, size, mtime_ns, ctime_ns, inode, device, sha256]
      if (!row.is_array() || row.size() != 7) continue;
      // A value of the wrong type throws here and discards the whole index through the catch
      // below, whereas a row of the wrong length or with a malformed digest is merely skipped.
      Entry e{row[1].get<uint64_t>(), row[2].get<int64_t>(), row[3].get<int64_t>(), row[4].get<uint64_t>(),
              row[5].get<uint64_t>(), row[6].get<std::string>()};
      if (!is_sha256_hex(e.digest)) continue;
      loaded_.insert_or_assign(row[0].get<std::string>(), std::move(e));
    }
  } catch (const std::exception&) {
    loaded_.clear();  // damaged: rebuilt from scratch
  }
}

UploadIndex::Entry UploadIndex::entry_of(const struct stat& st, const std::string& digest) {
  return Entry{static_cast<uint64_t>(st.st_size), mtime_ns(st), ctime_ns(st), static_cast<uint64_t>(st.st_ino),
               static_cast<uint64_t>(st.st_dev), digest};
}

std::optional<std::string> UploadIndex::find(const fs::path& path, const struct stat& st) const {
  auto it = loaded_.find(path.string());
  if (it == loaded_.end()) return std::nullopt;
  // The digest is left empty because only the five stat fields are compared.
  const Entry now = entry_of(st, {});
  const Entry& e = it->second;
  if (e.size != now.size || e.mtime_ns != now.mtime_ns || e.ctime_ns != now.ctime_ns || e.inode != now.inode ||
      e.device != now.device)
    return std::nullopt;
  return e.digest;
}

void UploadIndex::record(const fs::path& path, const struct stat& st, const std::string& digest) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t limit = nanoseconds(now) - kRacyNanoseconds;
  // With the clock at 100 s the limit is 98 s: a file modified at 98 s or later is refused, one at
  // 97.9 s is recorded. A modification time in the future is refused too.
  if (mtime_ns(st) >= limit) return;
  fresh_.insert_or_assign(path.string(), entry_of(st, digest));
}

std::unordered_set<std::string> UploadIndex::known_digests() const {
  std::unordered_set<std::string> digests;
  digests.reserve(loaded_.size());
  for (const auto& [path, e] : loaded_) digests.insert(e.digest);
  return digests;
}

bool UploadIndex::save(const fs::path& project_dir) const {
  try {
    const std::string dir = project_dir.string();
    Json files = Json::array();
    size_t count = 0;
    auto add = [&](const std::string& path, const Entry& e) {
      files.push_back(Json::array({path, e.size, e.mtime_ns, e.ctime_ns, e.inode, e.device, e.digest}));
      ++count;
    };
    // The project's own rows go first and are not capped, so kMaxEntries limits only what is
    // carried over from elsewhere.
    for (const auto& [path, e] : fresh_) add(path, e);
    for (const auto& [path, e] : loaded_) {
      if (count >= kMaxEntries) break;
      // A row recorded in this run is already written, so the second test prevents a duplicate
      // with outdated values.
      if (!is_below(path, dir) && !fresh_.count(path)) add(path, e);
    }
    Json body = Json::object();
    body["version"] = kVersion;
    body["files"] = std::move(files);
    write_json_file(file_, body);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace brenlo::client
