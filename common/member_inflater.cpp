/*
 * Reads a member from its offset in chunks of at most 64 KiB and passes the contents to the sink
 * while adding up their size and CRC-32. Stored and Deflate data share the same two steps: refill
 * advances the offset, deliver checks the size and hands the bytes on. Because the checksum is
 * known only at the end, the sink has already received the bytes when a mismatch throws.
 */
#include "common/member_inflater.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/file_descriptor.h"

namespace brenlo {

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kOutChunk = 256 * 1024;  // fewer, larger writes of what a member inflates to

}  // namespace

// A raw Deflate decompressor and its buffers, reset for each member.
struct MemberInflater::Stream {
  // Zeroed, so zlib uses its default allocators; ready records whether inflateEnd has anything to
  // free.
  z_stream z{};
  bool ready = false;
  std::unique_ptr<unsigned char[]> in{new unsigned char[kChunk]};
  std::unique_ptr<unsigned char[]> out{new unsigned char[kOutChunk]};
  ~Stream() {
    if (ready) inflateEnd(&z);
  }
};

MemberInflater::MemberInflater() = default;
MemberInflater::~MemberInflater() = default;

void MemberInflater::read(int fd, const MemberData& data, const std::string& name, const std::string& where,
                          const std::function<void(const char*, size_t)>& sink) {
  auto damaged = [&](const std::string& why) {
    throw std::runtime_error("cannot read " + name + " from " + where + ": " + why);
  };
  if (!stream_) stream_ = std::make_unique<Stream>();
  Stream& s = *stream_;
  uint64_t offset = data.offset, left = data.compressed, total = 0;
  uLong crc = crc32(0, nullptr, 0);
  auto deliver = [&](const unsigned char* bytes, size_t size) {
    total += size;
    // Checked before the sink is called, so it never receives more than data.size bytes.
    if (total > data.size) damaged("its size does not match the archive's directory");
    crc = crc32(crc, bytes, static_cast<uInt>(size));
    sink(reinterpret_cast<const char*>(bytes), size);
  };
  auto refill = [&]() -> size_t {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
    const int status = read_fully_at(fd, s.in.get(), n, offset);
    if (status > 0) damaged(std::strerror(status));
    if (status != 0) damaged("its data runs past the end of the archive");
    offset += n;
    left -= n;
    return n;
  };
  if (!data.deflated) {
    // 150000 stored bytes arrive as 65536, 65536 and 18928.
    while (left > 0) {
      size_t n = refill();
      deliver(s.in.get(), n);
    }
  } else {
    if (!s.ready) {
      // Negative window bits select raw Deflate, without a zlib header or trailer.
      if (inflateInit2(&s.z, -MAX_WBITS) != Z_OK) throw std::runtime_error("out of memory");
      s.ready = true;
    } else if (inflateReset(&s.z) != Z_OK) {
      throw std::runtime_error("out of memory");
    }
    // inflateReset keeps the input fields, so bytes left from an earlier member are dropped here.
    s.z.avail_in = 0;
    for (;;) {
      if (s.z.avail_in == 0 && left > 0) {
        s.z.avail_in = static_cast<uInt>(refill());
        s.z.next_in = s.in.get();
      }
      s.z.next_out = s.out.get();
      s.z.avail_out = static_cast<uInt>(kOutChunk);
      int status = inflate(&s.z, Z_NO_FLUSH);
      size_t produced = kOutChunk - s.z.avail_out;
      if (produced > 0) deliver(s.out.get(), produced);
      if (status == Z_STREAM_END) break;
      // No progress with no input left means truncation; Z_BUF_ERROR otherwise is not fatal and
      // the loop goes on.
      if (status == Z_BUF_ERROR && s.z.avail_in == 0 && left == 0) damaged("its data ends too soon");
      if (status != Z_OK && status != Z_BUF_ERROR) damaged("its compressed data is damaged");
    }
  }
  if (total != data.size) damaged("its size does not match the archive's directory");
  if (static_cast<uint32_t>(crc) != data.crc) damaged("its checksum does not match");
}

}  // namespace brenlo
