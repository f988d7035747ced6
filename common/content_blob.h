// Content kept by its digest, as the server's content store and the
// runner's content cache both keep it: one file per member, a 32-byte
// header ("BRNBLOB1", the CRC-32 of the contents, the CRC-32 of the
// Deflate data, the size of the contents and of the Deflate data, each
// little-endian) followed by the member's raw Deflate data, ready to be
// copied into an archive as it is. And the check that Deflate data is what
// its digest says, fed as it arrives. Plain functions, any thread; one
// DeflateCheck belongs to one thread.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/sha256.h"

namespace brenlo {

inline constexpr uint64_t kBlobHeaderSize = 32;

// What a blob's header says of its member.
struct StoredBlob {
  uint32_t crc = 0;         // CRC-32 of the contents
  uint32_t data_crc = 0;    // CRC-32 of the Deflate data, checked whenever it is used
  uint64_t size = 0;        // of the contents
  uint64_t compressed = 0;  // of the Deflate data after the header
};

// The header's bytes.
std::string blob_header(const StoredBlob& blob);

// The header of the blob open at `fd`; std::nullopt when it is damaged
// (another magic, or a file length other than the header says).
std::optional<StoredBlob> read_blob_header(int fd);

// Inflates raw Deflate data as it is fed, with the sums of what goes in and
// comes out, and says whether it is one whole stream whose contents have a
// given digest.
class DeflateCheck {
 public:
  // Contents beyond `max_size` bytes fail the check (too_large() is then true).
  explicit DeflateCheck(uint64_t max_size);
  DeflateCheck(const DeflateCheck&) = delete;
  DeflateCheck& operator=(const DeflateCheck&) = delete;
  ~DeflateCheck();

  // False once the data is not Deflate, goes on after the stream's end or
  // inflates beyond the limit; the check is spent then.
  bool update(const void* data, size_t size);
  // True when the stream has ended and its contents have `digest` (SHA-256
  // hex) and, where given, `size` bytes. Call once, after the last update.
  bool finish(const std::string& digest, std::optional<uint64_t> size = std::nullopt);

  // The SHA-256 of the contents when the stream has ended and, where
  // given, they are `size` bytes; std::nullopt otherwise. Call once, after
  // the last update, instead of finish().
  std::optional<std::string> digest(std::optional<uint64_t> size = std::nullopt);

  bool too_large() const { return too_large_; }
  // The sums of what was fed and inflated: the blob's header once finish()
  // said yes.
  StoredBlob blob() const;

 private:
  z_stream inflater_{};
  bool ok_ = true;
  bool ended_ = false;
  bool too_large_ = false;
  uint64_t max_size_;
  uLong crc_;
  uLong data_crc_;
  uint64_t size_ = 0;
  uint64_t compressed_ = 0;
  Sha256 sha_;
  std::vector<uint8_t> out_;
};

}  // namespace brenlo
