// Where each member of a ZIP archive lies: its central directory read
// straight from the file, so that members can be read with a plain file
// descriptor (see ZipReader). It is only ever a guide: whatever it cannot
// make sense of is left to the archive library, which checked the archive
// first. Any thread may call it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace brenlo {

struct MemberPlace {
  uint64_t header_offset = 0;  // of the member's local header
  uint64_t compressed = 0;
  uint64_t size = 0;
  uint32_t crc = 0;
  uint16_t method = 0;
  uint16_t flags = 0;
};

// The members of the archive open on `fd` (of `file_size` bytes), in the
// order of its central directory; nothing when the directory cannot be
// read that way (spread over several disks, say, or damaged).
std::optional<std::vector<MemberPlace>> read_zip_layout(int fd, uint64_t file_size);

// The offset of the data of the member whose local header `header` (its
// first 30 bytes) begins at `header_offset`; nothing when it is no local
// header.
std::optional<uint64_t> member_data_offset(const unsigned char* header, uint64_t header_offset);

}  // namespace brenlo
