// Reading one archive member's data where it lies in a file: Deflate data
// inflated (or stored bytes copied) piece by piece into a sink, its size
// and CRC-32 checked at the end. The reader of a ZIP archive uses it, and
// so does the runner for members kept in its content cache. One inflater
// belongs to one thread at a time; it keeps its decompressor and buffers
// from member to member.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace brenlo {

// Where a member's data lies and what it must come to.
struct MemberData {
  uint64_t offset = 0;      // of the data in the file
  uint64_t compressed = 0;  // bytes of data there
  uint64_t size = 0;        // of the contents
  uint32_t crc = 0;         // of the contents
  bool deflated = true;     // false: stored as it is
};

class MemberInflater {
 public:
  MemberInflater();
  ~MemberInflater();
  MemberInflater(const MemberInflater&) = delete;
  MemberInflater& operator=(const MemberInflater&) = delete;

  // Hands the contents of the member at `data` in the file open at `fd` to
  // `sink` piece by piece. Throws std::runtime_error "cannot read {name}
  // from {where}: ..." on a read error, data that ends early or is damaged,
  // or contents whose size or checksum differ (detected after the last
  // piece; contents that grow beyond the size are stopped there).
  void read(int fd, const MemberData& data, const std::string& name, const std::string& where,
            const std::function<void(const char* bytes, size_t size)>& sink);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

}  // namespace brenlo
