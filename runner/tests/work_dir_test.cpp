#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/temp_file.h"
#include "common/zip_writer.h"
#include "runner/tests/test_util.h"
#include "runner/work_dir.h"

namespace brenlo {
namespace {

namespace fs = std::filesystem;
using testing_util::read_file;
using testing_util::write_file;

struct NameCase {
  const char* name;
  bool windows;
  std::optional<std::string> expected;
};

class SafeEntryPath : public ::testing::TestWithParam<NameCase> {};

TEST_P(SafeEntryPath, KeepsEveryEntryInside) {
  const NameCase& c = GetParam();
  EXPECT_EQ(safe_entry_path(c.name, c.windows), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SafeEntryPath,
    ::testing::Values(
        NameCase{"main.py", false, "main.py"},
        NameCase{"sub/data.txt", false, "sub/data.txt"},
        NameCase{"sub/", false, "sub"},
        NameCase{"../../etc/passwd", false, "etc/passwd"},
        NameCase{"/etc/passwd", false, "etc/passwd"},
        NameCase{"a/./b//c/../d", false, "a/b/c/d"},
        NameCase{"C:/x/y.py", false, "x/y.py"},
        NameCase{"..", false, std::nullopt},
        NameCase{"./", false, std::nullopt},
        NameCase{"", false, std::nullopt},
        NameCase{"a\\..\\b", false, "a\\..\\b"},
        NameCase{"caf\xC3\xA9/\xE2\x9C\x93.txt", false, "caf\xC3\xA9/\xE2\x9C\x93.txt"},
        // Windows rules
        NameCase{"a\\..\\b", true, "a/b"},
        NameCase{"C:\\Users\\x.py", true, "Users/x.py"},
        NameCase{"\\\\server\\share\\f", true, "server/share/f"},
        NameCase{"what?<>|\"*:.txt", true, "what_______.txt"},
        NameCase{"dir. /file. . ", true, "dir/file"},
        NameCase{"... /x", true, "x"},
        NameCase{"end.", false, "end."}));

fs::path make_archive(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& members) {
  fs::path archive = dir / "project.zip";
  ZipWriter writer(archive);
  int n = 0;
  for (const auto& [name, content] : members) {
    fs::path source = dir / ("src" + std::to_string(n++));
    write_file(source, content);
    writer.add_file(source, name);
  }
  writer.close();
  return archive;
}

TEST(UnpackArchive, WritesEveryEntryInsideTheWorkDirectory) {
  TempPath scratch(make_temp_dir());
  fs::path archive = make_archive(scratch.path(), {{"main.py", "print(1)"},
                                                   {"../escape.txt", "a"},
                                                   {"/abs/evil.txt", "b"},
                                                   {"sub/../../up.txt", "c"},
                                                   {"d\xC3\xA9j\xC3\xA0/n.txt", "utf8"},
                                                   {"main.py", "print(2)"}});
  fs::path work = scratch.path() / "work";
  fs::create_directory(work);
  unpack_archive(archive, work);
  EXPECT_EQ(read_file(work / "main.py"), "print(2)");  // the later entry wins
  EXPECT_EQ(read_file(work / "escape.txt"), "a");
  EXPECT_EQ(read_file(work / "abs" / "evil.txt"), "b");
  EXPECT_EQ(read_file(work / "sub" / "up.txt"), "c");
  EXPECT_EQ(read_file(work / "d\xC3\xA9j\xC3\xA0" / "n.txt"), "utf8");
  EXPECT_FALSE(fs::exists(scratch.path() / "escape.txt"));
  EXPECT_FALSE(fs::exists(scratch.path() / "up.txt"));
  EXPECT_FALSE(fs::exists("/abs/evil.txt"));
}

TEST(UnpackArchive, RefusesWhatIsNotAZipArchive) {
  TempPath scratch(make_temp_dir());
  write_file(scratch.path() / "bad.zip", "this is not a zip archive");
  EXPECT_THROW(unpack_archive(scratch.path() / "bad.zip", scratch.path()), std::runtime_error);
}

TEST(StartFile, MustExistInsideTheWorkDirectory) {
  TempPath work(make_temp_dir());
  write_file(work.path() / "main.py", "");
  write_file(work.path() / "sub" / "x.py", "");
  write_file(work.path().parent_path() / (work.path().filename().string() + "-outside.py"), "");
  EXPECT_TRUE(start_file_present(work.path(), "main.py"));
  EXPECT_TRUE(start_file_present(work.path(), "sub/x.py"));
  EXPECT_TRUE(start_file_present(work.path(), "sub"));  // a directory of that name counts
  EXPECT_FALSE(start_file_present(work.path(), "other.py"));
  EXPECT_FALSE(start_file_present(work.path(), "../" + work.path().filename().string() + "-outside.py"));
  EXPECT_FALSE(start_file_present(work.path(), (work.path() / "main.py").string()));
  EXPECT_FALSE(start_file_present(work.path(), ""));
  EXPECT_FALSE(start_file_present(work.path(), "."));
  fs::remove(work.path().parent_path() / (work.path().filename().string() + "-outside.py"));
}

TEST(Inventory, ListsFilesButNotThoseBelowVenvInAnyCase) {
  TempPath work(make_temp_dir());
  write_file(work.path() / "main.py", "");
  write_file(work.path() / "sub" / "a.txt", "");
  write_file(work.path() / "venv" / "bin" / "python", "");
  write_file(work.path() / "VEnv" / "x", "");
  write_file(work.path() / "sub" / "Venv" / "y", "");
  write_file(work.path() / "venvish" / "z", "");
  write_file(work.path() / "__pycache__" / "m.pyc", "");
  std::set<std::string> expected = {"main.py", "sub/a.txt", "venvish/z", "__pycache__/m.pyc"};
  EXPECT_EQ(take_inventory(work.path()), expected);
}

TEST(RemoveWorkDir, RemovesAlsoBelowUnwritableDirectories) {
  TempPath scratch(make_temp_dir());
  fs::path work = scratch.path() / "work";
  write_file(work / "locked" / "inner" / "f.txt", "x");
  chmod((work / "locked" / "inner").c_str(), 0500);
  chmod((work / "locked").c_str(), 0);
  EXPECT_FALSE(remove_work_dir(work));
  EXPECT_FALSE(fs::exists(work));
}

}  // namespace
}  // namespace brenlo
