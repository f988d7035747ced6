/*
 * Finds the end record by scanning back from the end of the file, takes the directory's place and
 * member count from it, or from the ZIP64 record when a field is all ones, then reads the
 * directory in one piece and walks its entries. A failed check gives up the whole layout rather
 * than returning part of it. member_data_offset is a later, separate step, for which the caller
 * reads the local header at the offset found here.
 */
#include "common/zip_layout.h"

#include "common/file_descriptor.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

namespace brenlo {

namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kMax32 = 0xFFFFFFFF;
constexpr uint16_t kMax16 = 0xFFFF;
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
// A directory beyond this is not held in memory: the library reads it.
constexpr uint64_t kMaxDirectory = uint64_t{1} << 30;

// Joins bytes lowest first, whatever the machine's byte order or the pointer's alignment: 50 4b
// becomes 0x4b50.
uint16_t u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t u32(const unsigned char* p) { return static_cast<uint32_t>(u16(p)) | static_cast<uint32_t>(u16(p + 2)) << 16; }
uint64_t u64(const unsigned char* p) { return static_cast<uint64_t>(u32(p)) | static_cast<uint64_t>(u32(p + 4)) << 32; }

bool read_at(int fd, unsigned char* data, size_t size, uint64_t offset) {
  return read_fully_at(fd, data, size, offset) == 0;
}

// The ZIP64 extra field's values, in their order, for the fields that hold
// all ones; false when the field is missing or too short.
bool apply_zip64(const unsigned char* extra, size_t length, MemberPlace& m, bool wants_size, bool wants_compressed,
                 bool wants_offset) {
  while (length >= 4) {
    uint16_t id = u16(extra), size = u16(extra + 2);
    if (size > length - 4) return false;
    if (id == 0x0001) {
      const unsigned char* p = extra + 4;
      size_t left = size;
      // Only the values asked for are expected, packed without gaps: when just the compressed size
      // and offset are wanted, they are bytes 0 to 7 and 8 to 15 of the field.
      for (auto [wanted, field] : {std::pair{wants_size, &m.size}, std::pair{wants_compressed, &m.compressed},
                                   std::pair{wants_offset, &m.header_offset}}) {
        if (!wanted) continue;
        if (left < 8) return false;
        *field = u64(p);
        p += 8;
        left -= 8;
      }
      return true;
    }
    extra += 4 + size;
    length -= 4 + size;
  }
  return !wants_size && !wants_compressed && !wants_offset;
}

}  // namespace

std::optional<std::vector<MemberPlace>> read_zip_layout(int fd, uint64_t file_size) {
  if (file_size < kEndSize) return std::nullopt;
  // The end record: the last one whose comment reaches the end of the file.
  const size_t tail_size = static_cast<size_t>(std::min<uint64_t>(file_size, kEndSize + 0xFFFF + 20 + 56));
  // Holds the end record, its longest comment of 65535 bytes and, before it, the 20-byte ZIP64
  // locator that is looked up at `end - 20`.
  std::vector<unsigned char> tail(tail_size);
  const uint64_t tail_start = file_size - tail_size;
  if (!read_at(fd, tail.data(), tail_size, tail_start)) return std::nullopt;
  size_t end = std::string::npos;
  // Starts one past the last possible place because pos is lowered before the body runs; a 22-byte
  // tail tries position 0 alone.
  for (size_t pos = tail_size - kEndSize + 1; pos-- > 0;) {
    if (u32(&tail[pos]) == kEndSignature && pos + kEndSize + u16(&tail[pos + 20]) == tail_size) {
      end = pos;
      break;
    }
  }
  if (end == std::string::npos) return std::nullopt;
  const unsigned char* e = &tail[end];
  if (u16(e + 4) != 0 || u16(e + 6) != 0 || u16(e + 8) != u16(e + 10)) return std::nullopt;  // several disks
  uint64_t count = u16(e + 10), dir_size = u32(e + 12), dir_offset = u32(e + 16);
  if (count == kMax16 || dir_size == kMax32 || dir_offset == kMax32) {
    if (end < 20 || u32(&tail[end - 20]) != kZip64LocatorSignature) return std::nullopt;
    uint64_t record = u64(&tail[end - 20 + 8]);
    unsigned char z[56];
    if (record > file_size || !read_at(fd, z, sizeof z, record) || u32(z) != kZip64EndSignature) return std::nullopt;
    if (u32(z + 16) != 0 || u32(z + 20) != 0 || u64(z + 24) != u64(z + 32)) return std::nullopt;
    count = u64(z + 32);
    dir_size = u64(z + 40);
    dir_offset = u64(z + 48);
  }
  // Checked before the directory and the member list are allocated from these numbers. The
  // subtraction cannot wrap once dir_offset <= file_size, where a sum could. A directory of 100
  // bytes admits at most 2 members, as 100 / 46 is 2.
  if (dir_size > kMaxDirectory || dir_offset > file_size || dir_size > file_size - dir_offset ||
      count > dir_size / kCentralSize)
    return std::nullopt;
  std::vector<unsigned char> dir(static_cast<size_t>(dir_size));
  if (!read_at(fd, dir.data(), dir.size(), dir_offset)) return std::nullopt;

  std::vector<MemberPlace> members;
  members.reserve(static_cast<size_t>(count));
  size_t pos = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (dir.size() - pos < kCentralSize) return std::nullopt;
    const unsigned char* c = &dir[pos];
    if (u32(c) != kCentralSignature) return std::nullopt;
    const size_t name = u16(c + 28), extra = u16(c + 30), comment = u16(c + 32);
    if (dir.size() - pos - kCentralSize < name + extra + comment) return std::nullopt;
    MemberPlace m;
    m.flags = u16(c + 8);
    m.method = u16(c + 10);
    m.crc = u32(c + 16);
    m.compressed = u32(c + 20);
    m.size = u32(c + 24);
    m.header_offset = u32(c + 42);
    if (!apply_zip64(c + kCentralSize + name, extra, m, m.size == kMax32, m.compressed == kMax32,
                     m.header_offset == kMax32))
      return std::nullopt;
    // 0xFFFF marks a disk number kept in the ZIP64 field, which apply_zip64 does not read.
    if (u16(c + 34) != 0 && u16(c + 34) != kMax16) return std::nullopt;  // on another disk
    members.push_back(m);
    pos += kCentralSize + name + extra + comment;
  }
  return members;
}

std::optional<uint64_t> member_data_offset(const unsigned char* header, uint64_t header_offset) {
  // The caller must supply all 30 bytes. The name and extra lengths come from the local header
  // itself, since its extra field may differ in length from the directory's: a header at 100 with
  // a 5-byte name and 20 extra bytes puts the data at 155.
  if (u32(header) != kLocalSignature) return std::nullopt;
  return header_offset + 30 + u16(header + 26) + u16(header + 28);
}

}  // namespace brenlo
