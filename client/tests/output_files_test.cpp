#include "client/output_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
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

}  // namespace
}  // namespace brenlo
