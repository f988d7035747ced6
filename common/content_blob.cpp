/*
 * Converts a blob's header to and from its bytes and checks Deflate data chunk by chunk. Each
 * update inflates into the one buffer out_, whose contents are hashed and then overwritten, so
 * memory use does not grow with the contents. After the last update, finish or digest closes the
 * check, and blob gives the sums that blob_header turns into bytes.
 */
#include "common/content_blob.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace brenlo {

namespace {

constexpr char kMagic[8] = {'B', 'R', 'N', 'B', 'L', 'O', 'B', '1'};
constexpr size_t kOutChunk = size_t{1} << 18;

// Lowest byte first: 0x01020304 in 4 bytes becomes 04 03 02 01.
void put_le(uint8_t* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get_le(const uint8_t* in, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | in[i];
  return v;
}

}  // namespace

std::string blob_header(const StoredBlob& blob) {
  uint8_t header[kBlobHeaderSize] = {};
  std::memcpy(header, kMagic, sizeof kMagic);
  put_le(header + 8, blob.crc, 4);
  put_le(header + 12, blob.data_crc, 4);
  put_le(header + 16, blob.size, 8);
  put_le(header + 24, blob.compressed, 8);
  return std::string(reinterpret_cast<const char*>(header), sizeof header);
}

std::optional<StoredBlob> read_blob_header(int fd) {
  uint8_t header[kBlobHeaderSize];
  struct stat st;
  if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) || ::fstat(fd, &st) != 0 ||
      std::memcmp(header, kMagic, sizeof kMagic) != 0)
    return std::nullopt;
  StoredBlob blob{static_cast<uint32_t>(get_le(header + 8, 4)), static_cast<uint32_t>(get_le(header + 12, 4)),
                  get_le(header + 16, 8), get_le(header + 24, 8)};
  // The first test keeps the sum from wrapping. With compressed at 100 the file must be exactly
  // 132 bytes, so a cut or lengthened blob is refused.
  if (blob.compressed > UINT64_MAX - kBlobHeaderSize ||
      static_cast<uint64_t>(st.st_size) != kBlobHeaderSize + blob.compressed)
    return std::nullopt;
  return blob;
}

DeflateCheck::DeflateCheck(uint64_t max_size)
    : max_size_(max_size), crc_(crc32(0, nullptr, 0)), data_crc_(crc32(0, nullptr, 0)), out_(kOutChunk) {
  // Negative window bits select raw Deflate, without a zlib header or trailer.
  if (inflateInit2(&inflater_, -15) != Z_OK) throw std::bad_alloc();
}

DeflateCheck::~DeflateCheck() { inflateEnd(&inflater_); }

bool DeflateCheck::update(const void* data, size_t size) {
  if (!ok_) return false;
  // Tested before ended_, so an empty chunk after the stream's end does no harm.
  if (size == 0) return true;
  if (ended_) return ok_ = false;  // data after the stream's end
  data_crc_ = crc32(data_crc_, static_cast<const Bytef*>(data), static_cast<uInt>(size));
  compressed_ += size;
  inflater_.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(data));
  inflater_.avail_in = static_cast<uInt>(size);
  // Until the input is used up and no more output is pending (a full
  // output buffer may hide more).
  do {
    inflater_.next_out = out_.data();
    inflater_.avail_out = static_cast<uInt>(out_.size());
    int rc = inflate(&inflater_, Z_NO_FLUSH);
    size_t produced = out_.size() - inflater_.avail_out;
    // When the contents fill out_ exactly (262144 bytes), the loop runs once more to look for
    // pending output. Finding none is no error.
    if (rc == Z_BUF_ERROR && produced == 0) break;  // no progress until more input comes
    if (rc != Z_OK && rc != Z_STREAM_END) return ok_ = false;
    size_ += produced;
    // Checked before hashing; contents of exactly max_size_ bytes still pass.
    if (size_ > max_size_) {
      too_large_ = true;
      return ok_ = false;
    }
    sha_.update(out_.data(), produced);
    crc_ = crc32(crc_, out_.data(), static_cast<uInt>(produced));
    ended_ = rc == Z_STREAM_END;
  } while (!ended_ && (inflater_.avail_in > 0 || inflater_.avail_out == 0));
  if (ended_ && inflater_.avail_in > 0) return ok_ = false;
  return true;
}

bool DeflateCheck::finish(const std::string& digest, std::optional<uint64_t> size) {
  if (!ok_ || !ended_ || (size && *size != size_)) return false;
  // Spends the check before the hash is read, so a later finish, digest or non-empty update fails.
  // The early return above leaves ok_ as it was.
  ok_ = false;
  return sha_.hex() == digest;
}

std::optional<std::string> DeflateCheck::digest(std::optional<uint64_t> size) {
  if (!ok_ || !ended_ || (size && *size != size_)) return std::nullopt;
  ok_ = false;
  return sha_.hex();
}

StoredBlob DeflateCheck::blob() const {
  return StoredBlob{static_cast<uint32_t>(crc_), static_cast<uint32_t>(data_crc_), size_, compressed_};
}

}  // namespace brenlo
