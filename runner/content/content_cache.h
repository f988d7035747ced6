// The runner's cache of project members by content, so that a project run
// again is fetched only for what changed. Each member's Deflate data is kept
// once, under the SHA-256 of its contents, in
// "<root>/<first two digits>/<digest>" in the blob form of
// common/content_blob.h; it is added only after it was inflated and hashed,
// written to a temporary name and renamed into place. Every use touches an
// entry's time, and once the cache holds more than its cap the entries used
// least recently go first. An entry is checked against its CRC-32 each time
// it is copied into an archive (common/zip_assembly.h); a damaged one is
// forgotten and fetched again. Runners on one machine may share a root
// (each rename is whole; an entry removed under a reader is still read
// through its open handle). One ContentCache belongs to the polling thread;
// find() and add() may run on several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/content/blob_directory.h"
#include "common/content_blob.h"
#include "common/disk/disk.h"

namespace brenlo::runner {

// Content that is not what its digest says.
class ContentMismatch : public std::runtime_error {
 public:
  explicit ContentMismatch(const std::string& digest)
      : std::runtime_error("fetched content does not match its digest " + digest) {}
};

struct CachedEntry {
  std::filesystem::path path;  // the blob; its Deflate data begins at kBlobHeaderSize
  StoredBlob blob;
};

// What add() made of some Deflate data.
struct AddedContent {
  StoredBlob blob;                    // its sums: the data is what its digest says
  std::optional<CachedEntry> entry;   // where it is kept; none when it was not (see add())
};

class ContentCache {
 public:
  // A cache in `root` (made with mode 0700 when first needed) holding at
  // most about `cap_bytes`; 0 keeps nothing. Entries are renamed into
  // place through `disk`.
  ContentCache(std::filesystem::path root, uint64_t cap_bytes, Disk& disk = real_disk());

  uint64_t cap() const { return cap_; }

  // The entry of `digest` when the cache holds it for contents of `size`
  // bytes with CRC-32 `crc`; its time is touched. An entry whose header is
  // damaged is removed.
  std::optional<CachedEntry> find(const std::string& digest, uint64_t size, uint32_t crc) const;

  // Checks the `length` bytes of Deflate data at `offset` in the open file
  // `from`: they must inflate to `size` bytes with `digest` and CRC-32
  // `crc`, else ContentMismatch is thrown. Keeps them unless the cache
  // keeps nothing, they alone exceed the cap, or the entry cannot be
  // written (a full disk: the cache is only a speed-up). Throws
  // std::runtime_error when `from` cannot be read.
  AddedContent add(const std::string& digest, uint64_t size, uint32_t crc, int from, uint64_t offset,
                   uint64_t length) const;

  // Removes the entry of `digest`.
  void forget(const std::string& digest) const;

  // Removes the least recently used entries until the rest fit the cap,
  // and temporary files an interrupted runner left; returns how many
  // entries went.
  size_t trim() const;

 private:
  BlobDirectory blobs_;  // the layout the server's content store has too
  uint64_t cap_;
};

// The cap a runner's cache has unless set otherwise: 4 GiB.
inline constexpr uint64_t kDefaultCacheMib = 4096;

// "~/.tarnwick/content-cache".
std::filesystem::path default_cache_directory();

}  // namespace brenlo::runner
