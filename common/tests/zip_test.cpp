/*
 * Checks ZipWriter and ZipReader against each other and against libzip, which inspects archives
 * from the writer and produces archives for the reader. Each test works in its own temporary
 * directory, and an archive is closed before anything reads it. Where a property is not visible
 * through either API, or a member has to be damaged, the tests work on the raw bytes at the
 * offsets the ZIP format fixes. Errors are expected as std::runtime_error, at the step that meets
 * them: adding a file, opening an archive or reading a member.
 */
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

// Collects the chunks that read() hands to the callback into one string. When read() throws, as
// the damage tests expect, the part collected so far is dropped with the local string.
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
  // An even second survives DOS time's two-second steps, so the check through libzip below can ask
  // for exactly this value.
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
  // The upper 16 bits hold the Unix mode; the mask drops the file type and leaves the permission
  // bits.
  EXPECT_EQ((attr >> 16) & 07777, 0751u);
  // Closes the handle without writing anything back to the archive.
  zip_discard(za);

  // General-purpose bit 11 in the central directory: off for the ASCII
  // name, on for the other one.
  std::ifstream in(archive, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<uint16_t> flags;
  // "PK\x01\x02" starts each central directory header. The flags sit at offset 8, after the
  // signature and two 2-byte version fields, low byte first; bit 11 is 0x800. The ASSERT on the
  // count below would also catch a stray match in the compressed data.
  for (size_t pos = bytes.find("PK\x01\x02"); pos != std::string::npos; pos = bytes.find("PK\x01\x02", pos + 4))
    flags.push_back(static_cast<uint8_t>(bytes[pos + 8]) | static_cast<uint8_t>(bytes[pos + 9]) << 8);
  ASSERT_EQ(flags.size(), 2u);
  EXPECT_EQ(flags[0] & 0x800, 0);
  EXPECT_EQ(flags[1] & 0x800, 0x800);
}

TEST(Zip, EmptyArchiveIsValid) {
  TempPath dir(make_temp_dir());
  fs::path archive = dir.path() / "empty.zip";
  // Nothing is added, so close() alone has to produce a file that the reader opens and finds
  // empty.
  ZipWriter writer(archive);
  writer.close();
  ASSERT_TRUE(fs::exists(archive));
  ZipReader reader(archive);
  EXPECT_TRUE(reader.entries().empty());
}

TEST(Zip, FileBefore1980CannotBeStored) {
  TempPath dir(make_temp_dir());
  write_file(dir.path() / "old.txt", "x");
  // DOS time begins in 1980 and cannot express this date. add_file itself has to throw, not a
  // later close().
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
  // The constructor already has to fail, before any entry is asked for.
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
  // The local header has 30 fixed bytes, with the name length at 26 and the extra field length at
  // 28, both low byte first. With the 5-byte name "f.txt" and no extra field the data would start
  // at 35.
  size_t name_len = static_cast<uint8_t>(bytes[26]) | static_cast<uint8_t>(bytes[27]) << 8;
  size_t extra_len = static_cast<uint8_t>(bytes[28]) | static_cast<uint8_t>(bytes[29]) << 8;
  size_t data = 30 + name_len + extra_len;
  // istreambuf_iterator reads from the buffer directly and leaves the stream's state flags clear,
  // so this seek still works after reading to the end. XOR with a non-zero value is certain to
  // change the byte.
  io.seekp(static_cast<std::streamoff>(data + 2));
  io.put(static_cast<char>(bytes[data + 2] ^ 0x55));
  io.close();
  // The directory is untouched, so opening succeeds and the error has to come from reading the
  // member.
  ZipReader reader(archive);
  EXPECT_THROW(read_member(reader, 0), std::runtime_error);
}

// Archives of other writers: stored members, other compression methods
// (read through the library), an archive comment. Every member reads back
// whole, on this reader and on another.
TEST(Zip, ReadsMembersOfEveryMethodTheLibraryKnows) {
  TempPath dir(make_temp_dir());
  std::string text;
  while (text.size() < 300000) text += "line " + std::to_string(text.size()) + "\n";
  struct Member {
    std::string name;
    std::string contents;
    zip_int32_t method;
  };
  std::vector<Member> members = {{"stored.txt", text, ZIP_CM_STORE},
                                 {"deflated.txt", text, ZIP_CM_DEFLATE},
                                 {"empty-stored", "", ZIP_CM_STORE},
                                 {"empty-deflated", "", ZIP_CM_DEFLATE},
                                 {"tiny", "x", ZIP_CM_DEFLATE}};
  // Support for these two depends on how libzip was built; the argument 1 asks whether it can
  // compress with the method, not just decompress.
  if (zip_compression_method_supported(ZIP_CM_BZIP2, 1)) members.push_back({"bzip2.txt", text, ZIP_CM_BZIP2});
  if (zip_compression_method_supported(ZIP_CM_XZ, 1)) members.push_back({"xz.txt", text, ZIP_CM_XZ});
  const fs::path archive = dir.path() / "a.zip";
  {
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
    ASSERT_NE(za, nullptr);
    for (const Member& m : members) {
      // With a last argument of 0 the source neither copies nor frees the buffer. libzip reads it
      // only in zip_close, so `members` must stay alive and unchanged until then.
      zip_int64_t i = zip_file_add(za, m.name.c_str(), zip_source_buffer(za, m.contents.data(), m.contents.size(), 0), 0);
      ASSERT_GE(i, 0);
      ASSERT_EQ(zip_set_file_compression(za, static_cast<zip_uint64_t>(i), m.method, 0), 0);
    }
    // The comment follows the end record, so a reader cannot count on that record being the last
    // 22 bytes of the file.
    ASSERT_EQ(zip_set_archive_comment(za, "a comment", 9), 0);
    ASSERT_EQ(zip_close(za), 0);
  }
  ZipReader reader(archive);
  std::unique_ptr<ZipReader> other = reader.another();
  ASSERT_EQ(reader.entries().size(), members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    // Both readers take turns on every member, so reading through one must not disturb the other.
    EXPECT_EQ(read_member(reader, i), members[i].contents) << members[i].name;
    EXPECT_EQ(read_member(*other, i), members[i].contents) << members[i].name;
  }
}

// A damaged stored member fails its checksum, and the reader goes on
// reading the next member.
TEST(Zip, DamagedStoredMemberFailsAndTheNextOneReads) {
  TempPath dir(make_temp_dir());
  const fs::path archive = dir.path() / "a.zip";
  const std::string contents(5000, 'a');
  {
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
    ASSERT_NE(za, nullptr);
    for (const char* name : {"first", "second"}) {
      zip_int64_t i = zip_file_add(za, name, zip_source_buffer(za, contents.data(), contents.size(), 0), 0);
      ASSERT_GE(i, 0);
      ASSERT_EQ(zip_set_file_compression(za, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0), 0);
    }
    ASSERT_EQ(zip_close(za), 0);
  }
  std::fstream io(archive, std::ios::binary | std::ios::in | std::ios::out);
  std::string bytes((std::istreambuf_iterator<char>(io)), {});
  // The first member's local header starts at offset 0, so its data begins after 30 bytes, the
  // name "first" and any extra field.
  size_t data = 30 + (static_cast<uint8_t>(bytes[26]) | static_cast<uint8_t>(bytes[27]) << 8) +
                (static_cast<uint8_t>(bytes[28]) | static_cast<uint8_t>(bytes[29]) << 8);
  // Stored data has no structure to break, and 'b' for 'a' keeps the length, so only the CRC can
  // reveal the change.
  io.seekp(static_cast<std::streamoff>(data + 100));
  io.put('b');
  io.close();
  ZipReader reader(archive);
  EXPECT_THROW(read_member(reader, 0), std::runtime_error);
  EXPECT_EQ(read_member(reader, 1), contents);
}

}  // namespace
}  // namespace brenlo
