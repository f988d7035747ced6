#include "server/content/file_content_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "common/content_blob.h"
#include "common/file_descriptor.h"
#include "common/parallel_each.h"
#include "common/sha256.h"
#include "common/temp_file.h"
#include "common/worker_count.h"
#include "server/content/archive_assembly.h"
#include "server/content/zip_intake.h"
#include "server/tasks/durable_file.h"

namespace brenlo::server {

namespace fs = std::filesystem;

namespace {

constexpr size_t kChunk = size_t{1} << 18;
// The drafts' names: temp_name("blob") and six random characters, which
// the start-up sweep of leftovers (remove_leftover_files) goes by. Any
// other temporary name, and an earlier version's ".blob-", is a draft's too.
const std::string kDraftPrefix = temp_name("blob") + "-";
const std::vector<std::string> kOtherDraftPrefixes = {std::string(kTempNamePrefix), ".blob-"};
constexpr auto kTempKeep = std::chrono::hours(24);
constexpr uint64_t kBytesPerWorker = uint64_t{8} << 20;
constexpr size_t kMembersPerWorker = 2000;
constexpr size_t kDirectoryReadsPerUpload = 100 * 1000;

// A temporary blob file being written: the header's place first, then the
// member's raw Deflate data, copied while `check` follows it.
struct BlobDraft {
  TempPath temp;
  FileDescriptor file;
  std::string name;  // for messages

  // A new draft in `folder` of `blobs`.
  BlobDraft(const BlobDirectory& blobs, const fs::path& folder) {
    fs::path path;
    const int fd = blobs.create_draft_in(folder, path);
    name = path.string();
    file = FileDescriptor(fd);
    temp = TempPath{path};
    const std::string placeholder(kBlobHeaderSize, '\0');
    write(placeholder.data(), placeholder.size());
  }

  // Writes at the end, keeping the errno of a failure.
  void write(const char* data, size_t size) {
    if (int err = write_fully(file.get(), data, size)) throw_file_error(err, "write", name);
  }

  enum class Copied { kWhole, kUnreadable, kRefused };
  // Copies the data of the member open at `raw`; kRefused as soon as
  // `check` refuses it (too large, or not Deflate data).
  Copied copy(zip_file_t* raw, DeflateCheck& check) {
    std::vector<uint8_t> in(kChunk);
    for (;;) {
      zip_int64_t n = zip_fread(raw, in.data(), in.size());
      if (n < 0) return Copied::kUnreadable;
      if (n == 0) return Copied::kWhole;
      write(reinterpret_cast<const char*>(in.data()), static_cast<size_t>(n));
      if (!check.update(in.data(), static_cast<size_t>(n))) return Copied::kRefused;
    }
  }

  // Writes the header of `blob` into its place.
  void write_header(const StoredBlob& blob) {
    const std::string header = blob_header(blob);
    const ssize_t n = ::pwrite(file.get(), header.data(), header.size(), 0);
    if (n != static_cast<ssize_t>(header.size())) throw_file_error(n < 0 ? errno : ENOSPC, "write", name);
  }
};

// One member of the upload checked and written to a temporary blob file.
TempPath take_member(zip_t* z, zip_uint64_t index, const BlobDirectory& blobs, const ServerLimits& limits,
                     uint64_t& compressed_total) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, index, ZIP_FL_ENC_RAW, &st) != 0) throw ContentRefused("Content upload is not a valid ZIP archive");
  const std::string digest = st.name ? st.name : "";
  const bool complete = (st.valid & (ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD)) ==
                        (ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD);
  if (!is_sha256_hex(digest)) throw ContentRefused("Content member not named by its SHA-256 digest");
  if (!complete || st.comp_method != ZIP_CM_DEFLATE ||
      ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE))
    throw ContentRefused("Content member not stored with Deflate: " + digest);
  if (st.size > limits.content_blob_bytes) throw ContentRefused("Content member too large: " + digest, 413);

  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> raw(zip_fopen_index(z, index, ZIP_FL_COMPRESSED), zip_fclose);
  if (!raw) throw ContentRefused("Content upload is not a valid ZIP archive");

  BlobDraft draft(blobs, blobs.shard_of(digest));
  DeflateCheck check(limits.content_blob_bytes);
  switch (draft.copy(raw.get(), check)) {
    case BlobDraft::Copied::kUnreadable:
      throw ContentRefused("Content upload is not a valid ZIP archive");
    case BlobDraft::Copied::kRefused:
      if (check.too_large()) throw ContentRefused("Content member too large: " + digest, 413);
      throw ContentRefused("Content does not match its digest: " + digest);
    case BlobDraft::Copied::kWhole:
      break;
  }
  const StoredBlob blob = check.blob();
  if (blob.compressed != st.comp_size || !check.finish(digest, st.size))
    throw ContentRefused("Content does not match its digest: " + digest);
  draft.write_header(blob);
  // Synced before it is kept: a task's archive is written from it after
  // the submission was answered.
  blobs.disk().sync_data(draft.file.get(), draft.name);
  draft.file.close(draft.name);
  compressed_total += blob.compressed;
  return std::move(draft.temp);
}

// Puts a checked blob in place unless an intact one is there; true when it did.
bool place(const FileContentStore& store, const BlobDirectory& blobs, const std::string& space,
           const std::string& digest, TempPath& temp) {
  const fs::path target = blobs.path_of(digest);
  if (::access(target.c_str(), F_OK) == 0 && store.stat(space, digest)) return false;  // the temporary file goes
  blobs.place(temp.path(), digest);
  temp.release();
  return true;
}

}  // namespace

std::string content_space_of(const std::string& token) { return sha256_hex("brenlo content space\n" + token); }

FileContentStore::FileContentStore(fs::path root, Disk& disk) : root_(std::move(root)), disk_(&disk) {}

fs::path FileContentStore::space_dir(const std::string& space) const { return root_ / space; }

BlobDirectory FileContentStore::blobs_of(const std::string& space) const {
  return BlobDirectory(space_dir(space), kDraftPrefix, kOtherDraftPrefixes, *disk_);
}

fs::path FileContentStore::blob_path(const std::string& space, const std::string& digest) const {
  return blobs_of(space).path_of(digest);
}

std::vector<std::string> FileContentStore::missing(const std::string& space, const std::vector<std::string>& wanted) const {
  std::vector<std::string> lacking;
  std::unordered_set<std::string> seen;
  for (const std::string& digest : wanted) {
    if (!seen.insert(digest).second) continue;
    // One syscall a member: a blob found damaged when an archive is
    // assembled from it is asked for then.
    if (!is_sha256_hex(digest) || ::access(blob_path(space, digest).c_str(), F_OK) != 0) lacking.push_back(digest);
  }
  // A submission waits for what a project sent whole is keeping: that
  // keeping goes on at its own priority from now on.
  if (!lacking.empty()) hurry_keeping(space);
  return lacking;
}

struct FileContentStore::Keeping {
  Mutex mutex;
  CondVar cv;
  size_t idle_left GUARDED_BY(mutex) = 0;  // idle workers still working
  bool hurry GUARDED_BY(mutex) = false;
};

void FileContentStore::hurry_keeping(const std::string& space) const {
  MutexLock lock(keeping_mutex_);
  auto range = keeping_.equal_range(space);
  for (auto it = range.first; it != range.second; ++it) {
    MutexLock hold(it->second->mutex);
    it->second->hurry = true;
    it->second->cv.notify_all();
  }
}

std::optional<StoredBlob> FileContentStore::stat(const std::string& space, const std::string& digest) const {
  if (!is_sha256_hex(digest)) return std::nullopt;
  int fd = ::open(blob_path(space, digest).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  FileDescriptor file(fd);
  return read_blob_header(fd);
}

void FileContentStore::forget(const std::string& space, const std::string& digest) {
  if (is_sha256_hex(digest)) ::unlink(blob_path(space, digest).c_str());
}

bool FileContentStore::durable(const std::string& space, const std::string& digest) const {
  struct stat st {};
  if (!is_sha256_hex(digest) || ::stat(blob_path(space, digest).c_str(), &st) != 0) return false;
  return (st.st_mode & 07777) != kUnsyncedMode;
}

std::shared_ptr<FileBody> FileContentStore::open_blob(const std::string& space, const std::string& digest) const {
  if (!is_sha256_hex(digest)) return nullptr;
  return FileBody::open(blob_path(space, digest));
}

MemberList FileContentStore::plan_archive(const std::string& space, const Manifest& manifest) {
  return plan_archive_files(*this, space, manifest);
}

ArchiveInHand FileContentStore::write_archive(const std::string& space, const MemberList& list) {
  // Drafted beside the content, in the task storage directory: on the file
  // system of the task archives, and removed at start when a crash left it.
  ArchiveInHand archive;
  archive.file = write_archive_file(*this, space, list, root_.parent_path(), /*sync=*/true);
  return archive;
}

ContentIntake FileContentStore::take_archive(const std::string& space, const FileBody& archive,
                                             const ServerLimits& limits) {
  const BlobDirectory blobs = blobs_of(space);
  const fs::path& dir = blobs.root();
  std::error_code ec;
  // The store's own folder made now is named in the task directory, which
  // is synced then too.
  const bool new_store = !fs::exists(root_, ec);
  fs::create_directories(dir, ec);
  if (ec) throw std::system_error(ec, "cannot create " + dir.string());
  ::chmod(root_.c_str(), 0700);
  ::chmod(dir.c_str(), 0700);

  ZipHandle first = open_zip(archive);
  const zip_int64_t count = zip_get_num_entries(first.get(), 0);
  if (count < 0 || static_cast<uint64_t>(count) > limits.content_members)
    throw ContentRefused("Content upload holds too many members", 413);
  ContentIntake intake;
  intake.members = static_cast<size_t>(count);

  // Blobs live in 256 folders by their first two digits, made before the
  // members are checked on several threads, each with a handle of its own.
  const size_t n = static_cast<size_t>(count);
  std::unordered_set<std::string> shards;
  std::vector<std::string> digests;
  digests.reserve(n);
  uint64_t compressed_total = 0;
  for (size_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(first.get(), i, ZIP_FL_ENC_RAW, &st) != 0 || !st.name || !is_sha256_hex(st.name))
      throw ContentRefused("Content member not named by its SHA-256 digest");
    shards.insert(std::string(st.name, 2));
    digests.emplace_back(st.name);
    if (st.valid & ZIP_STAT_COMP_SIZE) compressed_total += st.comp_size;
  }
  for (const std::string& shard : shards) {
    if (!blobs.make_shard(shard)) throw_file_error(errno, "create", blobs.shard_of(shard));
  }
  // Each further handle reads the whole directory again (libzip converts
  // every member's time as it does): workers for the bytes and members
  // that need them, and fewer the more members there are.
  const size_t wanted = static_cast<size_t>(compressed_total / kBytesPerWorker) + n / kMembersPerWorker;
  const size_t by_members = kDirectoryReadsPerUpload / std::max<size_t>(1, n);
  const size_t workers = std::clamp<size_t>(std::min({wanted, by_members, size_t{worker_count()}}), 1, std::max<size_t>(1, n));
  std::vector<ZipHandle> handles(workers);
  std::vector<uint64_t> compressed(workers, 0);
  std::vector<size_t> stored(workers, 0);
  handles[0] = std::move(first);
  std::vector<char> placed(n, 0);
  // The folders that got a blob are synced, so that a blob kept stays kept,
  // also when a later member was refused.
  auto sync_folders = [&] {
    std::vector<std::string> touched;
    for (const std::string& shard : shards) touched.push_back(shard);
    std::vector<char> used(touched.size(), 0);
    for (size_t i = 0; i < n; ++i) {
      if (!placed[i]) continue;
      auto it = std::find(touched.begin(), touched.end(), digests[i].substr(0, 2));
      used[static_cast<size_t>(it - touched.begin())] = 1;
    }
    std::vector<fs::path> folders;
    for (size_t k = 0; k < touched.size(); ++k)
      if (used[k]) folders.push_back(dir / touched[k]);
    if (folders.empty()) return;
    folders.push_back(dir);    // a new space
    folders.push_back(root_);  // the first space
    if (new_store) folders.push_back(root_.parent_path().empty() ? fs::path(".") : root_.parent_path());
    for_each_index(folders.size(), std::min<size_t>(worker_count(), folders.size()),
                   [&](size_t, size_t k) { disk_->sync_directory(folders[k]); });
  };
  try {
    for_each_index(n, workers, [&](size_t worker, size_t index) {
      if (!handles[worker]) handles[worker] = open_zip(archive);
      TempPath temp = take_member(handles[worker].get(), index, blobs, limits, compressed[worker]);
      placed[index] = place(*this, blobs, space, digests[index], temp);
      stored[worker] += placed[index];
    });
  } catch (...) {
    try {
      sync_folders();
    } catch (const std::exception&) {
      // the refusal is what the sender hears of
    }
    throw;
  }
  sync_folders();
  handles.clear();
  for (size_t w = 0; w < workers; ++w) {
    intake.compressed += compressed[w];
    intake.stored += stored[w];
  }
  return intake;
}

size_t FileContentStore::take_project(const std::string& space, const FileBody& archive,
                                      const ServerLimits& limits) {
  const BlobDirectory blobs = blobs_of(space);
  const fs::path& dir = blobs.root();
  const fs::path incoming = dir / ".incoming";  // swept like a folder of blobs
  std::error_code ec;
  fs::create_directories(incoming, ec);
  if (ec) throw std::system_error(ec, "cannot create " + incoming.string());
  ::chmod(root_.c_str(), 0700);
  ::chmod(dir.c_str(), 0700);
  ::chmod(incoming.c_str(), 0700);

  ZipHandle first;
  try {
    first = open_zip(archive);
  } catch (const ContentRefused& e) {
    throw std::runtime_error(e.what());
  }
  const zip_int64_t count = zip_get_num_entries(first.get(), 0);
  if (count < 0 || static_cast<uint64_t>(count) > limits.content_members) return 0;
  const size_t n = static_cast<size_t>(count);

  // Keeps member `index` read through `z`; true when it was new.
  auto keep_member = [&](zip_t* z, size_t index) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, index, ZIP_FL_ENC_RAW, &st) != 0) return false;
    const bool complete = (st.valid & (ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD)) ==
                          (ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD);
    if (!complete || st.comp_method != ZIP_CM_DEFLATE || st.size > limits.content_blob_bytes ||
        ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) ||
        (st.name && std::string_view(st.name).ends_with("/")))
      return false;
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> raw(zip_fopen_index(z, index, ZIP_FL_COMPRESSED), zip_fclose);
    if (!raw) return false;
    BlobDraft draft(blobs, incoming);
    DeflateCheck check(limits.content_blob_bytes);
    if (draft.copy(raw.get(), check) != BlobDraft::Copied::kWhole) return false;
    const StoredBlob blob = check.blob();
    std::optional<std::string> digest = check.digest(st.size);
    if (!digest || blob.compressed != st.comp_size) return false;
    if (::access(blobs.path_of(*digest).c_str(), F_OK) == 0 && stat(space, *digest)) return false;
    draft.write_header(blob);
    // Not synced here, and marked so: a submission that names it syncs it
    // (plan_archive). Handed to the disk at once all the same, so that the
    // start of a container soon after (Docker syncs the file system as it
    // starts one) or that sync does not wait for it.
    if (::fchmod(draft.file.get(), FileContentStore::kUnsyncedMode) != 0)
      throw_file_error(errno, "write", draft.name);
    disk_->start_writeback(draft.file.get(), 0, 0);
    draft.file.close(draft.name);
    if (!blobs.make_shard(*digest)) throw_file_error(errno, "create", blobs.shard_of(*digest));
    blobs.place(draft.temp.path(), *digest);
    draft.temp.release();
    return true;
  };

  // Up to two threads of the idle scheduling class: this runs beside the
  // task, whose unpack and container start come first, on a machine the
  // runner may share. This thread waits, and joins in at its own priority
  // when a submission asks what the space lacks (missing()) or when no
  // idle thread could be had. One slot a worker, this thread's the last.
  const size_t idle_workers = std::clamp<size_t>(n / 64 + 1, 1, 2);
  std::vector<ZipHandle> handles(idle_workers + 1);
  handles[0] = std::move(first);
  std::vector<size_t> kept(idle_workers + 1, 0);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  Mutex error_mutex;
  std::exception_ptr error;  // the first a worker met
  auto work = [&](size_t slot) {
    try {
      for (;;) {
        if (failed) return;
        const size_t index = next.fetch_add(1);
        if (index >= n) return;
        if (!handles[slot]) handles[slot] = open_zip(archive);
        if (keep_member(handles[slot].get(), index)) ++kept[slot];
      }
    } catch (...) {
      MutexLock lock(error_mutex);
      if (!error) error = std::current_exception();
      failed = true;
    }
  };
  const auto keeping = std::make_shared<Keeping>();
  struct Registered {
    FileContentStore& store;
    std::multimap<std::string, std::shared_ptr<Keeping>>::iterator at;
    ~Registered() {
      MutexLock lock(store.keeping_mutex_);
      store.keeping_.erase(at);
    }
  };
  std::multimap<std::string, std::shared_ptr<Keeping>>::iterator at;
  {
    MutexLock lock(keeping_mutex_);
    at = keeping_.emplace(space, keeping);
  }
  const Registered registered{*this, at};
  std::vector<std::thread> threads;
  for (size_t w = 0; w < idle_workers; ++w) {
    {
      MutexLock lock(keeping->mutex);
      ++keeping->idle_left;
    }
    try {
      threads.emplace_back([&, w] {
        sched_param none{};
        ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &none);
        work(w);
        MutexLock lock(keeping->mutex);
        --keeping->idle_left;
        keeping->cv.notify_all();
      });
    } catch (const std::system_error&) {
      MutexLock lock(keeping->mutex);
      --keeping->idle_left;  // no thread to be had: this one does it
      break;
    }
  }
  {
    MutexLock lock(keeping->mutex);
    while (keeping->idle_left > 0 && !keeping->hurry) keeping->cv.wait(keeping->mutex);
  }
  work(idle_workers);
  for (std::thread& thread : threads) thread.join();
  handles.clear();
  if (error) std::rethrow_exception(error);
  size_t total = 0;
  for (size_t k : kept) total += k;
  return total;
}

size_t FileContentStore::collect_garbage(std::chrono::seconds unused_for) {
  const auto now = std::chrono::system_clock::now();
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator spaces(root_, ec), end; !ec && spaces != end; spaces.increment(ec)) {
    // Every folder of a space is swept: the shards and ".incoming".
    blobs_of(spaces->path().filename().string()).each_file([&](const BlobDirectory::File& file) {
      const auto written = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(file.st.st_mtim.tv_sec) + std::chrono::nanoseconds(file.st.st_mtim.tv_nsec)));
      const auto age = now - written;
      const bool stale = file.draft ? age > kTempKeep : is_sha256_hex(file.name) && age > unused_for;
      if (stale && ::unlink(file.path.c_str()) == 0) ++removed;
    });
  }
  return removed;
}

}  // namespace brenlo::server
