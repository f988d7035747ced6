/*
 * Packs small project trees with zip_project and reads the archives back to see what went in. The
 * start file decides the project directory, its parent, and the entry name, and the walk below it
 * applies the built-in exclusions. Names that are left out cost nothing, while a wanted file that
 * cannot be packed fails the whole run rather than going missing. A separate table checks which
 * directories are reported as risky to send.
 */
#include "client/project_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <vector>

#include "client/usage_error.h"
#include "common/temp_file.h"
#include "common/tests/test_support.h"

namespace brenlo::client {
namespace {

namespace fs = std::filesystem;

using test_support::zip_member;

void write(const fs::path& path, const std::string& text = "x") { test_support::write_file(path, text); }

// A set makes the comparison independent of the order in which the members were packed.
std::set<std::string> members(const fs::path& archive) {
  std::vector<std::string> names = test_support::zip_member_names(archive);
  return {names.begin(), names.end()};
}

class ProjectArchiveTest : public ::testing::Test {
 protected:
  TempPath dir{make_temp_dir()};
  fs::path project = dir.path() / "proj";
};

TEST(ExclusionRules, SingleNames) {
  // Three spellings of venv are excluded, while "__pycache__" and "site-packages" must match
  // exactly. ".dist-info" counts only at the end of a name, and any leading dot excludes.
  for (const char* name : {"venv", "VENV", "Venv", "__pycache__", "site-packages", "numpy-1.0.dist-info", ".git",
                           ".venv", "."})
    EXPECT_TRUE(is_excluded_dir_name(name)) << name;
  for (const char* name : {"data", "venv2", "myvenv", "__PYCACHE__", "Site-Packages", "dist-info.d", "src"})
    EXPECT_FALSE(is_excluded_dir_name(name)) << name;
  for (const char* name : {".env", ".gitignore", "mod.pyc", "x.cpython-311.pyc"})
    EXPECT_TRUE(is_excluded_file_name(name)) << name;
  for (const char* name : {"main.py", "mod.pyo", "pyc", "a.pyc.txt", "data.csv"})
    EXPECT_FALSE(is_excluded_file_name(name)) << name;
}

TEST_F(ProjectArchiveTest, EveryKindOfExcludedName) {
  write(project / "main.py", "print(1)\n");
  write(project / "data" / "input.txt", "hello");
  write(project / ".hidden");
  write(project / ".git" / "config");
  write(project / "venv" / "a.py");
  write(project / "VENV" / "b.py");
  write(project / "Venv" / "lib" / "c.py");
  write(project / "__pycache__" / "main.cpython-311.pyc");
  write(project / "lib" / "site-packages" / "pkg.py");
  write(project / "lib" / "numpy-1.26.dist-info" / "METADATA");
  write(project / "mod.pyc");
  write(project / "data" / "deep" / ".secret");
  ProjectArchive packed = zip_project(project / "main.py");
  // Excluded directories are dropped whole at any depth, so "lib" vanishes because both its
  // children are excluded, while "data" keeps input.txt and loses ".secret".
  EXPECT_EQ(members(packed.archive), (std::set<std::string>{"main.py", "data/input.txt"}));
  EXPECT_EQ(zip_member(packed.archive, "data/input.txt"), "hello");
  EXPECT_EQ(packed.entry, "main.py");
  EXPECT_EQ(packed.project_dir, project);
  EXPECT_EQ(packed.archive.extension(), ".zip");
}

TEST_F(ProjectArchiveTest, PyoIsPackedAndTheArchiveGoesWithItsOwner) {
  write(project / "main.py");
  write(project / "old.pyo");
  fs::path archive;
  {
    ProjectArchive packed = zip_project(project / "main.py");
    // Copied out of the inner scope, so the path can still be checked once the owner is gone.
    archive = packed.archive;
    EXPECT_EQ(members(archive), (std::set<std::string>{"main.py", "old.pyo"}));
  }
  EXPECT_FALSE(fs::exists(archive));
  // The archive sits in a temporary directory of its own, which must go too.
  EXPECT_FALSE(fs::exists(archive.parent_path()));
}

TEST_F(ProjectArchiveTest, ProgressCountsTheBytesOfThePackedFilesOnly) {
  write(project / "main.py", std::string(10, 'm'));
  write(project / "data" / "big.bin", std::string(3000, 'b'));
  write(project / "venv" / "lib.py", std::string(500, 'v'));  // not packed
  write(project / ".hidden", std::string(700, 'h'));         // not packed
  std::vector<uint64_t> reports;
  ProjectArchive archive =
      zip_project(project / "main.py", kProjectPackLevel, [&](uint64_t done) { reports.push_back(done); });
  // Each report is the running total after a file: 3000 for big.bin, then 3000 + 10 with main.py.
  // The 500 and 700 bytes of the excluded files are not counted.
  EXPECT_EQ(reports, (std::vector<uint64_t>{3000, 3010}));
  EXPECT_EQ(members(archive.archive), (std::set<std::string>{"data/big.bin", "main.py"}));
}

TEST_F(ProjectArchiveTest, RelativeStartFileFromAnotherDirectory) {
  write(project / "sub" / "run.py");
  write(project / "top.py");
  fs::path cwd = fs::current_path();
  // The relative path resolves against the working directory, which belongs to the whole process,
  // so it is put back before the checks.
  fs::current_path(project);
  ProjectArchive packed = zip_project("sub/run.py");
  fs::current_path(cwd);
  EXPECT_EQ(packed.entry, "run.py");
  EXPECT_EQ(packed.project_dir, project / "sub");
  // top.py lies above the start file's directory and therefore outside the project.
  EXPECT_EQ(members(packed.archive), (std::set<std::string>{"run.py"}));
}

TEST_F(ProjectArchiveTest, HiddenOrVenvProjectDirectoryIsStillPacked) {
  write(dir.path() / ".hidden" / "venv" / "main.py");
  ProjectArchive packed = zip_project(dir.path() / ".hidden" / "venv" / "main.py");
  // The exclusion rules apply to names below the project directory, not to the path that leads to
  // it.
  EXPECT_EQ(members(packed.archive), (std::set<std::string>{"main.py"}));
}

TEST_F(ProjectArchiveTest, HiddenStartFileIsNotPackedButIsTheEntry) {
  write(project / ".main.py");
  write(project / "other.py");
  ProjectArchive packed = zip_project(project / ".main.py");
  EXPECT_EQ(packed.entry, ".main.py");
  // The built-in rule for hidden files applies even to the start file, unlike a rule from
  // .brenloignore, which cannot remove it.
  EXPECT_EQ(members(packed.archive), (std::set<std::string>{"other.py"}));
}

TEST_F(ProjectArchiveTest, MissingOrDirectoryStartFileIsAUsageError) {
  fs::create_directories(project);
  // The second path exists but is a directory, and gets the same message as a missing file.
  for (fs::path start : {project / "nope.py", project}) {
    try {
      zip_project(start);
      FAIL() << start;
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()), "Entry-File existiert nicht: " + start.lexically_normal().string());
    }
  }
}

TEST_F(ProjectArchiveTest, SymbolicLinks) {
  write(project / "main.py");
  write(dir.path() / "outside" / "secret.txt", "outside");
  write(dir.path() / "real.txt", "real contents");
  fs::create_directory_symlink(dir.path() / "outside", project / "linked_dir");
  fs::create_symlink(dir.path() / "real.txt", project / "linked_file.txt");
  ProjectArchive packed = zip_project(project / "main.py");
  // A link to a file is packed with the contents of its target under the link's own name. A link
  // to a directory is not followed, so secret.txt stays out.
  EXPECT_EQ(members(packed.archive), (std::set<std::string>{"main.py", "linked_file.txt"}));
  EXPECT_EQ(zip_member(packed.archive, "linked_file.txt"), "real contents");
}

TEST_F(ProjectArchiveTest, DanglingLinkIsAnError) {
  write(project / "main.py");
  fs::create_symlink(dir.path() / "gone", project / "broken");
  // An unexcluded link without a target stops the packing, so the user learns that a file is
  // missing from the project.
  EXPECT_THROW(zip_project(project / "main.py"), std::runtime_error);
  // A dangling link with an excluded name is never looked at.
  fs::remove(project / "broken");
  fs::create_symlink(dir.path() / "gone", project / ".broken");
  EXPECT_NO_THROW(zip_project(project / "main.py"));
}

TEST_F(ProjectArchiveTest, UnlistableSubdirectoryIsSkipped) {
  // Root ignores permission bits, so the directory would be listed and the case would prove
  // nothing.
  if (geteuid() == 0) GTEST_SKIP() << "root lists every directory";
  write(project / "main.py");
  write(project / "locked" / "a.txt");
  fs::permissions(project / "locked", fs::perms::none);
  ProjectArchive packed = zip_project(project / "main.py");
  // Access is given back so that the temporary tree can be listed and removed again.
  fs::permissions(project / "locked", fs::perms::owner_all);
  EXPECT_EQ(members(packed.archive), (std::set<std::string>{"main.py"}));
}

TEST_F(ProjectArchiveTest, UnreadableFileIsAnError) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write(project / "main.py");
  write(project / "private.txt");
  fs::permissions(project / "private.txt", fs::perms::none);
  // Unlike the locked directory above, a file that was listed but cannot be read is an error.
  EXPECT_THROW(zip_project(project / "main.py"), std::runtime_error);
}

TEST_F(ProjectArchiveTest, FileBefore1980IsAnError) {
  write(project / "main.py");
  write(project / "old.txt");
  // Zip timestamps begin in 1980. Sixty years of 365 days reach back before that for any clock
  // reading up to 2039.
  fs::last_write_time(project / "old.txt", fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 60));
  EXPECT_THROW(zip_project(project / "main.py"), std::runtime_error);
}


TEST(RiskyProjectDir, TheRootSystemAndHomeDirectoriesAreNamed) {
  TempPath dir(make_temp_dir());
  const fs::path home = dir.path() / "me";
  fs::create_directories(home / "project");
  // Everything below /etc and /usr counts as a system directory, whereas /tmp and /opt count only
  // themselves: "/opt/tool" is fine. "/var/tmp/build" is let through although "/var/lib/x" is not.
  // A home directory is risky itself, but a project inside it is not.
  const struct {
    fs::path dir;
    const char* reason;
  } cases[] = {
      {"/", "the root directory"},
      {"/etc", "a system directory"},
      {"/etc/ssh", "a system directory"},
      {"/usr/local/bin", "a system directory"},
      {"/var", "a system directory"},
      {"/var/lib/x", "a system directory"},
      {"/bin", "a system directory"},
      {"/home", "a system directory"},
      {"/tmp", "a system directory"},
      {"/opt", "a system directory"},
      {"/home/bob", "a home directory"},
      {"/Users/bob", "a home directory"},
      {home, "your home directory"},
      {home / "project" / "..", "your home directory"},
      {home / "project", ""},
      {"/var/tmp/build", ""},
      {"/opt/tool", ""},
      {"/home/bob/project", ""},
      {dir.path(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(risky_project_dir(c.dir, home), c.reason) << c.dir;
  // Through a symbolic link, the directory it names.
  fs::create_directory_symlink("/etc", dir.path() / "etc-link");
  EXPECT_EQ(risky_project_dir(dir.path() / "etc-link", home), "a system directory");
  // With no home directory known, the place of the path directly under /home is enough.
  EXPECT_EQ(risky_project_dir("/home/bob", ""), "a home directory");
}

}  // namespace
}  // namespace brenlo::client
