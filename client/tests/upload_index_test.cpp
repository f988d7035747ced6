/*
 * Checks the on-disk digest index and the wording of the upload summary. The index tests rest on
 * one trick: plant() stores a false digest for main.py, so getting that digest back means the
 * index answered, while the true one means the file was read. Both plant() and digests() open the
 * index anew and save it, so the calls share state only through the file on disk, as separate
 * client runs would. A file has to be aged before it is planted, because record() passes over
 * files modified in the last two seconds.
 */
#include "client/upload_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "client/content_submit.h"
#include "common/sha256.h"
#include "common/temp_file.h"
#include "common/tests/test_support.h"

namespace brenlo::client {
namespace {

namespace fs = std::filesystem;

const std::string kFake(64, 'f');  // a digest no file here has: seen only when the index answers

// Dates a file an hour back, so that the index records it.
void age(const fs::path& path) {
  // utimes() takes the access time first and the modification time second; both get the same value
  // here.
  struct timeval times[2];
  ::gettimeofday(&times[0], nullptr);
  // An hour is well beyond the two seconds that record() looks back. The change time still becomes
  // the present, since utimes() cannot set it, but record() holds only the modification time
  // against its limit.
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

class UploadIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::write_file(project_ / "main.py", "print(1)\n");
    test_support::write_file(project_ / "data" / "a.csv", "1,2,3\n");
    age(project_ / "main.py");
    age(project_ / "data" / "a.csv");
  }

  // The project's digests as a client run sees them with the index on disk,
  // which it then saves.
  std::vector<std::string> digests() {
    // Loading, hashing and saving with a fresh object makes each call see just what the previous
    // one left on disk.
    UploadIndex index(index_file_);
    std::vector<std::string> found = project_digests(list_project(project_ / "main.py"), index);
    index.save(project_);
    return found;
  }

  // Plants `digest` as the index's word on main.py, as it is now.
  void plant(const std::string& digest) {
    // Only main.py is recorded here, and save() drops loaded rows below project_ that were not
    // recorded again. After a plant the index therefore has no row for data/a.csv, which must be
    // hashed for real.
    UploadIndex index(index_file_);
    struct stat st;
    ASSERT_EQ(::stat((project_ / "main.py").c_str(), &st), 0);
    index.record(project_ / "main.py", st, digest);
    ASSERT_TRUE(index.save(project_));
  }

  // Declared first because project_ and index_file_ are initialised from it, and members are
  // initialised in order of declaration.
  TempPath scratch_{make_temp_dir()};
  fs::path project_ = scratch_.path() / "project";
  fs::path index_file_ = scratch_.path() / "upload_index.json";
};

TEST_F(UploadIndexTest, AnUnchangedFileIsNotReadAgain) {
  plant(kFake);
  std::vector<std::string> found = digests();
  EXPECT_EQ(found[1], kFake);  // data/a.csv comes first, main.py second
  EXPECT_EQ(found[0], sha256_hex("1,2,3\n"));
  EXPECT_EQ(test_support::mode_of(index_file_), 0600u);
}

TEST_F(UploadIndexTest, ChangesThatTheStatSeesMakeTheFileReadAgain) {
  const fs::path main = project_ / "main.py";
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string contents;
  };
  // The first case keeps the nine bytes but moves the modification time. The second moves the time
  // alone, so the file is read again although its true digest is the old one.
  const Case cases[] = {
      {"edited, same size", [&] { test_support::write_file(main, "print(2)\n"); }, "print(2)\n"},
      {"touched, same contents", [&] { ::utimes(main.c_str(), nullptr); }, "print(1)\n"},
      {"replaced by another file, same size and time",
       [&] {
         // Taken before the replacement exists, so that its times can be copied to the nanosecond.
         // Size and modification time then agree with the planted row, and the inode and change
         // time are left to give the new file away.
         struct stat st;
         ::stat(main.c_str(), &st);
         test_support::write_file(project_ / "other", "print(3)\n");
         struct timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, (project_ / "other").c_str(), times, 0);
         fs::rename(project_ / "other", main);
       },
       "print(3)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::write_file(main, "print(1)\n");
    // Without this, record() would refuse the file just written, nothing would be planted, and the
    // case would pass without testing the index.
    age(main);
    plant(kFake);
    c.change();
    EXPECT_EQ(digests()[1], sha256_hex(c.contents));
  }
}

TEST_F(UploadIndexTest, ADamagedOrMissingIndexIsRebuiltSilently) {
  // In turn: no text, JSON cut short, an array where an object belongs, a row of the wrong length,
  // a row of seven with wrong types, and raw bytes. The last needs its length of 10 spelled out,
  // as the string would otherwise end at the leading NUL.
  const std::string damaged[] = {"", "{", "[]", "{\"version\": 1, \"files\": [[1, 2]]}",
                                 "{\"version\": 1, \"files\": [[\"x\", \"y\", 1, 2, 3, 4, \"z\"]]}",
                                 std::string("\0\xff garbage", 10)};
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    test_support::write_file(index_file_, text);
    EXPECT_EQ(digests()[1], sha256_hex("print(1)\n"));
    plant(kFake);  // rebuilt: it answers again
    EXPECT_EQ(digests()[1], kFake);
  }
  fs::remove(index_file_);
  EXPECT_EQ(digests()[1], sha256_hex("print(1)\n"));
}

TEST_F(UploadIndexTest, AFileChangedJustNowIsNotRecorded) {
  test_support::write_file(project_ / "main.py", "print(1)\n");  // dated now
  // The save inside still succeeds; it writes an index that has no row for main.py.
  plant(kFake);
  EXPECT_EQ(digests()[1], sha256_hex("print(1)\n"));
}

TEST_F(UploadIndexTest, EntriesOfOtherProjectsStayAndDeletedFilesGo) {
  digests();
  test_support::write_file(scratch_.path() / "elsewhere" / "x.py", "x");
  age(scratch_.path() / "elsewhere" / "x.py");
  {
    // This object loads the rows of the first project and saves for another directory, so those
    // rows must be carried over rather than replaced.
    UploadIndex other(index_file_);
    project_digests(list_project(scratch_.path() / "elsewhere" / "x.py"), other);
    other.save(scratch_.path() / "elsewhere");
  }
  fs::remove(project_ / "data" / "a.csv");
  // The row of a.csv is loaded but not recorded again, and it lies below project_, so this save
  // leaves it out. The row of x.py lies outside and stays.
  digests();
  const std::string text = test_support::read_file(index_file_);
  EXPECT_NE(text.find("x.py"), std::string::npos);
  EXPECT_NE(text.find("main.py"), std::string::npos);
  EXPECT_EQ(text.find("a.csv"), std::string::npos);
}

TEST(SentSummary, SaysWhatWasSentOnOneLine) {
  // Counts are grouped by thousands and sizes use decimal units: 1,200,000 bytes read as 1.2 MB.
  EXPECT_EQ(sent_summary(3, 2004, 1'200'000, 198'000'000, true),
            "📦 Sent 3 of 2,004 files (1.2 MB of 198 MB); the rest was already on the server.");
  EXPECT_EQ(sent_summary(0, 1, 0, 999, true),
            "📦 Sent 0 of 1 files (0 B of 999 B); the rest was already on the server.");
  EXPECT_EQ(sent_summary(1, 1'000'000, 2'500'000'000, 12'345, true),
            "📦 Sent 1 of 1,000,000 files (2.5 GB of 12 kB); the rest was already on the server.");
}

TEST(SentSummary, NamesWhatTheServerHadOnlyWhenItHadSomething) {
  EXPECT_EQ(sent_summary(2, 2, 417, 417, false), "📦 Sent 2 of 2 files (417 B of 417 B).");
  // Two files of one content, sent once: the server had nothing.
  EXPECT_EQ(sent_summary(1, 2, 10, 20, false), "📦 Sent 1 of 2 files (10 B of 20 B).");
}

}  // namespace
}  // namespace brenlo::client
