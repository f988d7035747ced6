// The power-loss disk keeps exactly what was synced: per file its contents
// as of its last sync, per directory its names as of its last sync.
#include "common/disk/power_loss_disk.h"

#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "common/file_descriptor.h"
#include "common/temp_file.h"
#include "common/tests/test_support.h"

namespace brenlo {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

class PowerLossDiskTest : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return dir_.path() / name; }
  // Syncs the file's data through the disk.
  void sync(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A fatal assertion returns only from this helper, so the calling test still runs on after it.
    ASSERT_TRUE(fd);
    disk_->sync_data(fd.get(), path);
  }
  // Goes past the disk on purpose: the text reaches the file, but nothing tells disk_ that it was
  // synced.
  void append(const fs::path& path, const std::string& text) {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(write_fully(fd.get(), text.data(), text.size()), 0);
  }

  TempPath dir_{make_temp_dir()};
  // Members are initialized in the order of their declaration, so dir_ must stay above disk_. The
  // files are written before the disk is built over the directory, which makes them its starting
  // state.
  std::unique_ptr<PowerLossDisk> disk_ = [this] {
    write_file(at("before"), "there before");
    fs::create_directories(at("old/deeper"));
    write_file(at("old/deeper/file"), "old file");
    return std::make_unique<PowerLossDisk>(dir_.path());
  }();
};

TEST_F(PowerLossDiskTest, WhatWasThereBeforeCountsAsSynced) {
  disk_->lose_power();
  EXPECT_EQ(read_file(at("before")), "there before");
  EXPECT_EQ(read_file(at("old/deeper/file")), "old file");
  // Counts the top level only: "before" and "old".
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 2);
}

TEST_F(PowerLossDiskTest, AFileSyncedInASyncedDirectorySurvivesWithItsSyncedContents) {
  write_file(at("kept"), "synced part\n");
  sync(at("kept"));
  disk_->sync_directory(dir_.path());
  // The file's name and first line are already synced here, so only this second line may be lost.
  append(at("kept"), "written after the sync\n");
  disk_->lose_power();
  EXPECT_EQ(read_file(at("kept")), "synced part\n");
}

TEST_F(PowerLossDiskTest, WhatWasNeverSyncedIsGoneOrEmpty) {
  struct Case {
    const char* what;
    bool sync_file;
    bool sync_dir;
    bool exists;
    const char* contents;
  };
  // The file's sync decides about the contents, the directory's sync about the name. Without the
  // name the synced contents cannot be reached, so the second case ends like the first.
  const Case cases[] = {
      {"neither synced: the name is gone", false, false, false, ""},
      {"only the file synced: the name is gone", true, false, false, ""},
      {"only the directory synced: named, empty", false, true, true, ""},
      {"both: whole", true, true, true, "text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(at("new"), "text");
    if (c.sync_file) sync(at("new"));
    if (c.sync_dir) disk_->sync_directory(dir_.path());
    disk_->lose_power();
    EXPECT_EQ(fs::exists(at("new")), c.exists);
    if (c.exists) {
      EXPECT_EQ(read_file(at("new")), c.contents);
    }
    fs::remove(at("new"));
    // Without this sync the removal itself would not count, and a later power loss could bring
    // back the name that an earlier case had synced.
    disk_->sync_directory(dir_.path());
  }
}

TEST_F(PowerLossDiskTest, ARenameOrRemovalNotSyncedIsUndone) {
  write_file(at("draft"), "new contents");
  sync(at("draft"));
  // The draft's contents are synced but its directory is not, so the power loss takes back the
  // rename as well as the draft's own name.
  disk_->rename(at("draft"), at("before"));
  fs::remove(at("old/deeper/file"));
  disk_->lose_power();
  EXPECT_EQ(read_file(at("before")), "there before");
  EXPECT_FALSE(fs::exists(at("draft")));
  EXPECT_EQ(read_file(at("old/deeper/file")), "old file");

  // The same steps again, now with the directory synced after the rename. The draft has to be
  // written anew because the first power loss took it.
  write_file(at("draft"), "new contents");
  sync(at("draft"));
  disk_->rename(at("draft"), at("before"));
  disk_->sync_directory(dir_.path());
  disk_->lose_power();
  EXPECT_EQ(read_file(at("before")), "new contents");
  EXPECT_FALSE(fs::exists(at("draft")));
}

TEST_F(PowerLossDiskTest, ANewDirectoryKeepsOnlyWhatItsOwnSyncNamed) {
  fs::create_directories(at("made/inner"));
  write_file(at("made/inner/file"), "deep");
  sync(at("made/inner/file"));
  // This records the name "made" in the top directory but not the names inside "made", so "made"
  // comes back empty even though the file below it was synced.
  disk_->sync_directory(dir_.path());
  disk_->lose_power();
  EXPECT_TRUE(fs::is_directory(at("made")));
  EXPECT_FALSE(fs::exists(at("made/inner")));

  fs::create_directories(at("made/inner"));
  write_file(at("made/inner/file"), "deep");
  sync(at("made/inner/file"));
  disk_->sync_directory(at("made/inner"));
  // Each directory's sync covers its own names only, so both levels need one. The top directory
  // needs none this time, as it has held the name "made" since the first round.
  disk_->sync_directory(at("made"));
  disk_->lose_power();
  EXPECT_EQ(read_file(at("made/inner/file")), "deep");
}

TEST_F(PowerLossDiskTest, SyncsAfterTheCutDoNotCount) {
  write_file(at("late"), "late");
  // Both syncs below fall between cut_power and lose_power, so neither is recorded. The second
  // half shows that lose_power also ends the cut.
  disk_->cut_power();
  sync(at("late"));
  disk_->sync_directory(dir_.path());
  disk_->lose_power();
  EXPECT_FALSE(fs::exists(at("late")));
  // Once back, syncs count again.
  write_file(at("late"), "late");
  sync(at("late"));
  disk_->sync_directory(dir_.path());
  disk_->lose_power();
  EXPECT_EQ(read_file(at("late")), "late");
}

TEST_F(PowerLossDiskTest, ModeAndTimeAreThoseOfTheSync) {
  write_file(at("blob"), "data");
  fs::permissions(at("blob"), fs::perms::owner_read, fs::perm_options::replace);
  // A time two days back cannot be mistaken for the moment at which the file is written or
  // restored.
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(at("blob"), when);
  sync(at("blob"));
  disk_->sync_directory(dir_.path());
  disk_->lose_power();
  EXPECT_EQ(test_support::mode_of(at("blob")), 0400u);
  EXPECT_EQ(fs::last_write_time(at("blob")), when);
}

TEST_F(PowerLossDiskTest, WritingAFileSyncedAndReplacingItAreWholeOrNothing) {
  // The text goes to a temporary name and is then renamed over the target. This call leaves the
  // directory unsynced, whereas replace_file below makes the rename last too.
  disk_->write_file_synced(at(temp_name("x")), at("before"), "replaced");
  disk_->lose_power();
  EXPECT_EQ(read_file(at("before")), "there before");  // the rename was not synced
  disk_->replace_file(at(temp_name("x")), at("before"), "replaced");
  disk_->lose_power();
  EXPECT_EQ(read_file(at("before")), "replaced");
  EXPECT_FALSE(fs::exists(at(temp_name("x"))));
}

}  // namespace
}  // namespace brenlo
