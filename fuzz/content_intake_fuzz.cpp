// Fuzz target: a ZIP archive as the content store takes it in, both as a
// content upload (take_archive: members named by the digest of their
// contents) and as a project sent whole (take_project: members by path).
// Whatever the archive holds, the file store's directory afterwards holds
// only blobs under "<space>/<two digits>/<digest>" whose Deflate data
// inflates to contents of that digest, with a header that says so, and no
// temporary file; a blob kept once is not refused the second time; and the
// store in memory takes the upload as the file store does.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/content_blob.h"
#include "common/file_descriptor.h"
#include "fuzz/scratch_dir.h"
#include "server/content/file_content_store.h"
#include "server/content/memory_content_store.h"

namespace {

namespace fs = std::filesystem;
using brenlo::server::ContentRefused;
using brenlo::server::FileBody;
using brenlo::server::FileContentStore;
using brenlo::server::MemoryContentStore;

// Small limits, so that inputs reach them, and a small input cannot
// inflate to a great deal.
brenlo::server::ServerLimits fuzz_limits() {
  brenlo::server::ServerLimits limits;
  limits.content_members = 16;
  limits.content_blob_bytes = 1 << 20;
  return limits;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

bool is_hex(const std::string& text, size_t length) {
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Every file below `root` is a whole blob of the digest it is named by.
std::vector<std::string> check_blobs(const fs::path& root, const std::string& space) {
  std::vector<std::string> digests;
  std::error_code ec;
  if (!fs::exists(root, ec)) return digests;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory()) continue;
    const fs::path relative = it->path().lexically_relative(root);
    std::vector<std::string> parts;
    for (const fs::path& part : relative) parts.push_back(part.string());
    if (parts.size() != 3 || parts[0] != space || !is_hex(parts[2], 64) || parts[1] != parts[2].substr(0, 2))
      fail("a file that is no blob in the store: " + relative.string());
    brenlo::FileDescriptor fd(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) fail("a blob that cannot be read: " + relative.string());
    std::optional<brenlo::StoredBlob> header = brenlo::read_blob_header(fd.get());
    if (!header) fail("a blob with a damaged header: " + relative.string());
    brenlo::DeflateCheck check(header->size);
    std::vector<char> buffer(64 * 1024);
    off_t at = static_cast<off_t>(brenlo::kBlobHeaderSize);
    for (;;) {
      const ssize_t n = ::pread(fd.get(), buffer.data(), buffer.size(), at);
      if (n < 0) fail("a blob that cannot be read: " + relative.string());
      if (n == 0) break;
      at += n;
      if (!check.update(buffer.data(), static_cast<size_t>(n))) break;
    }
    if (!check.finish(parts[2], header->size)) fail("a blob that is not what its name says: " + relative.string());
    const brenlo::StoredBlob sums = check.blob();
    if (sums.crc != header->crc || sums.data_crc != header->data_crc || sums.compressed != header->compressed)
      fail("a blob whose header does not match its data: " + relative.string());
    digests.push_back(parts[2]);
  }
  return digests;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const brenlo::server::ServerLimits limits = fuzz_limits();
  const fs::path archive = brenlo::fuzz::write_scratch_file("input.zip", data, size);
  const fs::path root = brenlo::fuzz::scratch_dir() / "content";
  const std::string space = brenlo::server::content_space_of("fuzz-token");
  const std::shared_ptr<FileBody> upload = FileBody::open(archive);
  if (!upload) fail("the input file is gone");
  {
    FileContentStore store(root);
    bool refused = false;
    size_t stored = 0;
    try {
      stored = store.take_archive(space, *upload, limits).stored;
    } catch (const ContentRefused& e) {
      refused = true;
      if (e.status() != 400 && e.status() != 413) fail("a refusal with a status other than 400 or 413");
    } catch (const std::runtime_error&) {
      refused = true;
    }
    const std::vector<std::string> kept = check_blobs(root, space);
    if (!refused) {
      if (stored != kept.size()) fail("the upload's count of stored members differs from what is kept");
      // Taken again, nothing is new and nothing is refused.
      try {
        if (store.take_archive(space, *upload, limits).stored != 0) fail("content taken twice was stored twice");
      } catch (const std::runtime_error& e) {
        fail(std::string("content taken once is refused the second time: ") + e.what());
      }
      if (!store.missing(space, kept).empty()) fail("kept content is missing");
    }
    // The store in memory takes it alike.
    MemoryContentStore memory;
    bool memory_refused = false;
    size_t memory_stored = 0;
    try {
      memory_stored = memory.take_archive(space, *upload, limits).stored;
    } catch (const std::runtime_error&) {
      memory_refused = true;
    }
    if (memory_refused != refused) fail("the stores in memory and in files disagree on refusing an upload");
    if (!refused && (memory_stored != stored || !memory.missing(space, kept).empty()))
      fail("the stores in memory and in files keep different content of one upload");
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  {
    FileContentStore store(root);
    try {
      (void)store.take_project(space, *upload, limits);
    } catch (const std::runtime_error&) {
      // An archive that cannot be read: the submission is refused.
    }
    (void)check_blobs(root, space);
  }
  fs::remove_all(root, ec);
  brenlo::fuzz::require_scratch_holds_only({"input.zip"});
  return 0;
}
