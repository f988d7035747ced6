#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>
#include <zip.h>

#include <fstream>

#include "common/temp_file.h"
#include "common/tests/test_support.h"
#include "common/zip_reader.h"
#include "common/zip_writer.h"

namespace brenlo {
namespace {

namespace fs = std::filesystem;

using test_support::write_file;

std::string read_member(ZipReader& reader, size_t i) {
  std::string out;
  reader.read(i, [&](const char* d, size_t n) { out.append(d, n); });
  return out;
}

TEST(Zip, RoundTripKeepsNamesContentsTimesAndModes) {
  TempPath dir(make_temp_dir());
  write_file(dir.path() / "main.py", "print('hi')\n");
  write_file(dir.path() / "data" / "d\xC3\xA9j\xC3\xA0.txt", std::string(100000, 'x'));
  chmod((dir.path() / "main.py").c_str(), 0751);
  struct utimbuf times = {1700000000, 1700000000};
  utime((dir.path() / "main.py").c_str(), &times);

  fs::path archive = dir.path() / "out.zip";
  {
    ZipWriter writer(archive);
    writer.add_file(dir.path() / "main.py", "main.py");
    writer.add_file(dir.path() / "data" / "d\xC3\xA9j\xC3\xA0.txt", "data/d\xC3\xA9j\xC3\xA0.txt");
    writer.close();
  }
  ZipReader reader(archive);
  ASSERT_EQ(reader.entries().size(), 2u);
  EXPECT_EQ(reader.entries()[0].name, "main.py");
  EXPECT_EQ(reader.entries()[1].name, "data/d\xC3\xA9j\xC3\xA0.txt");
  EXPECT_EQ(read_member(reader, 0), "print('hi')\n");
  EXPECT_EQ(read_member(reader, 1), std::string(100000, 'x'));

  // Inspect the raw members: Deflate, mode bits, DOS time, the UTF-8 flag.
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, nullptr);
  ASSERT_NE(za, nullptr);
  zip_stat_t st;
  ASSERT_EQ(zip_stat_index(za, 0, 0, &st), 0);
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  EXPECT_EQ(st.mtime, 1700000000);
  zip_uint8_t os;
  zip_uint32_t attr;
  ASSERT_EQ(zip_file_get_external_attributes(za, 0, 0, &os, &attr), 0);
  EXPECT_EQ(os, ZIP_OPSYS_UNIX);
  EXPECT_EQ((attr >> 16) & 07777, 0751u);
  zip_discard(za);

  // General-purpose bit 11 in the central directory: off for the ASCII
  // name, on for the other one.
  std::ifstream in(archive, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<uint16_t> flags;
  for (size_t pos = bytes.find("PK\x01\x02"); pos != std::string::npos; pos = bytes.find("PK\x01\x02", pos + 4))
    flags.push_back(static_cast<uint8_t>(bytes[pos + 8]) | static_cast<uint8_t>(bytes[pos + 9]) << 8);
  ASSERT_EQ(flags.size(), 2u);
  EXPECT_EQ(flags[0] & 0x800, 0);
  EXPECT_EQ(flags[1] & 0x800, 0x800);
}

TEST(Zip, EmptyArchiveIsValid) {
  TempPath dir(make_temp_dir());
  fs::path archive = dir.path() / "empty.zip";
  ZipWriter writer(archive);
  writer.close();
  ASSERT_TRUE(fs::exists(archive));
  ZipReader reader(archive);
  EXPECT_TRUE(reader.entries().empty());
}

TEST(Zip, FileBefore1980CannotBeStored) {
  TempPath dir(make_temp_dir());
  write_file(dir.path() / "old.txt", "x");
  struct utimbuf times = {100000000, 100000000};  // 1973
  utime((dir.path() / "old.txt").c_str(), &times);
  ZipWriter writer(dir.path() / "a.zip");
  EXPECT_THROW(writer.add_file(dir.path() / "old.txt", "old.txt"), std::runtime_error);
}

TEST(Zip, UnreadableOrMissingFileIsAnError) {
  TempPath dir(make_temp_dir());
  ZipWriter writer(dir.path() / "a.zip");
  EXPECT_THROW(writer.add_file(dir.path() / "missing", "missing"), std::runtime_error);
}

TEST(Zip, NotAnArchive) {
  TempPath dir(make_temp_dir());
  write_file(dir.path() / "x.zip", "this is not a zip file at all");
  EXPECT_THROW(ZipReader reader(dir.path() / "x.zip"), std::runtime_error);
}

TEST(Zip, CorruptMemberFailsItsChecksum) {
  TempPath dir(make_temp_dir());
  write_file(dir.path() / "f.txt", std::string(5000, 'a'));
  fs::path archive = dir.path() / "a.zip";
  {
    ZipWriter writer(archive);
    writer.add_file(dir.path() / "f.txt", "f.txt");
    writer.close();
  }
  // Flip one byte inside the member's compressed data.
  std::fstream io(archive, std::ios::binary | std::ios::in | std::ios::out);
  std::string bytes((std::istreambuf_iterator<char>(io)), {});
  ASSERT_EQ(bytes.compare(0, 4, "PK\x03\x04"), 0);
  size_t name_len = static_cast<uint8_t>(bytes[26]) | static_cast<uint8_t>(bytes[27]) << 8;
  size_t extra_len = static_cast<uint8_t>(bytes[28]) | static_cast<uint8_t>(bytes[29]) << 8;
  size_t data = 30 + name_len + extra_len;
  io.seekp(static_cast<std::streamoff>(data + 2));
  io.put(static_cast<char>(bytes[data + 2] ^ 0x55));
  io.close();
  ZipReader reader(archive);
  EXPECT_THROW(read_member(reader, 0), std::runtime_error);
}

}  // namespace
}  // namespace brenlo
