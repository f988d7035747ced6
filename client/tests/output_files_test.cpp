#include "client/output_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "common/temp_file.h"
#include "common/zip_writer.h"

namespace brenlo {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(UnsafeNames, Table) {
  struct Case {
    const char* name;
    bool unsafe;
  };
  const Case cases[] = {
      {"result.txt", false},    {"out/deep/file.csv", false}, {"..data", false},   {"a..b/c", false},
      {"./x.txt", false},       {"dir/...", false},           {"", true},          {"/etc/passwd", true},
      {"\\server\\share", true}, {"C:/Windows/x", true},       {"c:x", true},       {"..", true},
      {"../evil.txt", true},    {"a/../../b", true},          {"a/..", true},      {"a\\..\\b", true},
      {"..\\evil", true},       {"1:/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_unsafe_member_name(c.name), c.unsafe) << c.name;
}

class OutputFilesTest : public ::testing::Test {
 protected:
  TempPath dir{make_temp_dir()};
  fs::path project = dir.path() / "project";
  fs::path scratch = dir.path() / "scratch";
  fs::path archive = dir.path() / "output.zip";
  fs::path sources = dir.path() / "sources";

  void SetUp() override {
    fs::create_directories(project);
    fs::create_directories(scratch);
    fs::create_directories(sources);
  }

  // Builds the archive from (member name, contents) pairs, in order.
  void make_archive(const std::vector<std::pair<std::string, std::string>>& files) {
    ZipWriter zip(archive);
    int n = 0;
    for (const auto& [name, text] : files) {
      fs::path source = sources / std::to_string(n++);
      write(source, text);
      zip.add_file(source, name);
    }
    zip.close();
  }
};

TEST_F(OutputFilesTest, UnsafeNamesAreListedButNotWritten) {
  make_archive({{"../evil.txt", "e1"},
                {"/tmp/brenlo-abs-evil.txt", "e2"},
                {"C:/evil.txt", "e3"},
                {"sub\\..\\..\\evil.txt", "e4"},
                {"results/summary.txt", "ok"},
                {"top.txt", "top"}});
  std::ostringstream out;
  write_output_files(archive, project, scratch, out);
  EXPECT_EQ(out.str(),
            "📦 Output ZIP contains:\n - ../evil.txt\n - /tmp/brenlo-abs-evil.txt\n - C:/evil.txt\n"
            " - sub\\..\\..\\evil.txt\n - results/summary.txt\n - top.txt\n");
  EXPECT_EQ(read_text(project / "results" / "summary.txt"), "ok");
  EXPECT_EQ(read_text(project / "top.txt"), "top");
  EXPECT_FALSE(fs::exists(dir.path() / "evil.txt"));
  EXPECT_FALSE(fs::exists("/tmp/brenlo-abs-evil.txt"));
  EXPECT_FALSE(fs::exists(project / "C:"));
  size_t count = 0;
  for (auto it = fs::recursive_directory_iterator(project); it != fs::recursive_directory_iterator(); ++it)
    count += it->is_regular_file();
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(fs::is_empty(scratch));
}

TEST_F(OutputFilesTest, ExistingFileIsOverwrittenInPlaceAndKeepsItsMode) {
  write(project / "run.sh", "old");
  fs::permissions(project / "run.sh", fs::perms(0750));
  struct stat before;
  ASSERT_EQ(stat((project / "run.sh").c_str(), &before), 0);
  make_archive({{"run.sh", "new contents"}});
  std::ostringstream out;
  write_output_files(archive, project, scratch, out);
  EXPECT_EQ(read_text(project / "run.sh"), "new contents");
  struct stat after;
  ASSERT_EQ(stat((project / "run.sh").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0750u);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(OutputFilesTest, EmptyArchiveListsNothing) {
  make_archive({});
  std::ostringstream out;
  write_output_files(archive, project, scratch, out);
  EXPECT_EQ(out.str(), "📦 Output ZIP contains:\n");
}

TEST_F(OutputFilesTest, CorruptMemberLeavesTheFileAndStopsTheListing) {
  std::mt19937 random(7);
  std::string noise(4000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  write(project / "first.bin", "precious");
  make_archive({{"first.bin", noise}, {"second.txt", "second"}});
  {
    // Flip a byte in the middle of the first member's (stored) data.
    std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(2000);
    char c;
    f.seekg(2000);
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x55);
    f.seekp(2000);
    f.write(&c, 1);
  }
  std::ostringstream out;
  EXPECT_THROW(write_output_files(archive, project, scratch, out), std::exception);
  EXPECT_EQ(out.str(), "📦 Output ZIP contains:\n - first.bin\n");
  EXPECT_EQ(read_text(project / "first.bin"), "precious");
  EXPECT_FALSE(fs::exists(project / "second.txt"));
}

TEST_F(OutputFilesTest, NotAnArchiveIsAnError) {
  write(archive, "<html>not a zip</html>");
  std::ostringstream out;
  EXPECT_THROW(write_output_files(archive, project, scratch, out), std::runtime_error);
  EXPECT_EQ(out.str(), "");
}

TEST_F(OutputFilesTest, FileInTheWayOfADirectoryIsAnError) {
  write(project / "results", "a file");
  make_archive({{"results/summary.txt", "x"}, {"later.txt", "y"}});
  std::ostringstream out;
  EXPECT_THROW(write_output_files(archive, project, scratch, out), std::exception);
  EXPECT_EQ(read_text(project / "results"), "a file");
  EXPECT_FALSE(fs::exists(project / "later.txt"));
}

// Every path below `root` (links not followed) with its kind and contents
// or link target: a change anywhere shows as a difference.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> seen;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(root).string();
    if (it->is_symlink())
      seen[name] = "link " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      seen[name] = "dir";
    else if (it->is_regular_file())
      seen[name] = "file " + read_text(it->path());
    else
      seen[name] = "special";
  }
  return seen;
}

// Links already in the project, each met by one member of the output
// archive: the member is listed and refused, nothing outside the project
// changes, and the member after it is written.
TEST_F(OutputFilesTest, LinksInTheProjectAreNeverWrittenThrough) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& project, const fs::path& outside)> prepare;
    std::string member;
    std::string reason;
  };
  const Case cases[] = {
      {"directory link to outside", [](auto& p, auto& o) { fs::create_directory_symlink(o, p / "data"); },
       "data/x", "a link in the way"},
      {"directory link, member below a new directory",
       [](auto& p, auto& o) { fs::create_directory_symlink(o, p / "data"); }, "data/new/deep/x", "a link in the way"},
      {"directory member through a link", [](auto& p, auto& o) { fs::create_directory_symlink(o, p / "data"); },
       "data/made/", "a link in the way"},
      {"final link to an outside file", [](auto& p, auto& o) { fs::create_symlink(o / "secret", p / ".hidden"); },
       ".hidden", "a link in the way"},
      {"dangling link", [](auto& p, auto& o) { fs::create_symlink(o / "not-yet", p / "new.txt"); }, "new.txt",
       "a link in the way"},
      {"link chain",
       [](auto& p, auto& o) {
         fs::create_directory_symlink(o, p / "b");
         fs::create_directory_symlink(p / "b", p / "a");
       },
       "a/x", "a link in the way"},
      {"relative link leading out with ..",
       [](auto& p, auto&) {
         fs::create_directories(p / "sub");
         fs::create_directory_symlink("../../outside", p / "sub" / "up");
       },
       "sub/up/x", "a link in the way"},
      {"link pointing inside the project",
       [](auto& p, auto&) {
         fs::create_directories(p / "real");
         fs::create_directory_symlink("real", p / "alias");
       },
       "alias/x", "a link in the way"},
      {"hard link to an outside file",
       [](auto& p, auto& o) { fs::create_hard_link(o / "secret", p / "twin.txt"); }, "twin.txt",
       "a link in the way"},
      {"FIFO in the file's place", [](auto& p, auto&) { ASSERT_EQ(mkfifo((p / "pipe").c_str(), 0600), 0); }, "pipe",
       "a special file in the way"},
  };
  for (const Case& c : cases) {
    TempPath root(make_temp_dir());
    const fs::path project = root.path() / "project", outside = root.path() / "outside";
    const fs::path scratch_dir = root.path() / "scratch";
    fs::create_directories(project);
    fs::create_directories(scratch_dir);
    write(outside / "secret", "secret");
    c.prepare(project, outside);
    const auto outside_before = snapshot(outside);
    const auto links_before = snapshot(project);
    make_archive({{c.member, "payload"}, {"ok.txt", "ok"}});
    std::ostringstream out;
    write_output_files(archive, project, scratch_dir, out);
    EXPECT_EQ(out.str(), "📦 Output ZIP contains:\n - " + c.member + "\n⚠️ Not written: " + c.member + " (" +
                             c.reason + ")\n - ok.txt\n")
        << c.what;
    EXPECT_EQ(snapshot(outside), outside_before) << c.what;
    auto links_after = snapshot(project);
    EXPECT_EQ(links_after.erase("ok.txt"), 1u) << c.what;
    EXPECT_EQ(links_after, links_before) << c.what;
    EXPECT_EQ(read_text(project / "ok.txt"), "ok") << c.what;
    EXPECT_TRUE(fs::is_empty(scratch_dir)) << c.what;
  }
}

TEST_F(OutputFilesTest, MemberStoredAsALinkIsWrittenAsAPlainFile) {
  {
    int err = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    static const char target[] = "/etc/passwd";
    zip_source_t* source = zip_source_buffer(za, target, sizeof target - 1, 0);
    zip_int64_t index = zip_file_add(za, "link", source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0);
    ASSERT_EQ(zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                               static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16),
              0);
    ASSERT_EQ(zip_close(za), 0);
  }
  std::ostringstream out;
  write_output_files(archive, project, scratch, out);
  EXPECT_FALSE(fs::is_symlink(project / "link"));
  EXPECT_EQ(read_text(project / "link"), "/etc/passwd");
}

}  // namespace
}  // namespace brenlo
