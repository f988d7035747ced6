/*
 * Checks which files of an earlier run's work directory may serve the next project. stamp_work_dir
 * records each file's state and digest; files_in_place, reusable_files and members_in_place
 * compare that record with the disk and with the wanted digests, and reconcile_work_dir removes
 * whatever does not fit. The tests alter a stamped directory or the wanted list and compare what
 * stays. wanted_files, which turns archive member names into the paths to look for, is tested by
 * itself.
 */
#include "runner/workspace/kept_work_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "common/sha256.h"
#include "common/temp_file.h"
#include "common/tests/test_archive.h"
#include "common/tests/test_support.h"

namespace brenlo::runner {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// A work directory as the runner leaves it: main.py, data/a.csv and
// data/deep/b.txt written and stamped.
class KeptWorkDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [path, contents] : project_) {
      write_file(dir_ / path, contents);
      wanted_[path] = sha256_hex(contents);
    }
    // Stamped only after all the files are written, since a later write would make the record out
    // of date. The assertion below stops a test that would otherwise run on an incomplete record.
    kept_ = stamp_work_dir(dir_, wanted_);
    ASSERT_EQ(kept_.files.size(), project_.size());
  }

  const std::map<std::string, std::string> project_ = {
      {"main.py", "print('hi')\n"}, {"data/a.csv", "1,2\n"}, {"data/deep/b.txt", "bee\n"}};
  // Must stay above dir_, whose initialiser reads its path.
  TempPath scratch_{make_temp_dir()};
  fs::path dir_ = scratch_.path() / "work";
  std::map<std::string, std::string> wanted_;
  KeptWorkDir kept_;
};

struct Change {
  const char* what;
  std::function<void(const fs::path&)> apply;
  std::set<std::string> left;  // of the three files
};

const std::vector<Change> kChanges = {
    {"nothing", [](const fs::path&) {}, {"data/a.csv", "data/deep/b.txt", "main.py"}},
    {"contents changed, modification time put back",
     [](const fs::path& d) {
       // Both texts have 12 bytes and the old times are put back, so size and modification time
       // give nothing away. The change time does: writing the file moves it, and utimensat cannot
       // set it back.
       struct stat st;
       ::stat((d / "main.py").c_str(), &st);
       write_file(d / "main.py", "print('HI')\n");  // the same size
       const struct timespec times[2] = {st.st_atim, st.st_mtim};
       ::utimensat(AT_FDCWD, (d / "main.py").c_str(), times, 0);
     },
     {"data/a.csv", "data/deep/b.txt"}},
    {"mode changed", [](const fs::path& d) { ::chmod((d / "data/a.csv").c_str(), 0755); },
     {"data/deep/b.txt", "main.py"}},
    {"a hard link made to it", [](const fs::path& d) { ::link((d / "data/a.csv").c_str(), (d / "link").c_str()); },
     {"data/deep/b.txt", "main.py"}},
    {"replaced by a link to a file outside",
     [](const fs::path& d) {
       fs::remove(d / "main.py");
       fs::create_symlink("/etc/hostname", d / "main.py");
     },
     {"data/a.csv", "data/deep/b.txt"}},
    {"a directory replaced by a link",
     [](const fs::path& d) {
       // Through the link, data/deep/b.txt would now be looked up in /etc. The path must not count
       // as kept, and the clean-up has to remove the link itself without going through it.
       fs::remove_all(d / "data" / "deep");
       fs::create_directory_symlink("/etc", d / "data" / "deep");
     },
     {"data/a.csv", "main.py"}},
    {"a directory made unusable",
     [](const fs::path& d) { ::chmod((d / "data" / "deep").c_str(), 0); },
     {"data/a.csv", "main.py"}},
    {"the work directory itself made read-only",
     [](const fs::path& d) { ::chmod(d.c_str(), 0500); },
     {"data/a.csv", "data/deep/b.txt", "main.py"}},
    {"files, directories and a fifo made",
     [](const fs::path& d) {
       // None of these was stamped, so all have to go, the fifo and the empty directories
       // included, while the three project files stay.
       write_file(d / "out.bin", "made by the run");
       write_file(d / "data" / "new" / "x.txt", "made too");
       fs::create_directories(d / "venv" / "lib");
       ::mkfifo((d / "data" / "pipe").c_str(), 0600);
     },
     {"data/a.csv", "data/deep/b.txt", "main.py"}},
};

TEST_F(KeptWorkDirTest, OnlyFilesLeftAsTheRunnerWroteThemStayAndAllElseGoes) {
  for (const Change& c : kChanges) {
    SCOPED_TRACE(c.what);
    TempPath scratch(make_temp_dir());
    const fs::path dir = scratch.path() / "work";
    for (const auto& [path, contents] : project_) write_file(dir / path, contents);
    // The fixture's digests fit here because the same contents were written; only the stamps
    // belong to this new directory. A fresh one is made for each change, so no row sees the damage
    // of another.
    KeptWorkDir kept = stamp_work_dir(dir, wanted_);
    c.apply(dir);
    // What a fetch counts as in place before the reconciling: every file
    // left (a file it counts that the reconciling removes sends the
    // project whole, see check_sources in runner/execute_task.cpp).
    const std::set<std::string> in_place = files_in_place(kept, wanted_);
    for (const std::string& path : c.left) EXPECT_TRUE(in_place.count(path)) << path;
    // Root is not held back by a directory of mode 0 and may still find data/deep/b.txt in place,
    // so the exact comparison is made only for other users.
    if (::geteuid() != 0) {
      EXPECT_EQ(in_place, c.left);
    }
    EXPECT_EQ(reconcile_work_dir(kept, wanted_), c.left);
    // The files left are the very files the runner wrote, untouched.
    for (const std::string& path : c.left) {
      // lstat looks at the path itself and not at a link's target. Comparing with the stamp taken
      // before the change also catches a file that was written again with the same contents.
      struct stat st{};
      ASSERT_EQ(::lstat((dir / path).c_str(), &st), 0) << path;
      EXPECT_TRUE(stamp_of(st) == kept.files.at(path).stamp) << path << " was written again";
    }
    // What is left is the files kept, their directories and nothing else.
    std::map<std::string, std::string> expected;
    for (const std::string& path : c.left) {
      expected[path] = "file " + project_.at(path);
      // Adds each directory above the file: data/deep/b.txt gives data/deep and then data, and the
      // loop ends at the empty path.
      for (fs::path p = fs::path(path).parent_path(); !p.empty(); p = p.parent_path()) expected[p.string()] = "dir";
    }
    auto left = testing_util::snapshot(dir);
    for (auto it = left.begin(); it != left.end();) {
      // Directories no file is left in may stay: the project's own.
      if (it->second == "dir" && !expected.count(it->first) &&
          (it->first == "data" || it->first == "data/deep")) {
        // erase returns the next entry, so the iterator is advanced only in the other branch.
        it = left.erase(it);
      } else {
        ++it;
      }
    }
    EXPECT_EQ(left, expected);
    // Reconciling has to give the owner full access again, even in the row that made the directory
    // 0500.
    EXPECT_EQ(test_support::mode_of(dir), 0700u);
  }
}

TEST_F(KeptWorkDirTest, AFileTheNextProjectWantsOtherContentsOfGoes) {
  std::map<std::string, std::string> next = wanted_;
  // Three ways to drop out: data/a.csv is wanted with other contents, data/deep/b.txt is no longer
  // wanted, and new.txt is wanted but was never there. Only main.py is left.
  next["data/a.csv"] = sha256_hex("3,4\n");
  next.erase("data/deep/b.txt");
  next["new.txt"] = sha256_hex("new\n");
  EXPECT_EQ(reusable_files(kept_, next), std::set<std::string>{"main.py"});
  EXPECT_EQ(reconcile_work_dir(kept_, next), std::set<std::string>{"main.py"});
  EXPECT_FALSE(fs::exists(dir_ / "data" / "a.csv"));
  EXPECT_FALSE(fs::exists(dir_ / "data" / "deep"));  // no wanted file lies there
  EXPECT_EQ(read_file(dir_ / "main.py"), "print('hi')\n");
}

TEST_F(KeptWorkDirTest, MembersInPlaceOnlyWithinTheGroupAndWhenMostOfTheProjectIsThere) {
  kept_.group = "g1";
  const std::vector<std::string> names = {"main.py", "data/a.csv", "data/deep/b.txt", "new.txt"};
  std::vector<std::string> digests = {wanted_.at("main.py"), wanted_.at("data/a.csv"), wanted_.at("data/deep/b.txt"),
                                      sha256_hex("new\n")};
  // The last list holds the members' sizes: 12 + 4 + 4 of 24 bytes are in place, well over half.
  EXPECT_EQ(members_in_place(kept_, "g1", names, digests, {12, 4, 4, 4}),
            (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(members_in_place(kept_, "g2", names, digests, {12, 4, 4, 4}), std::vector<bool>(4, false));
  // An empty group name matches no better than a different one.
  EXPECT_EQ(members_in_place(kept_, "", names, digests, {12, 4, 4, 4}), std::vector<bool>(4, false));
  // Less than half of the bytes in place: the directory is not taken over.
  EXPECT_EQ(members_in_place(kept_, "g1", names, digests, {12, 4, 4, 100}), std::vector<bool>(4, false));
  // Changed since it was written: no longer in place.
  write_file(dir_ / "data/a.csv", "1,2\n");
  // Writing the same text again is enough to lose the file, as its stamp no longer fits. The other
  // two still make 16 of 24 bytes, so they stay in place.
  EXPECT_EQ(members_in_place(kept_, "g1", names, digests, {12, 4, 4, 4}),
            (std::vector<bool>{true, false, true, false}));
  // A path named twice: nothing is kept, nothing in place.
  EXPECT_EQ(members_in_place(kept_, "g1", {"main.py", "main.py"}, {digests[0], digests[0]}, {12, 12}),
            std::vector<bool>(2, false));
}

TEST(WantedFiles, PathsAsUnpackingWritesThemAndNoneWhenTheOrderWouldDecide) {
  // A leading slash and ".." are dropped, not resolved: "/abs/../b.py" becomes abs/b.py and not
  // b.py.
  EXPECT_EQ(wanted_files({"a.py", "/abs/../b.py", "c/./d.txt"}, {"1", "2", "3"}),
            (std::map<std::string, std::string>{{"a.py", "1"}, {"abs/b.py", "2"}, {"c/d.txt", "3"}}));
  EXPECT_EQ(wanted_files({"a.py", "a.py"}, {"1", "2"}), (std::map<std::string, std::string>{}));
  // "a" would have to be both a file and a directory, so the whole list is given up and not just
  // the clashing paths.
  EXPECT_EQ(wanted_files({"a", "a/b.txt"}, {"1", "2"}), (std::map<std::string, std::string>{}));
  EXPECT_EQ(wanted_files({"dir/"}, {"1"}), (std::map<std::string, std::string>{}));
  // One name without a digest: lists of unequal length give nothing.
  EXPECT_EQ(wanted_files({"a.py"}, {}), (std::map<std::string, std::string>{}));
}

}  // namespace
}  // namespace brenlo::runner
