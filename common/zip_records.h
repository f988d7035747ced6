// The records of the ZIP archives brenlo writes, as bytes: a member's local
// header and central directory record and the end records, with the one
// set of ZIP64 rules that both the archive writer and the server's
// assembly of stored members follow, so that every archive any peer
// downloads has the same form. Pure functions: any thread may call them.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace brenlo {

inline constexpr uint32_t kZipMax32 = 0xFFFFFFFF;
inline constexpr uint16_t kZipFlagUtf8 = 0x0800;

// One Deflate member as the records describe it.
struct ZipRecord {
  std::string name;
  uint16_t flags = 0;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint32_t mode = 0;  // the full st_mode (file type and permission bits)
  uint64_t size = 0;
  uint64_t compressed = 0;
  uint32_t crc = 0;
  uint64_t header_offset = 0;
  bool zip64_local = false;  // sizes in a ZIP64 field of the local header
};

// Whether a member of `size` bytes keeps its sizes in a ZIP64 field of its
// local header: decided before it is compressed, with room for stored
// blocks, which grow a member by 5 bytes in 65535.
bool zip_needs_zip64_local(uint64_t size);

// The UTF-8 flag for a name that is not ASCII.
uint16_t zip_name_flags(const std::string& name);

// A time as the DOS date (high half) and time (low half) in local time;
// std::nullopt before 1980, which ZIP cannot hold.
std::optional<uint32_t> zip_dos_time(time_t when);

// The local header, with the record's checksum and sizes.
std::string zip_local_header(const ZipRecord& record);
// Where the ZIP64 sizes of a local header with them sit, from its start.
uint64_t zip_local_zip64_sizes_offset(const ZipRecord& record);
// Appends the member's central directory record.
void append_zip_central_record(std::string& central, const ZipRecord& record);
// The end of central directory records (with the ZIP64 ones where needed)
// for a directory of `entries` records, `size` bytes long, at `offset`.
std::string zip_end_records(uint64_t entries, uint64_t offset, uint64_t size);

}  // namespace brenlo
