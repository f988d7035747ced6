/*
 * Keeps checked Deflate data in files named by digest and gives them out again. add() streams the
 * data through a check while copying it to a draft, fills in the draft's header once the sums are
 * known, and only then renames it into place, so find() can go by the header alone. The file's
 * modification time is the record of last use: find() renews it and trim() sorts by it.
 */
#include "runner/content/content_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <tuple>
#include <vector>

#include "common/file_descriptor.h"
#include "common/sha256.h"
#include "common/temp_file.h"
#include "common/token_store.h"

namespace brenlo::runner {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempPrefix = ".entry-";
constexpr auto kTempKeep = std::chrono::hours(1);
constexpr size_t kChunk = size_t{1} << 18;
// No member beyond this many bytes of contents is checked (the server's
// own limit is smaller).
constexpr uint64_t kMaxContents = uint64_t{1} << 40;

}  // namespace

fs::path default_cache_directory() { return token_store::token_store_path().parent_path() / "content-cache"; }

ContentCache::ContentCache(fs::path root, uint64_t cap_bytes, Disk& disk)
    : blobs_(std::move(root), std::string(kTempPrefix), {}, disk), cap_(cap_bytes) {}

std::optional<CachedEntry> ContentCache::find(const std::string& digest, uint64_t size, uint32_t crc) const {
  // The digest becomes part of a path, so anything but a SHA-256 in hex is turned away first.
  if (cap_ == 0 || !is_sha256_hex(digest)) return std::nullopt;
  const fs::path path = blobs_.path_of(digest);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  FileDescriptor file(fd);
  std::optional<StoredBlob> blob = read_blob_header(fd);
  // A readable header with another size or CRC-32 also costs the entry its place; the caller then
  // has to fetch the content again.
  if (!blob || blob->size != size || blob->crc != crc) {
    blobs_.remove(digest);
    return std::nullopt;
  }
  ::futimens(fd, nullptr);  // used now: kept longest
  return CachedEntry{path, *blob};
}

AddedContent ContentCache::add(const std::string& digest, uint64_t size, uint32_t crc, int from, uint64_t offset,
                               uint64_t length) const {
  if (!is_sha256_hex(digest)) throw ContentMismatch(digest);
  // The cap counts whole files, header included, here as in trim().
  const bool keep = cap_ > 0 && kBlobHeaderSize + length <= cap_;
  FileDescriptor out;
  TempPath temp;
  std::string name;
  if (keep && blobs_.make_shard(digest)) {
    fs::path draft;
    int fd = -1;
    try {
      fd = blobs_.create_draft(digest, draft);
    } catch (const std::system_error&) {
      // Not kept: the cache is only a speed-up.
    }
    if (fd >= 0) {
      name = draft.string();
      out = FileDescriptor(fd);
      temp = TempPath(draft);
      // The sums are known only after the last byte, so zeros hold the header's place until the
      // pwrite below.
      const std::string placeholder(kBlobHeaderSize, '\0');
      // An empty `out` means not kept. The check still runs to the end, since the caller needs its
      // verdict and sums either way.
      if (write_fully(fd, placeholder.data(), placeholder.size()) != 0) out = FileDescriptor();
    }
  }

  DeflateCheck check(std::min<uint64_t>(size, kMaxContents));
  // 600000 bytes are read as 262144, 262144 and 75712. A length of 0 still gets a one-byte buffer,
  // and the loop is skipped.
  std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(length, 1), kChunk)));
  for (uint64_t done = 0; done < length;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length - done, buffer.size()));
    int rc = read_fully_at(from, buffer.data(), want, offset + done);
    // Data that ends early counts as wrong content, while a read error is a plain
    // std::runtime_error. ContentMismatch derives from that, so a caller telling them apart must
    // catch it first.
    if (rc == kEndOfFile) throw ContentMismatch(digest);
    if (rc != 0) throw std::runtime_error(std::string("cannot read fetched content: ") + std::strerror(rc));
    if (!check.update(buffer.data(), want)) throw ContentMismatch(digest);
    if (out && write_fully(out.get(), buffer.data(), want) != 0) out = FileDescriptor();
    done += want;
  }
  AddedContent added;
  added.blob = check.blob();
  if (!check.finish(digest, size) || added.blob.crc != crc) throw ContentMismatch(digest);
  if (!out) return added;

  const std::string header = blob_header(added.blob);
  bool written = ::pwrite(out.get(), header.data(), header.size(), 0) == static_cast<ssize_t>(header.size());
  try {
    // Handed to the disk now: a container started soon after need not wait
    // for it (Docker syncs the file system as it starts one).
    blobs_.disk().start_writeback(out.get(), 0, 0);
    // Closed before the rename, so that an error reported on closing keeps the entry out of the
    // cache.
    out.close(name);
  } catch (const std::exception&) {
    written = false;
  }
  if (!written) return added;
  const fs::path target = blobs_.path_of(digest);
  try {
    blobs_.place(name, digest);
  } catch (const std::system_error&) {
    return added;
  }
  // Only after the rename: on the earlier returns and throws the draft is still in temp's hands.
  temp.release();
  added.entry = CachedEntry{target, added.blob};
  return added;
}

void ContentCache::forget(const std::string& digest) const {
  if (is_sha256_hex(digest)) blobs_.remove(digest);
}

size_t ContentCache::trim() const {
  struct Entry {
    int64_t used;  // ns since the epoch
    uint64_t bytes;
    fs::path path;
  };
  std::vector<Entry> entries;
  uint64_t total = 0;
  const auto now = std::chrono::system_clock::now();
  blobs_.each_file([&](const BlobDirectory::File& file) {
    const struct stat& st = file.st;
    const auto used = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // Another runner sharing the root may be writing this draft now, so only one untouched for
    // over an hour goes. Drafts do not count towards the total.
    if (file.draft) {
      if (now - used > kTempKeep) ::unlink(file.path.c_str());
      return;
    }
    // Files with other names are neither counted nor removed.
    if (!is_sha256_hex(file.name)) return;
    const int64_t stamp = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    entries.push_back({stamp, static_cast<uint64_t>(st.st_size), file.path});
    total += static_cast<uint64_t>(st.st_size);
  });
  if (total <= cap_) return 0;
  // Oldest first, with equal times ordered by path. With a cap of 100 and entries of 60, 30 and 20
  // in that order, the total of 110 falls to 50 after the first, and 1 is returned.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return std::tie(a.used, a.path) < std::tie(b.used, b.path); });
  size_t removed = 0;
  for (const Entry& e : entries) {
    if (total <= cap_) break;
    if (::unlink(e.path.c_str()) == 0) ++removed;
    // Subtracted even when the unlink failed, as it does when another runner removed the entry
    // first; only removals made here are counted.
    total -= e.bytes;
  }
  return removed;
}

}  // namespace brenlo::runner
