// Fuzz target: the runner's unpack_sources, which writes a project fetched
// by content into a task's work directory from members whose names, sizes
// and checksums the server's member list gave and whose Deflate data lies
// in the content cache's files. The input holds the members, separated by
// lines "--8<--": each a name line, then its Deflate data; a name line may
// end in "\t<size>\t<crc-32 in hex>" to state other sums than the data's
// own (else they are the data's, so that the member can be written).
// Nothing may land outside the work directory, and every file it says it
// wrote is a plain file there.
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/zip_assembly.h"
#include "fuzz/scratch_dir.h"
#include "runner/workspace/work_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSeparator = "\n--8<--\n";
constexpr size_t kMaxMembers = 32;
// Contents beyond this are not inflated on: a small input may inflate to a
// great deal, which costs time and finds nothing new.
constexpr uint64_t kMaxSize = 1 << 20;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// The size and CRC-32 of what raw Deflate `data` inflates to; false when it
// is no whole stream within kMaxSize.
bool inflated_sums(std::string_view data, uint64_t& size, uint32_t& crc) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  unsigned char out[16384];
  uLong sum = crc32(0, nullptr, 0);
  size = 0;
  int rc = Z_OK;
  while (rc == Z_OK && size <= kMaxSize) {
    z.next_out = out;
    z.avail_out = sizeof out;
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t n = sizeof out - z.avail_out;
    sum = crc32(sum, out, static_cast<uInt>(n));
    size += n;
    if (rc == Z_OK && n == 0 && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  crc = static_cast<uint32_t>(sum);
  return rc == Z_STREAM_END && size <= kMaxSize;
}

std::vector<brenlo::AssemblyMember> members_of(std::string_view input, const fs::path& source, bool& too_large) {
  std::ofstream out(source, std::ios::binary | std::ios::trunc);
  std::vector<brenlo::AssemblyMember> members;
  uint64_t offset = 0;
  too_large = false;
  while (members.size() < kMaxMembers) {
    const size_t end = input.find(kSeparator);
    std::string_view part = input.substr(0, end);
    const size_t line_end = part.find('\n');
    std::string_view line = part.substr(0, line_end);
    std::string_view data = line_end == std::string_view::npos ? std::string_view() : part.substr(line_end + 1);
    brenlo::AssemblyMember m;
    const size_t tab = line.find('\t');
    m.record.name = std::string(line.substr(0, tab));
    m.record.mode = S_IFREG | 0644;
    m.record.compressed = data.size();
    m.source = source.string();
    m.source_offset = offset;
    uint64_t size = 0;
    uint32_t crc = 0;
    if (!inflated_sums(data, size, crc) && size > kMaxSize) too_large = true;
    if (tab != std::string_view::npos) {
      unsigned long long stated_size = 0;
      unsigned stated_crc = 0;
      if (std::sscanf(std::string(line.substr(tab + 1)).c_str(), "%llu\t%x", &stated_size, &stated_crc) == 2) {
        size = stated_size;
        crc = stated_crc;
        if (size > kMaxSize) too_large = true;
      }
    }
    m.record.size = size;
    m.record.crc = crc;
    members.push_back(std::move(m));
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    offset += data.size();
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + kSeparator.size());
  }
  out.close();
  if (!out) fail("cannot write the source file");
  return members;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace bf = brenlo::fuzz;
  const fs::path source = bf::scratch_dir() / "sources";
  bool too_large = false;
  const std::vector<brenlo::AssemblyMember> members =
      members_of(std::string_view(reinterpret_cast<const char*>(data), size), source, too_large);
  if (!too_large) {
    const fs::path work = bf::scratch_dir() / "work";
    fs::create_directory(work);
    try {
      const brenlo::runner::UnpackedProject unpacked = brenlo::runner::unpack_sources(members, work, 1);
      for (const std::string& written : unpacked.inventory) {
        struct stat st;
        const fs::path inside = (work / written).lexically_normal();
        const fs::path relative = inside.lexically_relative(work);
        if (relative.empty() || relative == "." || *relative.begin() == "..")
          fail("a file said written outside the work directory: " + written);
        if (::lstat(inside.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
          fail("a file said written is not a plain file: " + written);
      }
    } catch (const std::exception&) {
      // A damaged member or a name refused: the runner ends the task with a message.
    }
    bf::require_scratch_holds_only({"sources", "work"});
    if (brenlo::runner::remove_work_dir(work)) fail("cannot remove the work directory");
  }
  bf::require_scratch_holds_only({"sources"});
  return 0;
}
