// Writing a ZIP archive from members whose Deflate data is already at hand
// in files of their own (the server's content store, the runner's content
// cache): each member's local header and data copied to its place, never
// compressed again, under the records of common/zip_records.h, with each
// member's Deflate data checked against its CRC-32 on the way. Runs of
// neighbouring members are written on several threads at once, each at the
// offsets fixed before any is written. Called from one thread; the workers
// are the call's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/disk/disk.h"
#include "common/temp_file.h"
#include "common/zip_records.h"

namespace brenlo {

struct AssemblyMember {
  // The member's name, flags, time, mode, sizes and CRC-32; assemble_zip
  // sets its offset and ZIP64 choice.
  ZipRecord record;
  std::string source;          // the file holding the Deflate data, opened while it is copied
  uint64_t source_offset = 0;  // where the data begins in it
  uint32_t data_crc = 0;       // the CRC-32 of the Deflate data
};

// Members whose Deflate data lies in files of their own, with the temporary
// files among those, removed when it goes.
struct MemberSources {
  std::vector<AssemblyMember> members;
  std::vector<std::string> digests;  // the SHA-256 of each member's contents, where known
  std::vector<TempPath> files;
};

// A member whose Deflate data is gone, ended early or failed its CRC-32.
class AssemblyDamaged : public std::runtime_error {
 public:
  explicit AssemblyDamaged(size_t index)
      : std::runtime_error("stored content is damaged"), index_(index) {}
  size_t index() const { return index_; }  // in the members given

 private:
  size_t index_;
};

// Whether a member of `record`'s sizes fits the archive's form (Deflate
// data of 4 GiB or more needs ZIP64 sizes in its local header, which are
// chosen by the contents' size).
bool zip_member_fits(const ZipRecord& record);

// Where each member's Deflate data lies in the archive of `members`, and
// where its central directory begins; sets each record's offset and ZIP64
// choice. Throws std::length_error when a member does not fit.
struct ZipPlan {
  std::vector<uint64_t> data_offsets;
  uint64_t central_offset = 0;
};
ZipPlan plan_zip(std::vector<AssemblyMember>& members);

// Reads every member's Deflate data from its source on up to `workers`
// threads and checks it against its CRC-32, writing nothing. Throws
// AssemblyDamaged as assemble_zip does.
void check_zip_sources(const std::vector<AssemblyMember>& members, size_t workers);

// Writes the archive of `members`, in their order, to the empty file open
// at `fd` on up to `workers` threads and returns the offset in the archive
// of each member's Deflate data. Throws AssemblyDamaged naming the damaged
// member with the lowest index, std::length_error when a member does not
// fit, std::runtime_error "cannot write {what}: ..." when writing fails;
// the file then holds part of the archive. With `start_writeback`, each
// run's bytes are handed to `disk` as soon as they are written, for an
// archive that is synced next.
std::vector<uint64_t> assemble_zip(std::vector<AssemblyMember>& members, int fd, const std::string& what,
                                   size_t workers, bool start_writeback = false, Disk& disk = real_disk());

}  // namespace brenlo
