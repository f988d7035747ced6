/*
 * Lays out the archive first and copies second. plan_zip fixes the offsets from the record sizes
 * alone; assemble_zip then builds the local headers and central directory in memory, groups
 * neighbouring members into runs and has workers write them. Each run covers its own byte range
 * and pwrite moves no shared file position, so the workers need no lock on the file. read_source
 * is the common path for data: write_run lends it the free part of its buffer, check_zip_sources a
 * buffer whose contents are then dropped.
 */
#include "common/zip_assembly.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>
#include <utility>

#include "common/file_descriptor.h"
#include "common/parallel_each.h"

namespace brenlo {

namespace {

constexpr size_t kBuffer = size_t{1} << 20;
constexpr uint64_t kRunBytes = uint64_t{4} << 20;

struct Run {
  size_t first = 0;
  size_t last = 0;  // one past
};

// Reads the Deflate data of `members[i]` from its source into the room
// `room` offers (after `filled` took the piece before) and checks it
// against its CRC-32; throws AssemblyDamaged when it is gone, ends early or
// fails.
void read_source(const std::vector<AssemblyMember>& members, size_t i,
                 const std::function<std::pair<char*, size_t>()>& room, const std::function<void(size_t)>& filled) {
  const AssemblyMember& m = members[i];
  int in = ::open(m.source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw AssemblyDamaged(i);
  FileDescriptor source(in);
  uint32_t crc = 0;
  uint64_t left = m.record.compressed;
  uint64_t from = m.source_offset;
  while (left > 0) {
    const auto [place, space] = room();
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, space));
    int rc = read_fully_at(in, place, want, from);
    // Only an early end counts as damage to the member; another read error says nothing about its
    // contents and becomes a plain runtime_error.
    if (rc == kEndOfFile) throw AssemblyDamaged(i);
    if (rc != 0) throw std::runtime_error(std::string("cannot read stored content: ") + std::strerror(rc));
    crc = static_cast<uint32_t>(libdeflate_crc32(crc, place, want));
    filled(want);
    from += want;
    left -= want;
  }
  // The sum is known only after the last piece, so bytes that fail it may already be in the
  // archive file. A member without data skips the loop and must have data_crc 0.
  if (crc != m.data_crc) throw AssemblyDamaged(i);
}

// Writes members [run.first, run.last), which lie back to back in the
// archive, through one buffer.
void write_run(const std::vector<AssemblyMember>& members, const std::vector<std::string>& headers, Run run, int fd,
               const std::string& what, std::vector<char>& buffer, Disk* writeback) {
  const uint64_t start = members[run.first].record.header_offset;
  uint64_t at = start;  // where the buffer's bytes go
  size_t used = 0;
  auto flush = [&] {
    size_t done = 0;
    while (done < used) {
      ssize_t n = ::pwrite(fd, buffer.data() + done, used - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      // A pwrite that returns 0 sets no errno; it is reported as a full disk so that the loop
      // cannot spin.
      if (n <= 0) throw std::system_error(n < 0 ? errno : ENOSPC, std::generic_category(), "cannot write " + what);
      done += static_cast<size_t>(n);
    }
    at += used;
    used = 0;
  };
  for (size_t i = run.first; i < run.last; ++i) {
    const std::string& header = headers[i];
    // A header is copied in one piece, unlike data, so it needs that much free room; the copy
    // relies on a header being no larger than the whole buffer.
    if (buffer.size() - used < header.size()) flush();
    std::memcpy(buffer.data() + used, header.data(), header.size());
    used += header.size();
    read_source(
        members, i,
        [&] {
          // Room of 0 bytes would leave `left` in read_source unchanged for ever, so a full buffer
          // is emptied before it is lent.
          if (used == buffer.size()) flush();
          return std::pair<char*, size_t>(buffer.data() + used, buffer.size() - used);
        },
        [&](size_t n) { used += n; });
  }
  flush();
  // The disk gets to work while the rest is written; failures show at the
  // caller's sync.
  if (writeback) writeback->start_writeback(fd, start, at - start);
}

}  // namespace

bool zip_member_fits(const ZipRecord& record) {
  return zip_needs_zip64_local(record.size) || record.compressed < kZipMax32;
}

ZipPlan plan_zip(std::vector<AssemblyMember>& members) {
  ZipPlan plan;
  plan.data_offsets.reserve(members.size());
  uint64_t offset = 0;
  for (AssemblyMember& member : members) {
    ZipRecord& record = member.record;
    record.header_offset = offset;
    // Set before zip_local_header is called, so that the length counted here is that of the header
    // assemble_zip later writes.
    record.zip64_local = zip_needs_zip64_local(record.size);
    if (!zip_member_fits(record)) throw std::length_error("a member of " + record.name + "'s size does not fit");
    const uint64_t header = zip_local_header(record).size();
    plan.data_offsets.push_back(offset + header);
    // Headers of 40 and 50 bytes with data of 100 and 200 give header offsets 0 and 140, data
    // offsets 40 and 190, and a central directory at 390.
    offset += header + record.compressed;
  }
  plan.central_offset = offset;
  return plan;
}

void check_zip_sources(const std::vector<AssemblyMember>& members, size_t workers) {
  // The inner max keeps the upper bound at 1 when there are no members, as std::clamp needs bounds
  // in order.
  const size_t threads = std::clamp<size_t>(workers, 1, std::max<size_t>(1, members.size()));
  std::vector<std::vector<char>> buffers(threads);
  for_each_index(members.size(), threads, [&](size_t worker, size_t i) {
    std::vector<char>& buffer = buffers[worker];
    if (buffer.empty()) buffer.resize(kBuffer);
    read_source(
        members, i, [&] { return std::pair<char*, size_t>(buffer.data(), buffer.size()); }, [](size_t) {});
  });
}

std::vector<uint64_t> assemble_zip(std::vector<AssemblyMember>& members, int fd, const std::string& what,
                                   size_t workers, bool start_writeback, Disk& disk) {
  const ZipPlan plan = plan_zip(members);
  std::vector<std::string> headers;
  headers.reserve(members.size());
  std::vector<Run> runs;
  std::string central;
  uint64_t run_bytes = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    const ZipRecord& record = members[i].record;
    headers.push_back(zip_local_header(record));
    append_zip_central_record(central, record);
    // A run closes once it has reached kRunBytes, and members are not split: with three of about 3
    // MiB, the second still joins the first (3 < 4) and the third opens a new run (6 >= 4).
    if (runs.empty() || run_bytes >= kRunBytes) {
      runs.push_back({i, i + 1});
      run_bytes = 0;
    } else {
      runs.back().last = i + 1;
    }
    run_bytes += headers.back().size() + record.compressed;
  }
  const size_t threads = std::clamp<size_t>(workers, 1, std::max<size_t>(1, runs.size()));
  std::vector<std::vector<char>> buffers(threads);
  for_each_index(runs.size(), threads, [&](size_t worker, size_t r) {
    if (buffers[worker].empty()) buffers[worker].resize(kBuffer);
    write_run(members, headers, runs[r], fd, what, buffers[worker], start_writeback ? &disk : nullptr);
  });
  // Taken before the end records are appended to the same string, as they must state the
  // directory's size without themselves.
  const uint64_t central_size = central.size();
  const uint64_t offset = plan.central_offset;
  central += zip_end_records(members.size(), offset, central_size);
  size_t done = 0;
  while (done < central.size()) {
    ssize_t n = ::pwrite(fd, central.data() + done, central.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(n < 0 ? errno : ENOSPC, std::generic_category(), "cannot write " + what);
    done += static_cast<size_t>(n);
  }
  return plan.data_offsets;
}

}  // namespace brenlo
