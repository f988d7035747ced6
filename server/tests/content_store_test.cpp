/*
 * Checks FileContentStore where its work shows on disk: the files under its root, their modes and
 * times, a blob cut short, and the threads that keep content. Uploads are real ZIP archives packed
 * in a scratch directory and handed over as file bodies, after which the store's answers are
 * compared with the files found by walking its root. The last test puts a disk of its own under
 * the store, which holds the threads of the idle class at their first blob and so makes the
 * interplay of threads repeatable.
 */
#include "server/content/file_content_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <future>

#include "common/mutex.h"
#include "common/sha256.h"
#include "common/temp_file.h"
#include "common/tests/test_support.h"
#include "common/zip_writer.h"
#include "server/content/archive_assembly.h"

namespace brenlo::server {
namespace {

namespace fs = std::filesystem;

// The archive of `manifest` from the content of `space`, as a task's
// archive is written: planned, then written.
void assemble(ContentStore& store, const std::string& space, const Manifest& manifest, const fs::path& target) {
  ArchiveInHand archive = store.write_archive(space, store.plan_archive(space, manifest));
  // The archive is moved and not copied, so both paths must be on one file system.
  fs::rename(archive.file.path(), target);
  // The file has left its old path, so the handle has to let go of it.
  archive.file.release();
}

// A content upload: each (name, contents) packed by the archive writer.
fs::path upload(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& members) {
  // Static, so that uploads made one after another in the same directory get different file names.
  static int n = 0;
  const fs::path archive = dir / ("upload" + std::to_string(++n) + ".zip");
  ZipWriter zip(archive, 1);
  int k = 0;
  for (const auto& [name, contents] : members) {
    const fs::path source = dir / ("source" + std::to_string(n) + "-" + std::to_string(++k));
    test_support::write_file(source, contents);
    zip.add_file(source, name);
  }
  zip.close();
  return archive;
}

std::pair<std::string, std::string> good(const std::string& contents) { return {sha256_hex(contents), contents}; }

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  // With an error code, a directory that does not exist gives an empty list instead of an
  // exception.
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  // A directory is walked in no particular order; sorting makes the lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// The file implementation's own behaviour: its layout, modes and
// temporary files (content_store_conformance_test.cpp holds what every
// implementation does).
class ContentStoreTest : public ::testing::Test {
 protected:
  ContentIntake take_archive(const std::string& space, const fs::path& archive, const ServerLimits& limits) {
    // The body is a temporary that lives until the end of this statement, and so for the whole
    // call.
    return store_.take_archive(space, *FileBody::open(archive), limits);
  }
  size_t take_project(const std::string& space, const fs::path& archive, const ServerLimits& limits) {
    return store_.take_project(space, *FileBody::open(archive), limits);
  }

  // The order of these three matters: root_ is built from scratch_ and store_ from root_.
  TempPath scratch_{make_temp_dir()};
  fs::path root_ = scratch_.path() / "content";
  FileContentStore store_{root_};
  const std::string alice_ = content_space_of("alice-token");
  const std::string bob_ = content_space_of("bob-token");
};

TEST_F(ContentStoreTest, KeepsVerifiedContentOnceUnderItsDigest) {
  const std::string big(3 * 1024 * 1024 + 17, 'q');  // compressed in several pieces
  ContentIntake intake = take_archive(alice_, upload(scratch_.path(), {good("one"), good(big)}), {});
  EXPECT_EQ(intake.members, 2u);
  EXPECT_EQ(intake.stored, 2u);
  EXPECT_EQ(store_.missing(alice_, {sha256_hex("one"), sha256_hex("two"), sha256_hex(big), sha256_hex("two")}),
            std::vector<std::string>{sha256_hex("two")});
  std::optional<StoredBlob> blob = store_.stat(alice_, sha256_hex(big));
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->size, big.size());
  EXPECT_EQ(files_in(root_).size(), 2u);  // no temporary file left
  // Only the owner may enter the root.
  EXPECT_EQ(test_support::mode_of(root_), 0700u);

  // The upload is a new archive file, but its content is already held, so nothing is stored.
  intake = take_archive(alice_, upload(scratch_.path(), {good("one")}), {});
  EXPECT_EQ(intake.stored, 0u);
}

TEST_F(ContentStoreTest, ContentThatIsNotWhatItsNameSaysIsRefused) {
  const std::vector<std::vector<std::pair<std::string, std::string>>> lies = {
      {good("fine"), {sha256_hex("good"), "evil"}},       // poisoned
      {good("fine"), {"not-a-digest", "x"}},              // not named by a digest
      {good("fine"), {std::string(64, 'A'), "x"}},        // upper-case digest
      {good("fine"), {"../" + sha256_hex("x"), "x"}},     // a path
  };
  for (const auto& members : lies) {
    SCOPED_TRACE(members.back().first);
    EXPECT_THROW(take_archive(alice_, upload(scratch_.path(), members), {}), ContentRefused);
    // The store lives on from one lie to the next, so "fine" may be there from an earlier round.
    // Any other name fails, which covers the false member as well as a temporary file left behind.
    for (const std::string& name : files_in(root_)) EXPECT_EQ(name, sha256_hex("fine"));  // checked, and true
  }
  EXPECT_FALSE(store_.stat(alice_, sha256_hex("good")));
  const fs::path not_zip = scratch_.path() / "not.zip";
  test_support::write_file(not_zip, "PK no archive");
  EXPECT_THROW(take_archive(alice_, not_zip, {}), ContentRefused);
}

TEST_F(ContentStoreTest, AMemberStoredWithoutCompressionIsRefused) {
  const fs::path archive = scratch_.path() / "stored.zip";
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_TRUE(z);
  static const char kData[] = "plain";
  zip_source_t* source = zip_source_buffer(z, kData, 5, 0);
  // The name is the true digest of the data, so the missing compression is the only ground for
  // refusal.
  zip_int64_t index = zip_file_add(z, sha256_hex("plain").c_str(), source, 0);
  ASSERT_GE(index, 0);
  zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  ASSERT_EQ(zip_close(z), 0);
  EXPECT_THROW(take_archive(alice_, archive, {}), ContentRefused);
}

TEST_F(ContentStoreTest, AProjectArchiveSentWholeIsKeptByTheDigestsOfItsMembers) {
  const std::string big(3 * 1024 * 1024 + 17, 'q');
  const fs::path project = upload(scratch_.path(), {{"main.py", "print(1)\n"}, {"data/big.bin", big},
                                                    {"data/copy.py", "print(1)\n"}});
  // main.py and data/copy.py share one content, so three members give two blobs.
  EXPECT_EQ(take_project(alice_, project, {}), 2u);  // two contents, once each
  for (const std::string& contents : {std::string("print(1)\n"), big}) {
    std::optional<StoredBlob> blob = store_.stat(alice_, sha256_hex(contents));
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->size, contents.size());
  }
  EXPECT_EQ(store_.missing(alice_, {sha256_hex("print(1)\n"), sha256_hex(big)}), std::vector<std::string>{});
  EXPECT_EQ(store_.missing(bob_, {sha256_hex(big)}), std::vector<std::string>{sha256_hex(big)});
  EXPECT_EQ(take_project(alice_, project, {}), 0u);
  EXPECT_EQ(files_in(root_).size(), 2u);  // no temporary file left

  // A member stored without compression is left out; so is all of what is
  // no archive.
  const fs::path archive = scratch_.path() / "stored.zip";
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_TRUE(z);
  static const char kData[] = "plain";
  zip_int64_t index = zip_file_add(z, "plain.txt", zip_source_buffer(z, kData, 5, 0), 0);
  ASSERT_GE(index, 0);
  zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  ASSERT_EQ(zip_close(z), 0);
  // The only member is passed over, which is no error: the count is 0 and the call returns.
  EXPECT_EQ(take_project(alice_, archive, {}), 0u);
  const fs::path not_zip = scratch_.path() / "not.zip";
  test_support::write_file(not_zip, "PK no archive");
  EXPECT_THROW(take_project(alice_, not_zip, {}), std::runtime_error);
}

TEST_F(ContentStoreTest, LimitsRefuseWith413) {
  ServerLimits limits;
  limits.content_members = 1;
  try {
    take_archive(alice_, upload(scratch_.path(), {good("a"), good("b")}), limits);
    // FAIL() returns from the test and does not throw, so the handler below cannot mistake it for
    // a refusal.
    FAIL();
  } catch (const ContentRefused& e) {
    EXPECT_EQ(e.status(), 413);
  }
  // Back to the defaults, so that the second refusal can come from the size of the blob alone.
  limits = ServerLimits{};
  limits.content_blob_bytes = 1000;
  try {
    // The 5000 equal bytes pack to far less than 1000, so it is their unpacked size that is over
    // the limit.
    take_archive(alice_, upload(scratch_.path(), {good(std::string(5000, 'z'))}), limits);
    FAIL();
  } catch (const ContentRefused& e) {
    EXPECT_EQ(e.status(), 413);
  }
  // Neither refusal leaves a file: no member that was within the limit, and no temporary one.
  EXPECT_EQ(files_in(root_), std::vector<std::string>{});
}

TEST_F(ContentStoreTest, TokenSpacesAreSeparateAndNamedByNoToken) {
  take_archive(alice_, upload(scratch_.path(), {good("secret data")}), {});
  EXPECT_EQ(store_.missing(bob_, {sha256_hex("secret data")}), std::vector<std::string>{sha256_hex("secret data")});
  EXPECT_FALSE(store_.stat(bob_, sha256_hex("secret data")));
  EXPECT_NE(alice_, bob_);
  // Alice's space is the only entry: asking about Bob's content did not create a directory for
  // him.
  for (const auto& e : fs::directory_iterator(root_)) {
    EXPECT_EQ(e.path().filename().string().find("alice"), std::string::npos);
    EXPECT_EQ(e.path().filename().string(), alice_);
  }
}

TEST_F(ContentStoreTest, ADamagedBlobIsReplacedByTheNextUploadOfItsContent) {
  take_archive(alice_, upload(scratch_.path(), {good("whole")}), {});
  const fs::path blob = store_.blob_path(alice_, sha256_hex("whole"));
  // The header stays whole and only the last byte of the data is cut off, so stat has to compare
  // the length of the file with what it should be.
  fs::resize_file(blob, fs::file_size(blob) - 1);
  EXPECT_FALSE(store_.stat(alice_, sha256_hex("whole")));
  // stored is 1 without a call to forget() first, because a blob that stat does not accept does
  // not count as held.
  EXPECT_EQ(take_archive(alice_, upload(scratch_.path(), {good("whole")}), {}).stored, 1u);
  EXPECT_TRUE(store_.stat(alice_, sha256_hex("whole")));
}

TEST_F(ContentStoreTest, GarbageCollectionRemovesWhatNoManifestUsedLately) {
  take_archive(alice_, upload(scratch_.path(), {good("old"), good("used"), good("new")}), {});
  // Taken from the clock of file times, since that is what last_write_time compares and sets.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 40);
  fs::last_write_time(store_.blob_path(alice_, sha256_hex("old")), long_ago);
  fs::last_write_time(store_.blob_path(alice_, sha256_hex("used")), long_ago);
  // Lies beside a real blob under a name that is no digest, as a write broken off midway would
  // leave it. The sweep must find it by its age.
  const fs::path leftover = store_.blob_path(alice_, sha256_hex("new")).parent_path() / ".blob-leftover";
  test_support::write_file(leftover, "x");
  fs::last_write_time(leftover, long_ago);
  Manifest uses;  // an archive assembled from it: used now
  // The size has to be that of the contents, and "used" has 4 bytes, or the plan would be refused.
  uses.members.push_back(ManifestMember{"used.txt", sha256_hex("used"), 4, 0x5a210000, 0644});
  assemble(store_, alice_, uses, scratch_.path() / "task.zip");
  // Two go: the blob "old" and the leftover. "used" was just as old but was renewed by the
  // archive, and "new" was never aged.
  EXPECT_EQ(store_.collect_garbage(std::chrono::hours(24 * 30)), 2u);
  EXPECT_EQ(store_.missing(alice_, {sha256_hex("old"), sha256_hex("used"), sha256_hex("new")}),
            std::vector<std::string>{sha256_hex("old")});
}

// A disk on which the keeping threads of the idle class stop at their
// first blob (as on a machine the task keeps busy) until let go, and the
// blobs kept on other threads are counted.
class IdleStoppingDisk : public PosixDisk {
 public:
  // Runs on the thread that keeps the blob, so the scheduling class of the calling thread tells
  // the two groups apart. The counts in the test rely on one call for each blob.
  void start_writeback(int fd, uint64_t offset, uint64_t length) override {
    int policy = 0;
    sched_param param{};
    ::pthread_getschedparam(::pthread_self(), &policy, &param);
    MutexLock lock(mutex_);
    if (policy == SCHED_IDLE) {
      // Counted and announced before the wait, so that the test can see the thread has arrived.
      // The count never goes down, not even after let_go().
      ++idle_stopped_;
      cv_.notify_all();
      while (!let_go_) cv_.wait(mutex_);
    } else {
      ++others_;
      cv_.notify_all();
    }
    // The real work is done without the lock, so that threads do not hold one another up on the
    // disk.
    lock.unlock();
    PosixDisk::start_writeback(fd, offset, length);
  }
  // Waits up to 30 s until `done` holds of (idle threads stopped, blobs kept by others).
  bool wait(const std::function<bool(size_t, size_t)>& done) {
    MutexLock lock(mutex_);
    const auto deadline = CondVar::Clock::now() + std::chrono::seconds(30);
    // `done` is called with the mutex held and must not call back into this disk. After a timeout
    // it is asked once more, since the last change may have come just at the deadline.
    while (!done(idle_stopped_, others_))
      if (!cv_.wait_until(mutex_, deadline)) return done(idle_stopped_, others_);
    return true;
  }
  void let_go() {
    MutexLock lock(mutex_);
    let_go_ = true;
    // Wakes all who wait, because more than one idle thread may be stopped.
    cv_.notify_all();
  }

 private:
  Mutex mutex_;
  CondVar cv_;
  size_t idle_stopped_ GUARDED_BY(mutex_) = 0;
  size_t others_ GUARDED_BY(mutex_) = 0;
  bool let_go_ GUARDED_BY(mutex_) = false;
};

// The content of a project sent whole is kept on threads of the idle
// class; a submission asking what the space lacks has the keeping go on at
// the caller's priority, so that it ends however busy the machine is.
TEST(ContentStoreKeeping, GoesOnAtItsOwnPriorityOnceTheSpaceIsAskedAbout) {
  TempPath scratch{make_temp_dir()};
  // Declared before the store, which works on it and therefore has to be destroyed first.
  IdleStoppingDisk disk;
  FileContentStore store(scratch.path() / "content", disk);
  const std::string space = content_space_of("alice-token");
  std::vector<std::pair<std::string, std::string>> members;
  // The contents all differ, so 100 members make 100 blobs and the counts below come out exactly.
  for (int i = 0; i < 100; ++i) members.emplace_back("f" + std::to_string(i) + ".txt", "contents " + std::to_string(i));
  const fs::path project = upload(scratch.path(), members);
  // Needs a thread of its own, because the call cannot return while two of its blobs are held up.
  auto keeping = std::async(std::launch::async, [&] { return store.take_project(space, *FileBody::open(project), {}); });
  ASSERT_TRUE(disk.wait([](size_t idle, size_t) { return idle == 2; }));  // both idle threads stopped
  // This question is what moves the keeping to the caller's priority. "contents 0" may be one of
  // the blobs held up, so only the last answer is checked.
  EXPECT_EQ(store.missing(space, {sha256_hex("contents 0"), sha256_hex("absent")}).back(), sha256_hex("absent"));
  // Of the 100 blobs the two stopped threads hold one each, which leaves 98 for the others.
  const bool rest_kept = disk.wait([](size_t, size_t others) { return others == 98; });
  // Let go before the result is checked, and in either case, since keeping.get() would otherwise
  // wait for ever.
  disk.let_go();
  EXPECT_TRUE(rest_kept);
  // The two blobs held up are finished too once their threads go on, so none is lost or counted
  // twice.
  EXPECT_EQ(keeping.get(), 100u);
  EXPECT_TRUE(store.missing(space, {sha256_hex("contents 99")}).empty());
}

}  // namespace
}  // namespace brenlo::server
