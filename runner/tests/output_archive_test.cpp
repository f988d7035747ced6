/*
 * Checks which files of a work directory end up in the archive of a run's results. Each test fills
 * a directory, and most take an inventory of it, let files appear as a run would, and pass both to
 * zip_new_files. The inventory must be taken before the run's files are written, since whatever it
 * lacks may count as new. The archive is then read back with libzip or the helpers built for it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utime.h>
#include <zip.h>

#include <algorithm>

#include "common/temp_file.h"
#include "common/tests/test_support.h"
#include "runner/output/output_archive.h"
#include "runner/workspace/work_dir.h"

namespace brenlo::runner {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;
using test_support::zip_member;
using test_support::zip_member_names;

// Of all the files written after the inventory only four are packed. A file that was merely
// changed stays out, as do "venv", "__pycache__" and ".local" trees, compiled Python files, links
// and the fifo.
TEST(ZipNewFiles, PacksOnlyNewFilesLessExclusionsAndLinks) {
  TempPath work(make_temp_dir());
  TempPath outside(make_temp_dir());
  write_file(work.path() / "main.py", "print(1)");
  write_file(work.path() / "data" / "old.txt", "old");
  write_file(work.path() / "venv" / "old-in-venv.txt", "");
  std::set<std::string> inventory = take_inventory(work.path());

  // What the run does.
  write_file(work.path() / "data" / "old.txt", "changed");
  write_file(work.path() / "results" / "deep" / "new.txt", "new");
  write_file(work.path() / "caf\xC3\xA9" / "r\xC3\xA9sum\xC3\xA9.txt", "utf8");
  write_file(work.path() / "venv" / "lib" / "x.py", "");
  write_file(work.path() / "Venv" / "kept.txt", "capital");
  write_file(work.path() / "sub" / "venv" / "skipped.txt", "");
  write_file(work.path() / "__pycache__" / "m.cpython-311.pyc", "");
  write_file(work.path() / "pkg" / "__pycache__" / "x.txt", "");
  write_file(work.path() / ".local" / "lib" / "site.py", "");
  write_file(work.path() / "compiled.pyc", "");
  write_file(work.path() / "optimised.pyo", "");
  write_file(work.path() / ".hidden", "hidden files are new files too");
  write_file(outside.path() / "secret.txt", "host file");
  write_file(outside.path() / "dir" / "inner.txt", "host dir");
  // The links lead to a file, a directory and nothing at all outside the work directory. Following
  // them would put files of the host into the results.
  fs::create_symlink(outside.path() / "secret.txt", work.path() / "link.txt");
  fs::create_symlink(outside.path() / "dir", work.path() / "linkdir");
  fs::create_symlink(outside.path() / "missing", work.path() / "dangling");
  // Opening a fifo to read blocks until somebody writes to it, so packing must pass it over by its
  // type and not try to open it.
  ASSERT_EQ(mkfifo((work.path() / "fifo").c_str(), 0600), 0);

  TempPath archive(zip_new_files(work.path(), inventory));
  EXPECT_EQ(archive.path().extension(), ".zip");
  EXPECT_EQ(test_support::mode_of(archive.path()), 0600u);
  std::vector<std::string> expected = {".hidden", "Venv/kept.txt", "caf\xC3\xA9/r\xC3\xA9sum\xC3\xA9.txt",
                                       "results/deep/new.txt"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(zip_member_names(archive.path()), expected);

  EXPECT_EQ(zip_member(archive.path(), "results/deep/new.txt"), "new");
  zip_t* za = zip_open(archive.path().c_str(), ZIP_RDONLY, nullptr);
  ASSERT_NE(za, nullptr);
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st), 0);
    // Checked for each entry, because the method is stored per file in a ZIP archive.
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  }
  // Closes the archive without writing anything back.
  zip_discard(za);
}

// The two walks keep their own rules on purpose: the inventory leaves out
// "venv" in any letter case, the search for new files only "venv" itself,
// so what a project brings in a "Venv" directory comes back as new.
TEST(ZipNewFiles, AProjectsVenvWithACapitalComesBackAsNew) {
  TempPath work(make_temp_dir());
  write_file(work.path() / "main.py", "print(1)");
  write_file(work.path() / "Venv" / "brought.txt", "b");
  write_file(work.path() / "VENV" / "also.txt", "a");
  write_file(work.path() / "venv" / "stays.txt", "s");
  std::set<std::string> inventory = take_inventory(work.path());
  EXPECT_EQ(inventory, std::set<std::string>{"main.py"});
  TempPath archive(zip_new_files(work.path(), inventory));
  // "VENV" comes before "Venv" because names compare by byte and "E" is less than "e".
  EXPECT_EQ(zip_member_names(archive.path()), (std::vector<std::string>{"VENV/also.txt", "Venv/brought.txt"}));
}

// By default libzip leaves no file behind for an archive without entries, so this case does not
// come out right by itself.
TEST(ZipNewFiles, NothingNewGivesAValidEmptyArchive) {
  TempPath work(make_temp_dir());
  write_file(work.path() / "main.py", "print(1)");
  std::set<std::string> inventory = take_inventory(work.path());
  TempPath archive(zip_new_files(work.path(), inventory));
  EXPECT_TRUE(zip_member_names(archive.path()).empty());
}

TEST(ZipNewFiles, AFileDatedBefore1980FailsAndLeavesNoArchive) {
  TempPath work(make_temp_dir());
  write_file(work.path() / "old.txt", "x");
  // 100000 seconds after the epoch is 2 January 1970, while the time stamps of a ZIP entry begin
  // in 1980.
  struct utimbuf times = {100000, 100000};
  ASSERT_EQ(utime((work.path() / "old.txt").c_str(), &times), 0);
  // Named apart from what other programs make in the temporary directory
  // meanwhile.
  const std::string prefix = "brenlo-old-file-test-" + std::to_string(::getpid()) + "-";
  auto archives = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
      if (e.path().filename().string().starts_with(prefix)) ++n;
    return n;
  };
  // With an empty inventory old.txt counts as new, so it reaches the packing step and its date
  // makes that step throw.
  EXPECT_THROW(zip_new_files(work.path(), {}, prefix), std::runtime_error);
  // The caller gets no path when the call throws, so a half-made archive would have nobody left to
  // delete it.
  EXPECT_EQ(archives(), 0u);
}

}  // namespace
}  // namespace brenlo::runner
