// The runner's content cache syncs nothing (it is only a speed-up): after a
// power loss an entry is there whole, or not at all, or found damaged and
// removed, never used as content.
#include <fcntl.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "common/disk/power_loss_disk.h"
#include "common/file_descriptor.h"
#include "common/sha256.h"
#include "common/temp_file.h"
#include "common/tests/test_support.h"
#include "runner/content/content_cache.h"

namespace brenlo::runner {
namespace {

namespace fs = std::filesystem;

TEST(CacheDurabilityTest, AnEntryWhoseDataALossTookIsNotFound) {
  TempPath dir{make_temp_dir()};
  const fs::path root = dir.path() / "cache";
  PowerLossDisk disk(dir.path());
  const std::string contents(5000, 'c');
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string data(deflateBound(&z, contents.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(contents.data()));
  z.avail_in = static_cast<uInt>(contents.size());
  z.next_out = reinterpret_cast<Bytef*>(data.data());
  z.avail_out = static_cast<uInt>(data.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  data.resize(z.total_out);
  deflateEnd(&z);
  const uint32_t crc =
      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(contents.data()), static_cast<uInt>(contents.size())));
  const std::string digest = sha256_hex(contents);
  const fs::path source = dir.path() / "fetched";
  test_support::write_file(source, data);

  ContentCache cache(root, 1 << 20, disk);
  FileDescriptor from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(cache.add(digest, contents.size(), crc, from.get(), 0, data.size()).entry);
  // The names reached the disk (as the system writes metadata back on its
  // own), the entry's data did not.
  disk.sync_directory(dir.path());
  disk.sync_directory(root);
  disk.sync_directory(root / digest.substr(0, 2));
  disk.lose_power();
  ASSERT_TRUE(fs::exists(root / digest.substr(0, 2) / digest));
  EXPECT_FALSE(cache.find(digest, contents.size(), crc));
  EXPECT_FALSE(fs::exists(root / digest.substr(0, 2) / digest));  // removed as damaged
}

}  // namespace
}  // namespace brenlo::runner
