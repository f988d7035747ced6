/*
 * Checks that a project archive rebuilt from stored content and a manifest is byte for byte the
 * one ZipWriter makes from the same files. The fixture writes each file and its manifest entry
 * side by side, so files_[i] and manifest_.members[i] describe the same member. Tests first bring
 * the contents into the store, as single pieces or from a whole archive, then plan and write an
 * archive and compare it, or expect a refusal that leaves no archive behind.
 */
#include "server/content/archive_assembly.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "common/sha256.h"
#include "common/temp_file.h"
#include "common/tests/test_support.h"
#include "common/zip_records.h"
#include "common/zip_reader.h"
#include "common/zip_writer.h"

namespace brenlo::server {
namespace {

namespace fs = std::filesystem;

// The archive of `manifest` from the content of `space`, as a task's
// archive is written: planned, then written.
void assemble(ContentStore& store, const std::string& space, const Manifest& manifest, const fs::path& target) {
  // Planning and writing both finish before the rename, so if either throws, `target` is never
  // created.
  ArchiveInHand archive = store.write_archive(space, store.plan_archive(space, manifest));
  fs::rename(archive.file.path(), target);
  // The file now lives at `target`, so the temporary path gives up its claim on the old name.
  archive.file.release();
}

class ArchiveAssemblyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add("main.py", "print('hi')\n", 0755);
    // 2097161 bytes in all; the differing tail makes a lost or misplaced last piece show.
    add("data/big.bin", std::string(2 * 1024 * 1024 + 5, 'b') + "tail", 0644);  // several pieces
    add("data/empty.txt", "", 0600);
    add("data/same.txt", "print('hi')\n", 0644);  // the contents of another member
    add("d\xc3\xa9j\xc3\xa0/vu.txt", "utf-8 name", 0644);
  }

  void add(const std::string& name, const std::string& contents, mode_t mode) {
    const fs::path path = project_ / name;
    test_support::write_file(path, contents);
    ::chmod(path.c_str(), mode);
    // Read back from the file because the writer takes its time from the same file; a time from
    // the clock could differ and break the byte comparison.
    struct stat st;
    ::stat(path.c_str(), &st);
    files_.push_back({name, path});
    manifest_.members.push_back(ManifestMember{name, sha256_hex(contents), static_cast<uint64_t>(st.st_size),
                                               *zip_dos_time(st.st_mtime), static_cast<uint32_t>(mode)});
  }

  // The archive the writer makes of the project, as a whole submission.
  fs::path whole(int level) {
    const fs::path archive = scratch_.path() / "whole.zip";
    ZipWriter zip(archive, level);
    for (const auto& [name, path] : files_) zip.add_file(path, name);
    zip.close();
    return archive;
  }

  // Every member's content uploaded, packed by the writer as a client does.
  void upload_all(int level) {
    const fs::path archive = scratch_.path() / "content.zip";
    ZipWriter zip(archive, level);
    std::set<std::string> packed;  // each content once, as a client sends it
    // The five files give four entries: data/same.txt has the digest of main.py, which is already
    // in the set. Entries are named by digest, not by path.
    for (size_t i = 0; i < files_.size(); ++i)
      if (packed.insert(manifest_.members[i].sha256).second) zip.add_file(files_[i].second, manifest_.members[i].sha256);
    zip.close();
    store_.take_archive(space_, *FileBody::open(archive), {});
  }

  // Declared first, since the paths below are built from it and the store from those; it is also
  // destroyed last.
  TempPath scratch_{make_temp_dir()};
  fs::path project_ = scratch_.path() / "project";
  fs::path tasks_ = scratch_.path() / "tasks";
  FileContentStore store_{tasks_ / "content"};
  std::string space_ = content_space_of("tok");
  std::vector<std::pair<std::string, fs::path>> files_;
  Manifest manifest_;
};

TEST_F(ArchiveAssemblyTest, TheAssembledArchiveIsTheOneTheWriterMakesByteForByte) {
  fs::create_directories(tasks_);
  upload_all(3);  // levels 3 to 7 carry no speed hint in the archive
  const fs::path target = tasks_ / "task.zip";
  assemble(store_, space_, manifest_, target);
  // The same level on both sides, 3, is needed for equal bytes.
  EXPECT_EQ(test_support::read_file(target), test_support::read_file(whole(3)));

  ZipReader reader(target);
  ASSERT_EQ(reader.entries().size(), files_.size());
  for (size_t i = 0; i < files_.size(); ++i) {
    std::string contents;
    reader.read(i, [&](const char* data, size_t size) { contents.append(data, size); });
    EXPECT_EQ(reader.entries()[i].name, files_[i].first);
    EXPECT_EQ(contents, test_support::read_file(files_[i].second));
  }
}

TEST_F(ArchiveAssemblyTest, MissingOrMismatchedContentMakesNoArchive) {
  fs::create_directories(tasks_);
  upload_all(1);
  const fs::path target = tasks_ / "task.zip";
  Manifest missing = manifest_;
  // Only the digest changes, so the refusal comes from content the store does not hold.
  missing.members[1].sha256 = sha256_hex("never uploaded");
  EXPECT_THROW(assemble(store_, space_, missing, target), ContentRefused);
  Manifest wrong_size = manifest_;
  // The digest is still right, but main.py is now listed with 13 bytes instead of 12.
  wrong_size.members[0].size += 1;
  EXPECT_THROW(assemble(store_, space_, wrong_size, target), ContentRefused);
  // The manifest is unchanged; content uploaded to one space does not serve another.
  EXPECT_THROW(assemble(store_, content_space_of("other"), manifest_, target), ContentRefused);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tasks_)) left.push_back(e.path().filename().string());
  // Only the store's own directory remains: neither the target nor a temporary file from the three
  // refusals.
  EXPECT_EQ(left, std::vector<std::string>{"content"});
}

TEST_F(ArchiveAssemblyTest, StoredDataDamagedSinceItArrivedIsFoundOnTheWay) {
  fs::create_directories(tasks_);
  upload_all(1);
  const fs::path blob = store_.blob_path(space_, manifest_.members[1].sha256);
  std::string bytes = test_support::read_file(blob);
  // The big member is used because its data reaches this far; main.py has only 12 bytes.
  bytes[kBlobHeaderSize + 1000] ^= 0x40;  // a flipped bit, header and size intact
  test_support::write_file(blob, bytes);
  try {
    assemble(store_, space_, manifest_, tasks_ / "task.zip");
    // Reached only when no exception came; one of another type passes the catch and fails the test
    // as well.
    FAIL();
  } catch (const ContentDamaged& e) {
    EXPECT_EQ(e.digest(), manifest_.members[1].sha256);
  }
  EXPECT_FALSE(fs::exists(tasks_ / "task.zip"));
}

TEST_F(ArchiveAssemblyTest, ContentKeptFromAWholeArchiveIsSyncedOnceByTheFirstTaskThatNamesIt) {
  fs::create_directories(tasks_);
  ASSERT_EQ(store_.take_project(space_, *FileBody::open(whole(3)), {}), files_.size() - 1);  // two members share contents
  // Asks by digest, so members 0 and 3, with equal contents, look at the same blob.
  auto mode = [&](size_t i) { return test_support::mode_of(store_.blob_path(space_, manifest_.members[i].sha256)); };
  for (size_t i = 0; i < files_.size(); ++i) EXPECT_EQ(mode(i), FileContentStore::kUnsyncedMode) << i;

  Manifest part = manifest_;
  part.members.resize(2);
  // Planning alone changes the mode of the blobs it names, here main.py and data/big.bin; no
  // archive is written yet.
  const MemberList list = store_.plan_archive(space_, part);
  ASSERT_EQ(list.members.size(), 2u);
  EXPECT_EQ(mode(0), FileContentStore::kBlobMode);
  EXPECT_EQ(mode(1), FileContentStore::kBlobMode);
  EXPECT_EQ(mode(2), FileContentStore::kUnsyncedMode);  // not named yet
  // Synced or not, the archive is the same.
  assemble(store_, space_, manifest_, tasks_ / "task.zip");
  // Compared inside EXPECT_TRUE, which keeps the archives' bytes out of a failure message.
  EXPECT_TRUE(test_support::read_file(tasks_ / "task.zip") == test_support::read_file(whole(3)));
  for (size_t i = 0; i < files_.size(); ++i) EXPECT_EQ(mode(i), FileContentStore::kBlobMode) << i;
}

}  // namespace
}  // namespace brenlo::server
