// Tests of the runner's content cache and of fetching a project by content:
// members are made here as raw Deflate data with zlib, the server is a
// FakeTransport answering the member list and the content request, and the
// cache lives in a temporary directory of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/content_blob.h"
#include "common/content_manifest.h"
#include "common/file_descriptor.h"
#include "common/json_file.h"
#include "common/protocol.h"
#include "common/sha256.h"
#include "common/temp_file.h"
#include "common/zip_assembly.h"
#include "common/tests/test_archive.h"
#include "common/tests/test_support.h"
#include "runner/content/cache_filler.h"
#include "runner/content/content_cache.h"
#include "runner/content/content_fetch.h"
#include "runner/poll.h"
#include "runner/workspace/work_dir.h"
#include "runner/tests/fakes.h"

namespace brenlo::runner {
namespace {

namespace fs = std::filesystem;
using test_support::CannedReply;
using test_support::FakeTransport;
using test_support::read_file;
using test_support::write_file;

// Compresses in one deflate() call: deflateBound() gives room for the whole stream, so Z_FINISH
// has to end in Z_STREAM_END. Window bits of -15 give raw Deflate without zlib's header and
// trailer, the form in which ZIP members are stored. Equal contents give equal bytes, which the
// tests rely on when they call piece() again to work out sizes and offsets.
std::string deflate_raw(const std::string& contents) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  std::string out(deflateBound(&z, contents.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(contents.data()));
  z.avail_in = static_cast<uInt>(contents.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

// The contents of raw Deflate data; nullopt when it is not one whole stream.
std::optional<std::string> inflate_raw(const std::string& data) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) throw std::bad_alloc();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  int rc = Z_OK;
  // Ends on anything but Z_OK. For data cut short, inflate() returns Z_BUF_ERROR once the input is
  // used up and it can make no progress, so the loop does not spin.
  while (rc == Z_OK) {
    char chunk[4096];
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
  }
  // Input left over behind the end of the stream counts as not whole too, so one surplus byte
  // gives nullopt just as a missing one does.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

uint32_t crc_of(const std::string& s) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// One member's contents with what a member list says of it.
struct Piece {
  std::string contents;
  std::string digest;
  uint32_t crc;
  std::string deflated;
};

// Makes a piece whose fields agree with one another. Tests that need a lying member list copy it
// and falsify a single field.
Piece piece(const std::string& contents) {
  return Piece{contents, sha256_hex(contents), crc_of(contents), deflate_raw(contents)};
}

// Every regular file below `root`, as paths relative to it.
std::set<std::string> files_below(const fs::path& root) {
  std::set<std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.insert(e.path().lexically_relative(root).string());
  return files;
}

// The digests the cache at `root` holds; fails the test for any file that
// is not a whole blob whose Deflate data inflates to its digest.
std::set<std::string> sound_entries(const fs::path& root) {
  std::set<std::string> digests;
  for (const std::string& name : files_below(root)) {
    const fs::path path = root / name;
    const std::string digest = path.filename().string();
    EXPECT_TRUE(is_sha256_hex(digest)) << name;
    // An entry lies in a directory named after the first two digits of its digest, so a digest
    // beginning with "ab12" is looked for below "ab".
    EXPECT_EQ(path.parent_path().filename().string(), digest.substr(0, 2)) << name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    FileDescriptor file(fd);
    std::optional<StoredBlob> blob = read_blob_header(fd);
    if (!blob) {
      // Damage fails the test without ending it: the entry is left out of the result and the
      // remaining files are still examined.
      ADD_FAILURE() << name << ": damaged header";
      continue;
    }
    // Behind the header the file is bare Deflate data. The header carries two CRC-32s, crc over
    // the inflated contents and data_crc over the compressed bytes, and both are worked out anew
    // here along with the size and the digest.
    const std::string data = read_file(path).substr(kBlobHeaderSize);
    std::optional<std::string> contents = inflate_raw(data);
    if (!contents || sha256_hex(*contents) != digest || crc_of(*contents) != blob->crc ||
        contents->size() != blob->size || crc_of(data) != blob->data_crc) {
      ADD_FAILURE() << name << ": not what its digest says";
      continue;
    }
    digests.insert(digest);
  }
  return digests;
}

// Dates a file back by `ago`. The trim tests set ages hours apart, so that the order of use does
// not hang on how quickly the entries were written or how fine the file system's time stamps are.
void set_mtime(const fs::path& path, std::chrono::seconds ago) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - ago);
}

// --- The cache ---------------------------------------------------------------

class ContentCacheTest : public ::testing::Test {
 protected:
  // Adds `data` as the Deflate data of `p`'s member, read from the middle
  // of a file so that only its own bytes are taken.
  AddedContent add(const ContentCache& cache, const Piece& p, const std::string& data, uint64_t length) {
    const fs::path source = dir_.path() / "source";
    write_file(source, "ahead" + data + "behind");
    int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    FileDescriptor file(fd);
    // "ahead" is 5 bytes long, hence the offset 5. An add() that ignored the offset or the length
    // would take in "ahead" or "behind" as well and fail its own checks.
    return cache.add(p.digest, p.contents.size(), p.crc, fd, 5, length);
  }
  AddedContent add(const ContentCache& cache, const Piece& p) { return add(cache, p, p.deflated, p.deflated.size()); }

  // What one entry takes up on disk, header included; the caps in the tests below are reckoned in
  // this unit.
  uint64_t entry_bytes(const Piece& p) const { return kBlobHeaderSize + p.deflated.size(); }

  // Has to stay ahead of root_, which is initialised from it: members are built in the order of
  // their declaration.
  TempPath dir_{make_temp_dir("brenlo-content-cache-test-")};
  fs::path root_ = dir_.path() / "cache";
};

TEST_F(ContentCacheTest, AddedContentIsFoundAndUnknownContentIsNot) {
  ContentCache cache(root_, 1 << 20);
  const Piece p = piece("import sys\nprint(sys.argv)\n" + std::string(300, 'x'));
  AddedContent added = add(cache, p);
  ASSERT_TRUE(added.entry);
  EXPECT_EQ(added.entry->path, root_ / p.digest.substr(0, 2) / p.digest);
  // The whole file is compared, the header made from the returned blob and then the Deflate data
  // byte for byte: the cache keeps the data as it came and does not compress it again.
  EXPECT_EQ(read_file(added.entry->path), blob_header(added.blob) + p.deflated);
  EXPECT_EQ(test_support::mode_of(root_), 0700u);

  std::optional<CachedEntry> found = cache.find(p.digest, p.contents.size(), p.crc);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, added.entry->path);
  EXPECT_EQ(found->blob.size, p.contents.size());
  EXPECT_EQ(found->blob.crc, p.crc);
  EXPECT_EQ(found->blob.compressed, p.deflated.size());
  EXPECT_EQ(found->blob.data_crc, crc_of(p.deflated));

  const Piece other = piece("something else");
  EXPECT_FALSE(cache.find(other.digest, other.contents.size(), other.crc));
  // Still 64 characters, since "../" replaces the first three of the digest, so a check of the
  // length alone would let it through to become part of a path.
  EXPECT_FALSE(cache.find("../" + p.digest.substr(3), p.contents.size(), p.crc));
  EXPECT_EQ(sound_entries(root_), std::set<std::string>{p.digest});
}

TEST_F(ContentCacheTest, AddRefusesDataThatIsNotWhatItsDigestSaysAndKeepsNothing) {
  const Piece p = piece(test_support::task_id(1) + std::string(2000, 'a') + "tail");
  const Piece other = piece("other contents");
  struct Case {
    const char* what;
    Piece claimed;  // what the member list says
    std::string data;
    uint64_t length;
  };
  // The four altered copies go with p's true Deflate data and make one false claim each, so a case
  // passes only if that very claim is checked.
  Piece wrong_digest = p;
  wrong_digest.digest = other.digest;
  Piece wrong_size = p;
  // add() hands on contents.size() and not the text, so the extra character raises the claimed
  // size by one while digest and CRC-32 stay those of p.
  wrong_size.contents += "!";
  Piece wrong_crc = p;
  wrong_crc.crc ^= 1;
  Piece not_hex = p;
  // "../../" takes the place of six digits, which keeps the length at 64. It has to be refused as
  // a digest before a path is made from it.
  not_hex.digest = "../../" + p.digest.substr(6);
  std::string flipped = p.deflated;
  flipped[flipped.size() / 2] ^= 0x55;
  // The source file goes on with "behind" after the data. A length one short therefore stops
  // inside the stream, while one of 100 more runs past those 6 bytes and so past the end of the
  // file.
  const std::vector<Case> cases = {
      {"another digest", wrong_digest, p.deflated, p.deflated.size()},
      {"another size", wrong_size, p.deflated, p.deflated.size()},
      {"another CRC-32", wrong_crc, p.deflated, p.deflated.size()},
      {"a digest that is no digest", not_hex, p.deflated, p.deflated.size()},
      {"a flipped byte", p, flipped, flipped.size()},
      {"not Deflate", p, std::string(40, '\xff'), 40},
      {"cut short", p, p.deflated, p.deflated.size() - 1},
      {"bytes after the stream", p, p.deflated + "x", p.deflated.size() + 1},
      {"beyond the end of the file", p, p.deflated, p.deflated.size() + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ContentCache cache(root_, 1 << 20);
    EXPECT_THROW(add(cache, c.claimed, c.data, c.length), ContentMismatch);
    // files_below() lists temporary files as well as entries, so a refusal may leave neither a
    // finished entry nor a partly written one.
    EXPECT_EQ(files_below(root_), std::set<std::string>{});
    EXPECT_FALSE(cache.find(c.claimed.digest, c.claimed.contents.size(), c.claimed.crc));
  }
}

TEST_F(ContentCacheTest, FindRemovesAnEntryWhoseHeaderIsDamaged) {
  const Piece p = piece(std::string(500, 'q') + "end");
  struct Case {
    const char* what;
    void (*damage)(const fs::path& entry);
  };
  // These are kinds of damage that find() can tell from the header and the length of the file. A
  // changed byte in the data is not among them: find() lets that through, as
  // ADamagedCacheEntryIsFetchedAgain shows, and it comes to light when the data is used.
  const std::vector<Case> cases = {
      {"another magic", [](const fs::path& e) {
         std::string bytes = read_file(e);
         bytes[0] = 'X';
         write_file(e, bytes);
       }},
      {"a size in the header changed", [](const fs::path& e) {
         std::string bytes = read_file(e);
         bytes[16] ^= 1;
         write_file(e, bytes);
       }},
      {"a byte short", [](const fs::path& e) { fs::resize_file(e, fs::file_size(e) - 1); }},
      {"a byte long", [](const fs::path& e) { write_file(e, read_file(e) + "x"); }},
      {"shorter than a header", [](const fs::path& e) { fs::resize_file(e, kBlobHeaderSize - 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ContentCache cache(root_, 1 << 20);
    AddedContent added = add(cache, p);
    ASSERT_TRUE(added.entry);
    c.damage(added.entry->path);
    EXPECT_FALSE(cache.find(p.digest, p.contents.size(), p.crc));
    EXPECT_FALSE(fs::exists(added.entry->path));
    // Kept again once fetched again.
    ASSERT_TRUE(add(cache, p).entry);
    EXPECT_TRUE(cache.find(p.digest, p.contents.size(), p.crc));
  }
}

TEST_F(ContentCacheTest, TrimRemovesTheLeastRecentlyUsedEntriesBeyondTheCap) {
  // Random contents deflate to stored blocks: three entries of one size.
  const Piece a = piece(testing_util::random_bytes(3000, 1));
  const Piece b = piece(testing_util::random_bytes(3000, 2));
  const Piece c = piece(testing_util::random_bytes(3000, 3));
  // The caps below are reckoned in entries of one size, so the equality is asserted first; with
  // unequal entries the number that trim() removes could differ.
  ASSERT_EQ(entry_bytes(a), entry_bytes(b));
  ASSERT_EQ(entry_bytes(a), entry_bytes(c));
  const fs::path pa = root_ / a.digest.substr(0, 2) / a.digest;
  const fs::path pb = root_ / b.digest.substr(0, 2) / b.digest;
  const fs::path pc = root_ / c.digest.substr(0, 2) / c.digest;

  // Room for two and a half entries: two lie within the cap and three exceed it by half an entry,
  // so removing one is both needed and enough.
  ContentCache two(root_, 2 * entry_bytes(a) + entry_bytes(a) / 2);
  ASSERT_TRUE(add(two, a).entry);
  ASSERT_TRUE(add(two, b).entry);
  set_mtime(pa, std::chrono::hours(3));
  set_mtime(pb, std::chrono::hours(2));
  EXPECT_EQ(two.trim(), 0u);  // within the cap
  // a is used again, so b is now the least recently used.
  ASSERT_TRUE(two.find(a.digest, a.contents.size(), a.crc));
  ASSERT_TRUE(add(two, c).entry);
  // The order of use is now b two hours ago, c one hour ago and a just now, because find() renewed
  // a's time. trim() therefore has to take b, although a was added first.
  set_mtime(pc, std::chrono::hours(1));
  EXPECT_EQ(two.trim(), 1u);
  EXPECT_EQ(sound_entries(root_), (std::set<std::string>{a.digest, c.digest}));
  EXPECT_EQ(two.trim(), 0u);

  // A smaller cap on the same directory: only the one used last stays.
  ContentCache one(root_, entry_bytes(a));
  // The cap equals one entry to the byte, and an entry that just fits may stay. c goes, being an
  // hour old, while a was used by the find() above.
  EXPECT_EQ(one.trim(), 1u);
  EXPECT_EQ(sound_entries(root_), std::set<std::string>{a.digest});
}

TEST_F(ContentCacheTest, ACapTooSmallKeepsNothingButStillChecks) {
  const Piece p = piece(std::string(1000, 'z') + "0123456789");
  // Zero, and one byte less than the entry needs, the largest cap that still cannot hold it.
  for (uint64_t cap : {uint64_t{0}, entry_bytes(p) - 1}) {
    SCOPED_TRACE(cap);
    ContentCache cache(root_, cap);
    AddedContent added = add(cache, p);
    // No entry is kept, yet the blob's figures are worked out and the data is checked, so a caller
    // learns the sizes and CRC-32s whether or not the cache has room.
    EXPECT_FALSE(added.entry);
    EXPECT_EQ(added.blob.size, p.contents.size());
    EXPECT_EQ(added.blob.crc, p.crc);
    EXPECT_EQ(added.blob.data_crc, crc_of(p.deflated));
    EXPECT_EQ(added.blob.compressed, p.deflated.size());
    EXPECT_EQ(files_below(root_), std::set<std::string>{});
    EXPECT_FALSE(cache.find(p.digest, p.contents.size(), p.crc));
    std::string flipped = p.deflated;
    flipped[flipped.size() / 2] ^= 0x55;
    EXPECT_THROW(add(cache, p, flipped, flipped.size()), ContentMismatch);
  }
  // A cache that keeps nothing finds nothing and trims away what another kept.
  ASSERT_TRUE(add(ContentCache(root_, 1 << 20), p).entry);
  ContentCache none(root_, 0);
  EXPECT_FALSE(none.find(p.digest, p.contents.size(), p.crc));
  // trim() works with a cap of zero too: find() reports nothing, but the file that the larger
  // cache left is still counted and removed.
  EXPECT_EQ(none.trim(), 1u);
  EXPECT_EQ(files_below(root_), std::set<std::string>{});
}

TEST_F(ContentCacheTest, TrimRemovesTemporaryFilesLeftForAnHour) {
  ContentCache cache(root_, 1 << 20);
  const Piece p = piece("kept");
  ASSERT_TRUE(add(cache, p).entry);
  const fs::path shard = root_ / p.digest.substr(0, 2);
  write_file(shard / ".entry-old123", "half an entry");
  write_file(shard / ".entry-new456", "half an entry");
  // 61 minutes is just past the hour, 10 minutes well within it. A young temporary file may belong
  // to a write still under way, so it has to be left alone.
  set_mtime(shard / ".entry-old123", std::chrono::minutes(61));
  set_mtime(shard / ".entry-new456", std::chrono::minutes(10));
  // The result counts entries only: the stale temporary file is gone afterwards, as the next check
  // shows, yet 0 is returned.
  EXPECT_EQ(cache.trim(), 0u);
  EXPECT_EQ(files_below(root_), (std::set<std::string>{(fs::path(p.digest.substr(0, 2)) / ".entry-new456").string(),
                                                        (fs::path(p.digest.substr(0, 2)) / p.digest).string()}));
}

// --- Fetching by content -----------------------------------------------------

struct ProjectFile {
  std::string name;
  std::string contents;
  uint32_t mode = 0644;
};
using Project = std::vector<ProjectFile>;

// The DOS date in the high half is years since 1980 << 9, month << 5 and day; the time in the low
// half is hours << 11, minutes << 5 and seconds in steps of two. So 2024 is stored as 44, and 28
// stands for 56 seconds, giving 12:34:56.
constexpr uint32_t kDosTime = ((2024 - 1980) << 9 | 5 << 5 | 6) << 16 | (12 << 11 | 34 << 5 | 28);

// The members differ in what could go wrong: text that compresses well, an executable mode, an
// empty file, and random bytes that Deflate cannot shrink. Tests name them by index, above all 1
// for data/values.csv, so the order matters.
Project sample_project() {
  std::string csv = "id,value\n";
  for (int i = 0; i < 400; ++i) csv += std::to_string(i) + "," + std::to_string(i * i % 97) + "\n";
  return {
      {"main.py", "import csv\nprint(open('data/values.csv').read())\n"},
      {"data/values.csv", csv},
      {"tools/run.sh", "#!/bin/sh\nexec python3 main.py\n", 0755},
      {"empty.txt", ""},
      {"model.bin", testing_util::random_bytes(5000, 7)},
  };
}

// The member list of `project` as the server lists its assembled archive.
MemberList member_list(const Project& project) {
  MemberList list;
  uint64_t at = 0;
  for (const ProjectFile& f : project) {
    const Piece p = piece(f.contents);
    // The data's offset in an archive without extra fields: a local header takes 30 bytes, then
    // comes the name, then the data. For main.py with its 7 characters that is 37, and the next
    // header follows straight after the compressed bytes.
    at += 30 + f.name.size();
    list.members.push_back({{f.name, p.digest, f.contents.size(), kDosTime, f.mode}, p.deflated.size(), p.crc, at});
    at += p.deflated.size();
  }
  return list;
}

// The server's answer to a request for `indexes` of `project`.
std::string content_of(const Project& project, const std::vector<size_t>& indexes) {
  std::string body;
  // The bare Deflate streams follow one another in the order asked for, with nothing between them;
  // the compressed sizes in the member list tell where each ends.
  for (size_t i : indexes) body += piece(project[i].contents).deflated;
  return body;
}

const std::string kMembersUrl = "http://127.0.0.1:9/download_members/" + test_support::task_id(3);
const std::string kContentUrl = "http://127.0.0.1:9/download_content/" + test_support::task_id(3);

// A server that lists `project` and answers a content request with `content`.
FakeTransport server(const Project& project, const std::string& content) {
  FakeTransport http;
  http.replies.push_back({std::string(kDownloadMembersPath), 200, member_list_to_json(member_list(project)).dump()});
  http.replies.push_back({std::string(kDownloadContentPath), 200, content});
  return http;
}

// The member indexes each content request asked for.
std::vector<std::vector<size_t>> content_requests(const FakeTransport& http) {
  std::vector<std::vector<size_t>> asked;
  for (const auto& r : http.requests) {
    // Requests for the member list are passed over, so an empty result means that no content was
    // asked for. One request for members 0 and 1 gives {{0, 1}}, two separate ones would give
    // {{0}, {1}}.
    if (r.url != kContentUrl) continue;
    EXPECT_EQ(r.method, "POST");
    asked.push_back(Json::parse(r.body).at(std::string(kKeyMembers)).get<std::vector<size_t>>());
  }
  return asked;
}

// An archive's members in its order, with contents and permission bits,
// as libzip reads them (checking each CRC-32).
Project unpacked(const fs::path& archive) {
  int err = 0;
  // ZIP_CHECKCONS makes libzip compare the local headers with the central directory, so an archive
  // in which the two disagree does not open at all.
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!za) throw std::runtime_error("not a ZIP archive");
  Project files;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    ProjectFile f;
    f.name = zip_get_name(za, i, 0);
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(za, i, 0, &system, &attributes);
    // The Unix mode sits in the high 16 bits, and the mask drops the file type: 0100755 there
    // becomes 0755.
    f.mode = attributes >> 16 & 07777;
    zip_file_t* member = zip_fopen_index(za, i, 0);
    if (!member) throw std::runtime_error("cannot open member " + f.name);
    char chunk[4096];
    zip_int64_t n;
    while ((n = zip_fread(member, chunk, sizeof chunk)) > 0) f.contents.append(chunk, static_cast<size_t>(n));
    // zip_fread() returns 0 at the end of a member and -1 on an error, a CRC-32 that does not
    // match among them, so only 0 means that the contents are complete.
    const bool read_whole = n == 0;
    zip_fclose(member);
    if (!read_whole) throw std::runtime_error("cannot read member " + f.name);
    files.push_back(std::move(f));
  }
  zip_discard(za);
  return files;
}

// The DOS time (date in the high half) of each member in an archive's
// central directory, in its order.
std::vector<uint32_t> dos_times(const fs::path& archive) {
  const std::string bytes = read_file(archive);
  // Little-endian reads. Going through uint8_t keeps bytes of 0x80 and above from being
  // sign-extended, and at() throws beyond the end of the archive.
  auto u16 = [&](size_t at) { return uint32_t{uint8_t(bytes.at(at))} | uint32_t{uint8_t(bytes.at(at + 1))} << 8; };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  // Searched from the back because the end record comes last. At 16 it holds the offset of the
  // central directory and at 10 the number of members.
  const size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) throw std::runtime_error("no end of central directory");
  std::vector<uint32_t> times;
  size_t at = u32(end + 16);
  for (uint32_t n = u16(end + 10); n > 0; --n) {
    if (bytes.compare(at, 4, std::string("PK\x01\x02", 4)) != 0) throw std::runtime_error("no central header");
    // The time is stored at 12 and the date at 14; the date goes on top so that the value can be
    // compared with kDosTime.
    times.push_back(u16(at + 14) << 16 | u16(at + 12));
    // A central header is 46 bytes plus name, extra field and comment, whose lengths stand at 28,
    // 30 and 32. With a name of 7 characters and nothing else, the next header is 53 bytes on.
    at += 46 + u16(at + 28) + u16(at + 30) + u16(at + 32);
  }
  return times;
}

void expect_archive_of(const fs::path& archive, const Project& project) {
  const Project got = unpacked(archive);
  // An ASSERT and not an EXPECT, because the loop below indexes `got` by the project's positions
  // and would run past a shorter list.
  ASSERT_EQ(got.size(), project.size());
  for (size_t i = 0; i < project.size(); ++i) {
    EXPECT_EQ(got[i].name, project[i].name) << i;
    EXPECT_EQ(got[i].contents, project[i].contents) << project[i].name;
    EXPECT_EQ(got[i].mode, project[i].mode) << project[i].name;
  }
  EXPECT_EQ(dos_times(archive), std::vector<uint32_t>(project.size(), kDosTime));
}

// A set, so files with the same contents count once, just as they share one cache entry.
std::set<std::string> digests_of(const Project& project) {
  std::set<std::string> digests;
  for (const ProjectFile& f : project) digests.insert(sha256_hex(f.contents));
  return digests;
}

// Drives fetch_by_content() against a fake server. fetch() hands the result to take(), which makes
// both an archive and an unpacked tree of it, and expect_fetched() then compares the two with a
// project. The cache lasts for the whole test, so a first fetch fills it and the requests of a
// second show what was still lacking.
class ContentFetchTest : public ::testing::Test {
 protected:
  std::optional<ContentFetch> fetch(FakeTransport& http, const ContentCache& cache, bool whole = false) {
    std::optional<ContentFetch> got =
        fetch_by_content(http, kMembersUrl, kContentUrl, cache, prefix_, /*workers=*/4, whole);
    take(got);
    // Looked for only after take() has let the sources go, since the fetched temporary files live
    // as long as those do. A fetch that throws does not get this far.
    EXPECT_EQ(leftovers(), std::set<std::string>{});
    return got;
  }

  // What a fetch told, made into what the runner makes of it: the project
  // unpacked from the sources into unpacked_, and (to check the names,
  // times and modes too) the archive of the sources' records and data in
  // archive_. The fetched files then go with the sources.
  void take(std::optional<ContentFetch>& got) {
    // There is nothing to unpack when the server gave no member list, or when the result is a plan
    // to download the whole archive.
    if (!got || !got->sources) return;
    // assemble_zip() works on a copy, so unpack_sources() below gets the members just as the fetch
    // gave them.
    std::vector<AssemblyMember> members = got->sources->members;
    FileDescriptor out(::open(archive_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(out);
    assemble_zip(members, out.get(), archive_.string(), 2);
    out.close(archive_.string());
    // Cleared first, so that a file from an earlier fetch in the same test cannot pass for one
    // that this fetch delivered.
    fs::remove_all(unpacked_);
    fs::create_directories(unpacked_);
    UnpackedProject unpacked = unpack_sources(got->sources->members, unpacked_, 2);
    EXPECT_EQ(unpacked.refused.size(), 0u);
    got->sources.reset();
  }

  // The last fetch gave `project`: its archive and the files unpacked.
  void expect_fetched(const Project& project) {
    expect_archive_of(archive_, project);
    std::set<std::string> names;
    for (const ProjectFile& f : project) {
      names.insert(f.name);
      EXPECT_EQ(read_file(unpacked_ / f.name), f.contents) << f.name;
    }
    // Collected from the disk and compared as a set, so that a file too many fails as well; the
    // loop above notices only missing or wrong ones.
    std::set<std::string> present;
    for (const auto& e : fs::recursive_directory_iterator(unpacked_))
      if (e.is_regular_file()) present.insert(e.path().lexically_relative(unpacked_).string());
    EXPECT_EQ(present, names);
  }
  std::optional<ContentFetch> fetch(FakeTransport& http) { return fetch(http, cache_); }

  // Temporary files of the fetch still there, and partial cache entries.
  std::set<std::string> leftovers() const {
    std::set<std::string> left;
    // The system's temporary directory is shared with other processes; the process id in prefix_
    // tells this test's files from theirs.
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
      if (e.path().filename().string().starts_with(prefix_)) left.insert(e.path().string());
    for (const std::string& name : files_below(root_))
      if (fs::path(name).filename().string().starts_with(".entry-")) left.insert(name);
    return left;
  }

  // Fetches `project` into a cold cache.
  void warm(const Project& project) {
    FakeTransport http = server(project, content_of(project, all_of(project)));
    ASSERT_TRUE(fetch(http));
    // Compared for equality, so this helper fits only a cache that holds nothing else yet.
    ASSERT_EQ(sound_entries(root_), digests_of(project));
  }

  static std::vector<size_t> all_of(const Project& project) {
    std::vector<size_t> all;
    for (size_t i = 0; i < project.size(); ++i) all.push_back(i);
    return all;
  }

  static uint64_t bytes_of(const Project& project) {
    uint64_t bytes = 0;
    for (const ProjectFile& f : project) bytes += f.contents.size();
    return bytes;
  }

  TempPath dir_{make_temp_dir("brenlo-content-fetch-test-")};
  fs::path root_ = dir_.path() / "cache";
  fs::path archive_ = dir_.path() / "project.zip";
  fs::path unpacked_ = dir_.path() / "unpacked";
  std::string prefix_ = "brenlo-fetch-" + std::to_string(::getpid()) + "-";
  // One MiB holds the sample project many times over, so the cap plays no part in the tests that
  // use this cache. Initialised from root_, which therefore has to be declared before it.
  ContentCache cache_{root_, 1 << 20};
  Project project_ = sample_project();
};

TEST_F(ContentFetchTest, ColdCacheFetchesEveryMemberOnceAndAWarmOneNone) {
  FakeTransport cold = server(project_, content_of(project_, all_of(project_)));
  std::optional<ContentFetch> first = fetch(cold);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->members, project_.size());
  EXPECT_EQ(first->fetched, project_.size());
  EXPECT_EQ(first->fetched_bytes, bytes_of(project_));
  EXPECT_EQ(first->project_bytes, bytes_of(project_));
  // One request naming the five members together, not one request for each.
  EXPECT_EQ(content_requests(cold), std::vector<std::vector<size_t>>{all_of(project_)});
  expect_fetched(project_);
  EXPECT_EQ(sound_entries(root_), digests_of(project_));

  // The server would answer nothing useful now: nothing is asked of it.
  fs::remove(archive_);
  fs::remove_all(unpacked_);
  FakeTransport warm = server(project_, "");
  std::optional<ContentFetch> second = fetch(warm);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->fetched, 0u);
  EXPECT_EQ(second->fetched_bytes, 0u);
  EXPECT_EQ(second->project_bytes, bytes_of(project_));
  EXPECT_EQ(content_requests(warm), std::vector<std::vector<size_t>>{});
  expect_fetched(project_);
}

TEST_F(ContentFetchTest, OnlyAChangedMemberIsFetched) {
  warm(project_);
  Project changed = project_;
  // Member 1 gets a new digest and size. The members behind it only move to other offsets, which
  // must not count as a change.
  changed[1].contents += "400,0\n";
  FakeTransport http = server(changed, content_of(changed, {1}));
  std::optional<ContentFetch> got = fetch(http);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->fetched, 1u);
  EXPECT_EQ(got->fetched_bytes, changed[1].contents.size());
  EXPECT_EQ(content_requests(http), std::vector<std::vector<size_t>>{{1}});
  expect_fetched(changed);
  std::set<std::string> both = digests_of(project_);
  // The old version of the CSV stays cached beside the new one: five entries of the project and
  // the changed file make six.
  both.merge(digests_of(changed));
  EXPECT_EQ(sound_entries(root_), both);
}

TEST_F(ContentFetchTest, ADamagedCacheEntryIsFetchedAgain) {
  warm(project_);
  const Piece csv = piece(project_[1].contents);
  const fs::path entry = root_ / csv.digest.substr(0, 2) / csv.digest;
  std::string bytes = read_file(entry);
  // Half-way into the data and well behind the header, so that the entry still looks whole to
  // find() and the fault shows only once the data is read.
  const size_t at = kBlobHeaderSize + csv.deflated.size() / 2;
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  write_file(entry, bytes);
  ASSERT_TRUE(cache_.find(csv.digest, csv.contents.size(), csv.crc));  // its header is still whole

  // The answer holds member 1 alone, so the other four have to come from the cache; a request for
  // more would not match this body.
  FakeTransport http = server(project_, content_of(project_, {1}));
  std::optional<ContentFetch> got = fetch(http);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->fetched, 1u);
  EXPECT_EQ(content_requests(http), std::vector<std::vector<size_t>>{{1}});
  expect_fetched(project_);
  EXPECT_EQ(sound_entries(root_), digests_of(project_));
}

TEST_F(ContentFetchTest, ContentNotWhatItsDigestSaysIsRefusedAndNotCached) {
  const std::string good = content_of(project_, all_of(project_));
  std::string flipped = good;
  // In the reply member 1's stream begins where member 0's ends, so the byte flipped below lies in
  // the middle of the CSV's data.
  const size_t csv_at = piece(project_[0].contents).deflated.size();
  flipped[csv_at + piece(project_[1].contents).deflated.size() / 2] ^= 0x55;
  struct Case {
    const char* what;
    std::string content;
    std::string claimed_digest;  // of member 1, when the list lies about it
  };
  const std::vector<Case> cases = {
      {"a flipped byte", flipped, ""},
      {"a digest of other contents", good, sha256_hex("other contents")},
      {"a byte short", good.substr(0, good.size() - 1), ""},
      {"a byte more", good + "x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a cold cache: members kept from the case before would not be asked for
    // again, and the body, made for all five, would no longer fit the request.
    fs::remove_all(root_);
    FakeTransport http = server(project_, c.content);
    if (!c.claimed_digest.empty()) {
      MemberList list = member_list(project_);
      list.members[1].member.sha256 = c.claimed_digest;
      // server() puts the member list first, so replies[0] is the one that has to carry the false
      // digest.
      http.replies[0].body = member_list_to_json(list).dump();
    }
    EXPECT_THROW(fetch(http), std::runtime_error);
    // Checked here once more, as the exception leaves fetch() before it reaches its own look for
    // leftovers.
    EXPECT_EQ(leftovers(), std::set<std::string>{});
    // What was kept is sound, and the member the server got wrong is not among it.
    const std::set<std::string> kept = sound_entries(root_);
    // This has to hold for the body a byte short or a byte long too. Member 1's own bytes are
    // right in those cases, yet it may not be kept from a reply of the wrong length.
    EXPECT_FALSE(kept.contains(sha256_hex(project_[1].contents)));
    if (!c.claimed_digest.empty()) {
      EXPECT_FALSE(kept.contains(c.claimed_digest));
    }
  }
}

TEST_F(ContentFetchTest, NoMemberListMeansTheWholeArchiveIsToBeDownloaded) {
  // A server that lacks the request and one that fails are treated alike: the result is nullopt
  // and no exception, and neither content is requested nor the cache touched.
  for (long status : {404L, 400L, 500L}) {
    SCOPED_TRACE(status);
    FakeTransport http;
    http.replies.push_back({std::string(kDownloadMembersPath), status, "{\"error\": \"no such task\"}"});
    EXPECT_EQ(fetch(http), std::nullopt);
    EXPECT_EQ(content_requests(http), std::vector<std::vector<size_t>>{});
    EXPECT_EQ(files_below(root_), std::set<std::string>{});
  }
}

TEST_F(ContentFetchTest, MembersWithTheSameContentsAreFetchedOnce) {
  Project project = project_;
  // The copy goes in at 2, which moves run.sh to 3, and again.sh lands at 6. The distinct contents
  // are thus first met at 0, 1, 3, 4 and 5, and those are the indexes that have to be requested.
  project.insert(project.begin() + 2, {"data/copy.csv", project_[1].contents});
  // Same contents as run.sh but mode 0700 instead of 0755: the mode belongs to the member and not
  // to the cached content, so both have to come out right.
  project.push_back({"tools/again.sh", project_[2].contents, 0700});
  FakeTransport cold = server(project, content_of(project, {0, 1, 3, 4, 5}));
  std::optional<ContentFetch> got = fetch(cold);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->members, project.size());
  EXPECT_EQ(content_requests(cold), (std::vector<std::vector<size_t>>{{0, 1, 3, 4, 5}}));
  expect_fetched(project);
  EXPECT_EQ(sound_entries(root_), digests_of(project));

  // A damaged entry that two members share is fetched again once.
  const Piece csv = piece(project[1].contents);
  const fs::path entry = root_ / csv.digest.substr(0, 2) / csv.digest;
  std::string bytes = read_file(entry);
  bytes[kBlobHeaderSize + csv.deflated.size() / 2] ^= 0x01;
  write_file(entry, bytes);
  FakeTransport again = server(project, content_of(project, {1}));
  ASSERT_TRUE(fetch(again));
  EXPECT_EQ(content_requests(again), std::vector<std::vector<size_t>>{{1}});
  expect_fetched(project);
  EXPECT_EQ(sound_entries(root_), digests_of(project));
}

TEST_F(ContentFetchTest, ACacheThatKeepsNothingStillAssemblesFromWhatWasFetched) {
  ContentCache none(root_, 0);
  // Two rounds, because the second would ask for fewer members if the first had left anything in
  // the cache.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    FakeTransport http = server(project_, content_of(project_, all_of(project_)));
    std::optional<ContentFetch> got = fetch(http, none);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->fetched, project_.size());
    EXPECT_EQ(content_requests(http), std::vector<std::vector<size_t>>{all_of(project_)});
    expect_fetched(project_);
    EXPECT_EQ(files_below(root_), std::set<std::string>{});
  }
}

// The bytes of a whole archive as far as the member list places them: each
// member's Deflate data at its offset, the headers' bytes left as zeros.
std::string archive_bytes(const Project& project) {
  const MemberList list = member_list(project);
  std::string bytes;
  for (size_t i = 0; i < project.size(); ++i) {
    // Pads with zeros up to where the member's data starts, 37 bytes for main.py. Zeros are
    // enough, as the filler is given the member list and finds the data by its offsets.
    bytes.resize(list.members[i].offset, '\0');
    bytes += piece(project[i].contents).deflated;
  }
  return bytes;
}

TEST_F(ContentFetchTest, AProjectTheCacheMostlyLacksGoesWholeAndIsCachedFromTheArchive) {
  FakeTransport cold = server(project_, "");
  // With `whole` set the fetch may answer with a plan instead of sources: no content is requested,
  // and `missing` names the members to be cached from the archive once it has been downloaded.
  std::optional<ContentFetch> plan = fetch(cold, cache_, /*whole=*/true);
  ASSERT_TRUE(plan && plan->whole);
  EXPECT_EQ(plan->missing, all_of(project_));
  EXPECT_EQ(plan->fetched, project_.size());
  EXPECT_EQ(content_requests(cold), std::vector<std::vector<size_t>>{});
  EXPECT_FALSE(fs::exists(archive_));

  // The whole archive, downloaded and deleted by its task while the filler
  // still reads it.
  const fs::path whole = dir_.path() / "whole.zip";
  {
    std::ofstream(whole, std::ios::binary) << archive_bytes(project_);
  }
  // Opened before the file is removed: the data stays readable through the descriptor after the
  // name is gone.
  FileDescriptor fd(::open(whole.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  fs::remove(whole);
  CacheFiller filler(cache_);
  // The list and the indexes are moved out of the plan and the descriptor goes with them, so none
  // of the three may be used here afterwards.
  filler.start(std::move(plan->list), std::move(plan->missing), std::move(fd));
  // Without this the entries would be counted while the filler is still adding them.
  filler.wait();
  EXPECT_EQ(sound_entries(root_), digests_of(project_));

  // The next run of the project finds all of it cached.
  FakeTransport warm = server(project_, "");
  std::optional<ContentFetch> next = fetch(warm, cache_, /*whole=*/true);
  // `whole` is allowed again, but with nothing lacking in the cache the fetch gives sources to
  // assemble from and not a plan.
  ASSERT_TRUE(next && !next->whole);
  EXPECT_EQ(next->fetched, 0u);
  EXPECT_EQ(content_requests(warm), std::vector<std::vector<size_t>>{});
  expect_fetched(project_);
}

TEST_F(ContentFetchTest, ContentTheCacheLacksIsNotFetchedForMembersInPlace) {
  // A cold cache that would send the project whole, but all members save
  // one lie in place: only that one is fetched, and the rest have no source.
  FakeTransport http = server(project_, content_of(project_, {1}));
  size_t asked = 0;
  InPlace in_place = [&](const MemberList& list) {
    ++asked;
    std::vector<bool> placed(list.members.size(), true);
    placed[1] = false;
    return placed;
  };
  std::optional<ContentFetch> got =
      fetch_by_content(http, kMembersUrl, kContentUrl, cache_, prefix_, /*workers=*/4, /*whole=*/true, in_place);
  ASSERT_TRUE(got && !got->whole && got->sources);
  // The callback is asked once for the whole list, not once for each member.
  EXPECT_EQ(asked, 1u);
  EXPECT_EQ(got->fetched, 1u);
  EXPECT_EQ(content_requests(http), std::vector<std::vector<size_t>>{{1}});
  ASSERT_EQ(got->sources->members.size(), project_.size());
  for (size_t i = 0; i < project_.size(); ++i) {
    // An empty source marks a member that already lies in place. Its record is filled in all the
    // same, so sizes are known for the whole project.
    EXPECT_EQ(got->sources->members[i].source.empty(), i != 1) << i;
    EXPECT_EQ(got->sources->members[i].record.size, project_[i].contents.size()) << i;
  }
  // Only the fetched member enters the cache; those in place add nothing to it.
  EXPECT_EQ(sound_entries(root_), std::set<std::string>{sha256_hex(project_[1].contents)});
}

// The entries a cache at `root` holds now (partial ones left out).
size_t entry_count(const fs::path& root) {
  size_t n = 0;
  for (const std::string& name : files_below(root))
    if (is_sha256_hex(fs::path(name).filename().string())) ++n;
  return n;
}

// A server that hands out a task only once the cache at `root` holds an
// entry: the task comes while a fill is under way.
class ServerWithATaskDuringAFill : public FakeTransport {
 public:
  explicit ServerWithATaskDuringAFill(fs::path root) : root_(std::move(root)) {}

  HttpReply post_json(const std::string& url, const std::string& json_body,
                      const std::vector<std::string>& headers = {}) override {
    // Only the request for a task is held back. The member list and the download go straight to
    // the prepared replies.
    if (url.find(kGetTaskPath) != std::string::npos) {
      // Bounded, so that a filler that adds nothing fails the test through entries_when_asked
      // instead of hanging it.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (entry_count(root_) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      entries_when_asked = entry_count(root_);
    }
    return FakeTransport::post_json(url, json_body, headers);
  }

  size_t entries_when_asked = 0;

 private:
  fs::path root_;
};

TEST_F(ContentFetchTest, ATaskThatComesWhileAFillIsUnderWayStopsIt) {
  // A project of many members, as from a whole archive the last task
  // downloaded; its fill takes far longer than a poll takes to stop it.
  Project filled;
  // The number in each text makes the 3000 contents distinct, so a completed fill would leave 3000
  // entries. Repeated contents would share entries, and a completed fill could then pass for one
  // that was stopped.
  for (int i = 0; i < 3000; ++i)
    filled.push_back({"d" + std::to_string(i % 30) + "/f" + std::to_string(i) + ".txt",
                      "filled " + std::to_string(i) + "\n" + std::string(200, 'a' + i % 26)});
  const std::vector<size_t> all = all_of(filled);
  struct Case {
    const char* what;
    std::string task;  // the task the server hands out
  };
  const Case cases[] = {
      {"a task fetched by content",
       R"({"task": {"id": "t9", "entry": "main.py", "archive": "/download/t9", "members": "/download_members/t9"}})"},
      {"a task downloaded whole (no member list)",
       R"({"task": {"id": "t9", "entry": "main.py", "archive": "/download/t9"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempPath scratch(make_temp_dir("brenlo-fill-test-"));
    const fs::path root = scratch.path() / "cache";
    // A cap of 1 GiB, far more than the 3000 small entries need, so that a low count cannot come
    // from a lack of room.
    const ContentCache cache(root, uint64_t{1} << 30);
    const fs::path whole = scratch.path() / "whole.zip";
    {
      std::ofstream(whole, std::ios::binary) << archive_bytes(filled);
    }
    FileDescriptor fd(::open(whole.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    CacheFiller filler(cache);
    filler.start(member_list(filled), all, std::move(fd));

    ServerWithATaskDuringAFill http(root);
    // The three replies serve both cases. The body for /download/t9 is an empty ZIP archive: just
    // an end record of 22 bytes, the 4-byte signature and 18 zeros.
    http.replies = {{"/get_task", 200, c.task},
                    {std::string(kDownloadMembersPath), 200, member_list_to_json(member_list(project_)).dump()},
                    {"/download/t9", 200, "PK\x05\x06" + std::string(18, '\0')}};
    PollResult polled = poll_task(http, "http://s", "tok", prefix_, &cache, &filler);
    ASSERT_TRUE(polled.task);
    // The task carries the path of an archive that was downloaded for it; removed here so that the
    // file does not outlive the test.
    if (!polled.task->archive_file.empty()) fs::remove(polled.task->archive_file);
    // The fill was under way when the task came, and ended before the task
    // was handed on: nothing more is added once it is.
    const size_t when_handed = entry_count(root);
    // Both bounds are needed: more than 0 shows that the fill had begun when the task was asked
    // for, fewer than 3000 that it was cut off. After a completed fill the last comparison would
    // hold without proving anything.
    EXPECT_GT(http.entries_when_asked, 0u);
    EXPECT_LT(when_handed, filled.size());
    // Lets the filler come to its end before the second count, so that an entry added late would
    // be on the disk by then and show up.
    filler.wait();
    EXPECT_EQ(entry_count(root), when_handed) << "the fill went on while the task ran";
  }
}

}  // namespace
}  // namespace brenlo::runner
