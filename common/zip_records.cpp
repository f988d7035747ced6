/*
 * Builds the byte strings of a ZIP archive's records by appending one little-endian field after
 * another, so the order of the calls is the file format itself. Where a value does not fit 32
 * bits, its field holds kZipMax32 and the real value goes into a ZIP64 structure. One ZipRecord
 * feeds both the local header and, when its totals are known, the central record.
 */
#include "common/zip_records.h"

#include <algorithm>

namespace brenlo {

namespace {

constexpr uint16_t kMadeByUnix = 0x033F;  // Unix, format version 6.3
constexpr uint16_t kNeedsPlain = 20;
constexpr uint16_t kNeedsZip64 = 45;
constexpr uint16_t kMethodDeflate = 8;

void le16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v));
  out.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& out, uint32_t v) {
  le16(out, static_cast<uint16_t>(v));
  le16(out, static_cast<uint16_t>(v >> 16));
}
void le64(std::string& out, uint64_t v) {
  le32(out, static_cast<uint32_t>(v));
  le32(out, static_cast<uint32_t>(v >> 32));
}
// kZipMax32 itself counts as too large, since in a ZIP field it says that the value is in the
// ZIP64 field.
uint32_t cap32(uint64_t v) { return v >= kZipMax32 ? kZipMax32 : static_cast<uint32_t>(v); }

}  // namespace

// The margin of a 2048th plus 1 KiB covers that growth: 4292870144 bytes, 2 MiB short of 4 GiB,
// come to 4294967296 and take ZIP64.
bool zip_needs_zip64_local(uint64_t size) { return size + size / 2048 + 1024 >= kZipMax32; }

uint16_t zip_name_flags(const std::string& name) {
  bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? 0 : kZipFlagUtf8;
}

std::optional<uint32_t> zip_dos_time(time_t when) {
  struct tm local;
  if (!localtime_r(&when, &local) || local.tm_year < 80) return std::nullopt;
  // Seconds are held in steps of two: 13:45:31 gives 13, 45 and 15, or 0x6DAF.
  uint32_t time = static_cast<uint32_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
  uint32_t date = static_cast<uint32_t>((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
  return date << 16 | time;
}

std::string zip_local_header(const ZipRecord& m) {
  std::string h;
  le32(h, 0x04034b50);
  le16(h, m.zip64_local ? kNeedsZip64 : kNeedsPlain);
  le16(h, m.flags);
  le16(h, kMethodDeflate);
  le16(h, m.dos_time);
  le16(h, m.dos_date);
  le32(h, m.crc);
  le32(h, m.zip64_local ? kZipMax32 : static_cast<uint32_t>(m.compressed));
  le32(h, m.zip64_local ? kZipMax32 : static_cast<uint32_t>(m.size));
  le16(h, static_cast<uint16_t>(m.name.size()));
  le16(h, m.zip64_local ? 20 : 0);
  h += m.name;
  if (m.zip64_local) {
    le16(h, 0x0001);
    le16(h, 16);
    le64(h, m.size);
    le64(h, m.compressed);
  }
  return h;
}

// 30 fixed bytes, the name, then the field's id and length: 39 for a 5-byte name.
uint64_t zip_local_zip64_sizes_offset(const ZipRecord& m) { return 30 + m.name.size() + 4; }

void append_zip_central_record(std::string& c, const ZipRecord& m) {
  std::string extra;
  // Only values too large for their 32-bit field go in, in this fixed order. A reader tells which
  // are present by the kZipMax32 that cap32() leaves, so both tests must agree.
  if (m.size >= kZipMax32) le64(extra, m.size);
  if (m.compressed >= kZipMax32) le64(extra, m.compressed);
  if (m.header_offset >= kZipMax32) le64(extra, m.header_offset);
  if (!extra.empty()) {
    std::string field;
    le16(field, 0x0001);
    le16(field, static_cast<uint16_t>(extra.size()));
    extra = field + extra;
  }
  le32(c, 0x02014b50);
  le16(c, kMadeByUnix);
  le16(c, m.zip64_local || !extra.empty() ? kNeedsZip64 : kNeedsPlain);
  le16(c, m.flags);
  le16(c, kMethodDeflate);
  le16(c, m.dos_time);
  le16(c, m.dos_date);
  le32(c, m.crc);
  le32(c, cap32(m.compressed));
  le32(c, cap32(m.size));
  le16(c, static_cast<uint16_t>(m.name.size()));
  le16(c, static_cast<uint16_t>(extra.size()));
  le16(c, 0);  // comment
  le16(c, 0);  // disk
  le16(c, 0);  // internal attributes
  le32(c, m.mode << 16);
  le32(c, cap32(m.header_offset));
  c += m.name;
  c += extra;
}

std::string zip_end_records(uint64_t entries, uint64_t offset, uint64_t size) {
  std::string e;
  if (entries >= 0xFFFF || offset >= kZipMax32 || size >= kZipMax32) {
    // The ZIP64 end record directly follows the directory; the locator after it gives this
    // position.
    uint64_t record = offset + size;
    le32(e, 0x06064b50);
    // The bytes of this record after this field: two 16-bit, two 32-bit and four 64-bit values.
    le64(e, 44);
    le16(e, kMadeByUnix);
    le16(e, kNeedsZip64);
    le32(e, 0);
    le32(e, 0);
    le64(e, entries);
    le64(e, entries);
    le64(e, size);
    le64(e, offset);
    le32(e, 0x07064b50);
    le32(e, 0);
    le64(e, record);
    le32(e, 1);
  }
  le32(e, 0x06054b50);
  le16(e, 0);
  le16(e, 0);
  le16(e, static_cast<uint16_t>(std::min<uint64_t>(entries, 0xFFFF)));
  le16(e, static_cast<uint16_t>(std::min<uint64_t>(entries, 0xFFFF)));
  le32(e, cap32(size));
  le32(e, cap32(offset));
  le16(e, 0);
  return e;
}

}  // namespace brenlo
