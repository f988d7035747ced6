#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <functional>
#include <map>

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

// Every path below `root` (links not followed) with its kind and contents
// or link target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> seen;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(root).string();
    if (it->is_symlink())
      seen[name] = "link " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      seen[name] = "dir";
    else if (it->is_regular_file())
      seen[name] = "file " + read_file(it->path());
    else
      seen[name] = "special";
  }
  return seen;
}

// Links already in the work directory, each met by one entry: the entry is
// refused, nothing outside changes, and the next entry is written.
TEST(UnpackArchive, NeverWritesThroughLinksInTheWorkDirectory) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& work, const fs::path& outside)> prepare;
    std::string entry;
    std::string written_as;
  };
  const Case cases[] = {
      {"directory link to outside", [](auto& w, auto& o) { fs::create_directory_symlink(o, w / "data"); }, "data/x",
       "data/x"},
      {"directory entry through a link", [](auto& w, auto& o) { fs::create_directory_symlink(o, w / "data"); },
       "data/made/", "data/made"},
      {"final link to an outside file", [](auto& w, auto& o) { fs::create_symlink(o / "secret", w / "main.py"); },
       "main.py", "main.py"},
      {"dangling link", [](auto& w, auto& o) { fs::create_symlink(o / "not-yet", w / "new.txt"); }, "new.txt",
       "new.txt"},
      {"link chain",
       [](auto& w, auto& o) {
         fs::create_directory_symlink(o, w / "b");
         fs::create_directory_symlink(w / "b", w / "a");
       },
       "a/x", "a/x"},
      {"relative link leading out with ..",
       [](auto& w, auto&) {
         fs::create_directories(w / "sub");
         fs::create_directory_symlink("../../outside", w / "sub" / "up");
       },
       "/sub/./up/x", "sub/up/x"},
      {"link pointing inside", [](auto& w, auto&) {
         fs::create_directories(w / "real");
         fs::create_directory_symlink("real", w / "alias");
       },
       "alias/x", "alias/x"},
  };
  for (const Case& c : cases) {
    TempPath scratch(make_temp_dir());
    const fs::path work = scratch.path() / "work", outside = scratch.path() / "outside";
    fs::create_directories(work);
    write_file(outside / "secret", "secret");
    c.prepare(work, outside);
    const auto outside_before = snapshot(outside);
    const auto work_before = snapshot(work);
    fs::path archive = make_archive(scratch.path(), {{c.entry, "payload"}, {"ok.txt", "ok"}});
    std::vector<RefusedEntry> refused = unpack_archive(archive, work);
    ASSERT_EQ(refused.size(), 1u) << c.what;
    EXPECT_EQ(refused[0].path, c.written_as) << c.what;
    EXPECT_EQ(refused[0].reason, "a link in the way") << c.what;
    EXPECT_EQ(snapshot(outside), outside_before) << c.what;
    auto work_after = snapshot(work);
    EXPECT_EQ(work_after.erase("ok.txt"), 1u) << c.what;
    EXPECT_EQ(work_after, work_before) << c.what;
    EXPECT_EQ(read_file(work / "ok.txt"), "ok") << c.what;
  }
}

TEST(UnpackArchive, EntryStoredAsALinkBecomesAPlainFile) {
  TempPath scratch(make_temp_dir());
  const fs::path archive = scratch.path() / "links.zip";
  {
    int err = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    static const char target[] = "/etc";
    zip_int64_t index = zip_file_add(za, "etc", zip_source_buffer(za, target, sizeof target - 1, 0), ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0);
    ASSERT_EQ(zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                               static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16),
              0);
    static const char text[] = "x";
    ASSERT_GE(zip_file_add(za, "etc/passwd-copy", zip_source_buffer(za, text, 1, 0), ZIP_FL_ENC_UTF_8), 0);
    ASSERT_EQ(zip_close(za), 0);
  }
  const fs::path work = scratch.path() / "work";
  fs::create_directory(work);
  // "etc" is a plain file, so "etc/passwd-copy" cannot go below it.
  EXPECT_THROW(unpack_archive(archive, work), std::runtime_error);
  EXPECT_FALSE(fs::is_symlink(work / "etc"));
  EXPECT_EQ(read_file(work / "etc"), "/etc");
  EXPECT_FALSE(fs::exists("/etc/passwd-copy"));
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
