/*
 * Runs write_output_files on archives made for each case and checks three things together: the
 * listing it prints, the files it leaves in the project, and an empty scratch directory. The cases
 * cover unsafe names, failing writes, damaged data, links in the project and existing files. Many
 * run with one worker and with eight, because the listing and the files must not depend on how far
 * other workers have read ahead. Where an archive fails part way, the member that failed is the
 * last one listed, and what came before it stays written.
 */
#include "client/output_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "common/temp_file.h"
#include "common/tests/link_cases.h"
#include "common/tests/test_archive.h"
#include "common/zip_writer.h"

namespace brenlo::client {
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
  // ".." is unsafe only as a whole path segment, so "..data" and "a..b/c" pass. A backslash
  // separates segments just as a slash does, which catches "a\\..\\b". A drive prefix is a letter
  // and a colon, so "1:/x" passes. Even "a/.." is refused, although it would not leave the
  // project.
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
  // Declared first because the paths below are built from dir.path() in their initialisers.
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
      // Source files are named by a counter rather than by the member name, so a member such as
      // "../evil.txt" gets its unsafe name only inside the archive.
      fs::path source = sources / std::to_string(n++);
      write(source, text);
      zip.add_file(source, name);
    }
    // The archive has to be complete on disk before a test reads or alters it.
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
  // Refused names appear in the listing like the others, in archive order, so the user sees what
  // the archive held.
  EXPECT_EQ(out.str(),
            "📦 Output ZIP contains:\n - ../evil.txt\n - /tmp/brenlo-abs-evil.txt\n - C:/evil.txt\n"
            " - sub\\..\\..\\evil.txt\n - results/summary.txt\n - top.txt\n");
  EXPECT_EQ(read_text(project / "results" / "summary.txt"), "ok");
  EXPECT_EQ(read_text(project / "top.txt"), "top");
  // "../evil.txt" taken from the project directory would land here, beside it.
  EXPECT_FALSE(fs::exists(dir.path() / "evil.txt"));
  EXPECT_FALSE(fs::exists("/tmp/brenlo-abs-evil.txt"));
  // On Linux "C:" is an ordinary directory name, so a missed drive prefix would show up as a
  // directory inside the project.
  EXPECT_FALSE(fs::exists(project / "C:"));
  size_t count = 0;
  for (auto it = fs::recursive_directory_iterator(project); it != fs::recursive_directory_iterator(); ++it)
    count += it->is_regular_file();
  // The two accepted files must be the only regular files, which also catches an unsafe name
  // written under some altered path.
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(fs::is_empty(scratch));
}

TEST_F(OutputFilesTest, ExistingFileIsReplacedAndKeepsItsMode) {
  write(project / "run.sh", "old");
  fs::permissions(project / "run.sh", fs::perms(0750));
  make_archive({{"run.sh", "new contents"}});
  std::ostringstream out;
  write_output_files(archive, project, scratch, out);
  EXPECT_EQ(read_text(project / "run.sh"), "new contents");
  struct stat after;
  ASSERT_EQ(stat((project / "run.sh").c_str(), &after), 0);
  // The mask keeps the permission bits and the set-id and sticky bits, and drops the file type.
  EXPECT_EQ(after.st_mode & 07777, 0750u);
  EXPECT_EQ(testing_util::snapshot(project).size(), 1u);  // nothing left under a temporary name
}

// Writes fail part way through a file (the file size limit standing in for
// a full disk): the file in that place, if any, keeps its contents and mode,
// nothing is left cut short or under a temporary name, the files before it
// are written and the error names that file and the ones after it.
TEST_F(OutputFilesTest, AWriteThatFailsMidFileLeavesNoFileCutShort) {
  const std::string big(900u << 10, 'x');  // held in memory: only the write into the project fails
  for (bool existing : {true, false}) {
    // Eight workers may already have read later.txt when big.bin fails, and it must still not be
    // written.
    for (size_t workers : {1, 8}) {
      // Each combination gets its own project, so files from an earlier round cannot satisfy or
      // upset the comparison.
      TempPath root(make_temp_dir());
      const fs::path project_dir = root.path() / "project", scratch_dir = root.path() / "scratch";
      fs::create_directories(scratch_dir);
      fs::create_directories(project_dir / "results");
      if (existing) {
        write(project_dir / "results" / "big.bin", "old contents");
        fs::permissions(project_dir / "results" / "big.bin", fs::perms(0640));
      }
      // Built before the size limit is lowered, because that limit holds for every file this
      // process writes.
      testing_util::build_archive(archive, {{"first.txt", "1"},
                                            {"results/big.bin", big},
                                            {"results/", ""},
                                            {"later.txt", "later"},
                                            {"../unsafe.txt", "u"}});
      // Taken before the write, so it already holds the old big.bin if there is one. The only
      // change allowed is first.txt.
      auto expected = testing_util::snapshot(project_dir);
      expected["first.txt"] = "file 1";
      std::ostringstream out;
      std::vector<std::string> names;
      std::string what;
      {
        struct rlimit before;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
        // Only the soft limit changes. The hard limit stays as it was, so the old soft limit can
        // be put back without special rights.
        struct rlimit small = before;
        small.rlim_cur = 64u << 10;
        // By default SIGXFSZ ends the process. With the signal ignored, a write past 64 KiB fails
        // with EFBIG instead, which is the error expected below.
        auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        try {
          write_output_files(archive, project_dir, scratch_dir, out, workers);
        } catch (const OutputFilesNotWritten& e) {
          names = e.names();
          what = e.what();
        }
        // Put back before the checks, so that nothing later in the process runs under the small
        // limit.
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, old_handler);
      }
      // The names still owed start with the failed file. The directory entry "results/" and the
      // refused "../unsafe.txt" are not among them, since neither is a file the user could still
      // receive.
      EXPECT_EQ(names, (std::vector<std::string>{"results/big.bin", "later.txt"})) << existing << workers;
      EXPECT_EQ(what, "cannot write results/big.bin: " + std::string(std::strerror(EFBIG)));
      // Listing stops at the member that failed, so later.txt is reported through the exception
      // alone.
      EXPECT_EQ(out.str(), "📦 Output ZIP contains:\n - first.txt\n - results/big.bin\n");
      EXPECT_EQ(testing_util::snapshot(project_dir), expected) << existing << workers;
      if (existing) {
        struct stat st;
        ASSERT_EQ(stat((project_dir / "results" / "big.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
      }
      EXPECT_TRUE(fs::is_empty(scratch_dir));
    }
  }
}

TEST_F(OutputFilesTest, EmptyArchiveListsNothing) {
  make_archive({});
  std::ostringstream out;
  write_output_files(archive, project, scratch, out);
  // The heading is printed even when no member follows it.
  EXPECT_EQ(out.str(), "📦 Output ZIP contains:\n");
}

TEST_F(OutputFilesTest, CorruptMemberLeavesTheFileAndStopsTheListing) {
  // The fixed seed gives the same bytes on each run, and random bytes do not shrink under
  // compression, so the member takes about 4000 bytes in the archive.
  std::mt19937 random(7);
  std::string noise(4000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  write(project / "first.bin", "precious");
  make_archive({{"first.bin", noise}, {"second.txt", "second"}});
  {
    // Flip a byte in the middle of the first member's (stored) data.
    std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
    // A local zip header takes 30 bytes plus the 9 of "first.bin" and any extra fields, so offset
    // 2000 falls well inside the member's data.
    f.seekp(2000);
    char c;
    f.seekg(2000);
    f.read(&c, 1);
    // XOR with a non-zero value is certain to change the byte, whatever it was.
    c = static_cast<char>(c ^ 0x55);
    // The read moved the position to 2001, and a file stream needs a seek between reading and
    // writing.
    f.seekp(2000);
    f.write(&c, 1);
  }
  std::ostringstream out;
  EXPECT_THROW(write_output_files(archive, project, scratch, out), std::exception);
  // The name is printed before the damage stops the run, so the user can tell which member failed.
  EXPECT_EQ(out.str(), "📦 Output ZIP contains:\n - first.bin\n");
  EXPECT_EQ(read_text(project / "first.bin"), "precious");
  EXPECT_FALSE(fs::exists(project / "second.txt"));
}

TEST_F(OutputFilesTest, NotAnArchiveIsAnError) {
  write(archive, "<html>not a zip</html>");
  std::ostringstream out;
  EXPECT_THROW(write_output_files(archive, project, scratch, out), std::runtime_error);
  // Opening fails before the heading is printed, so the output stays empty.
  EXPECT_EQ(out.str(), "");
}

TEST_F(OutputFilesTest, FileInTheWayOfADirectoryIsAnError) {
  write(project / "results", "a file");
  make_archive({{"results/summary.txt", "x"}, {"later.txt", "y"}});
  std::ostringstream out;
  // "results" would have to be a directory for summary.txt. The run stops there, leaving the
  // user's file alone and later.txt unwritten.
  EXPECT_THROW(write_output_files(archive, project, scratch, out), std::exception);
  EXPECT_EQ(read_text(project / "results"), "a file");
  EXPECT_FALSE(fs::exists(project / "later.txt"));
}

using testing_util::Damage;
using testing_util::snapshot;

// Links already in the project, each met by one member of the output
// archive: the member is listed and refused, nothing outside the project
// changes, and the member after it is written.
TEST_F(OutputFilesTest, LinksInTheProjectAreNeverWrittenThrough) {
  for (const testing_util::LinkCase& c : testing_util::link_cases()) {
    for (size_t workers : {1, 8}) {
      TempPath root(make_temp_dir());
      // These local paths hide the fixture's project, so each link case starts from an untouched
      // tree.
      const fs::path project = root.path() / "project", outside = root.path() / "outside";
      const fs::path scratch_dir = root.path() / "scratch";
      fs::create_directories(project);
      fs::create_directories(scratch_dir);
      write(outside / "secret", "secret");
      c.prepare(project, outside);
      // Both snapshots are taken after prepare has set up the links, so any later difference comes
      // from the write.
      const auto outside_before = snapshot(outside);
      const auto links_before = snapshot(project);
      testing_util::build_archive(archive, {{c.member, "payload"}, {"ok.txt", "ok"}});
      std::ostringstream out, notices;
      // Refusals go to a stream of their own, which keeps the listing the same as for a normal
      // run.
      write_output_files(archive, project, scratch_dir, out, workers, notices);
      EXPECT_EQ(out.str(), "📦 Output ZIP contains:\n - " + c.member + "\n - ok.txt\n") << c.what;
      EXPECT_EQ(notices.str(), "⚠️ Not written: " + c.member + " (" + c.reason + ")\n") << c.what;
      EXPECT_EQ(snapshot(outside), outside_before) << c.what;
      auto links_after = snapshot(project);
      // Erasing ok.txt proves it was written, and also takes away the one permitted change, so the
      // rest must equal the tree from before.
      EXPECT_EQ(links_after.erase("ok.txt"), 1u) << c.what;
      EXPECT_EQ(links_after, links_before) << c.what;
      EXPECT_EQ(read_text(project / "ok.txt"), "ok") << c.what;
      EXPECT_TRUE(fs::is_empty(scratch_dir)) << c.what;
    }
  }
}

// The same archive written with one worker and with eight: the same
// listing and the same files, small ones, large ones (beyond what is held
// in memory), many tiny ones, directories and non-ASCII names, over files
// already there.
TEST_F(OutputFilesTest, SameListingAndFilesWithOneWorkerOrEight) {
  // The random 3 MiB hardly compress, while the 2 MiB of numbered lines compress well, so large
  // members of both kinds pass through the workers.
  testing_util::Members members = {{"results/", ""},
                                   {"results/big.bin", testing_util::random_bytes(3u << 20, 3)},
                                   {"caf\xC3\xA9/\xE2\x9C\x93.txt", "utf8"},
                                   {"../evil.txt", "e"},
                                   {"existing.txt", "new"},
                                   {"empty.txt", ""}};
  std::string text;
  while (text.size() < (2u << 20)) text += "a line of text " + std::to_string(text.size()) + "\n";
  members.push_back({"log/run.log", text});
  // With this many tiny members, workers are likely to finish out of order, which would show up as
  // a shuffled listing.
  for (int i = 0; i < 2000; ++i) members.push_back({"many/f" + std::to_string(i), std::to_string(i)});
  testing_util::build_archive(archive, members);
  std::string listings[2];
  std::map<std::string, std::string> trees[2];
  int n = 0;
  for (size_t workers : {1, 8}) {
    TempPath root(make_temp_dir());
    const fs::path project_dir = root.path() / "project", scratch_dir = root.path() / "scratch";
    fs::create_directories(scratch_dir);
    write(project_dir / "existing.txt", "old");
    std::ostringstream out;
    write_output_files(archive, project_dir, scratch_dir, out, workers);
    listings[n] = out.str();
    // The index moves on here, after the listing has been stored under the same n, so slot 0 is
    // one worker and slot 1 is eight.
    trees[n++] = snapshot(project_dir);
    EXPECT_TRUE(fs::is_empty(scratch_dir));
  }
  EXPECT_EQ(listings[0], listings[1]);
  EXPECT_EQ(trees[0], trees[1]);
  std::string expected = "📦 Output ZIP contains:\n";
  // Every member is expected in the listing, including the directory "results/" and the refused
  // "../evil.txt".
  for (const auto& member : members) expected += " - " + member.first + "\n";
  EXPECT_EQ(listings[0], expected);
  // snapshot marks a regular file with "file " in front of its contents, and a directory with
  // "dir".
  EXPECT_EQ(trees[0]["results/big.bin"], "file " + members[1].second);
  EXPECT_EQ(trees[0]["log/run.log"], "file " + text);
  EXPECT_EQ(trees[0]["existing.txt"], "file new");
  EXPECT_EQ(trees[0]["many/f1999"], "file 1999");
  EXPECT_EQ(trees[0].count("evil.txt"), 0u);
}

// A damaged member, small or larger than what is held in memory, with one
// worker or eight: the members before it are written, it is listed and
// not written (the file in its place keeps its contents), the scratch
// directory is left empty and nothing else changes.
TEST_F(OutputFilesTest, DamagedMemberIsListedAndNotWritten) {
  const Damage damages[] = {Damage::flipped_data, Damage::wrong_checksum, Damage::size_too_small,
                            Damage::size_too_large, Damage::truncated_data};
  // The two sizes take different routes: 4000 bytes fit in memory, 3 MiB do not.
  for (size_t size : {4000u, 3u << 20}) {
    for (Damage damage : damages) {
      for (size_t workers : {1, 8}) {
        const std::string what = std::to_string(size) + " bytes, damage " + std::to_string(static_cast<int>(damage)) +
                                 ", " + std::to_string(workers) + " workers";
        TempPath root(make_temp_dir());
        const fs::path project_dir = root.path() / "project", scratch_dir = root.path() / "scratch";
        fs::create_directories(scratch_dir);
        write(project_dir / "data.bin", "precious");
        testing_util::build_archive(
            archive, {{"a.txt", "a"}, {"sub/b.txt", "b"}, {"data.bin", testing_util::random_bytes(size, 9)}});
        testing_util::damage_member(archive, "data.bin", damage);
        // Covers the whole root rather than just the project, so a file left in scratch would show
        // as well. The archive lies outside this root and does not disturb the comparison.
        auto expected = snapshot(root.path());
        std::ostringstream out;
        EXPECT_THROW(write_output_files(archive, project_dir, scratch_dir, out, workers), std::runtime_error) << what;
        EXPECT_EQ(out.str(), "📦 Output ZIP contains:\n - a.txt\n - sub/b.txt\n - data.bin\n") << what;
        // The two sound members before the damaged one are added by hand. data.bin keeps its
        // "precious" entry from the snapshot.
        expected["project/a.txt"] = "file a";
        expected["project/sub"] = "dir";
        expected["project/sub/b.txt"] = "file b";
        EXPECT_EQ(snapshot(root.path()), expected) << what;
      }
    }
  }
}

// Members after a damaged one are neither listed nor written, however many
// workers read ahead.
TEST_F(OutputFilesTest, NothingAfterADamagedMemberIsWritten) {
  testing_util::Members members = {{"first.txt", "1"}, {"bad.bin", testing_util::random_bytes(4000, 1)}};
  // Two hundred small members give eight workers plenty to read ahead while bad.bin is being
  // checked.
  for (int i = 0; i < 200; ++i) members.push_back({"later/f" + std::to_string(i), "x"});
  // One archive serves both rounds, as writing the output only reads it.
  testing_util::build_archive(archive, members);
  testing_util::damage_member(archive, "bad.bin", Damage::flipped_data);
  for (size_t workers : {1, 8}) {
    TempPath root(make_temp_dir());
    const fs::path project_dir = root.path() / "project", scratch_dir = root.path() / "scratch";
    fs::create_directories(scratch_dir);
    fs::create_directories(project_dir);
    std::ostringstream out;
    EXPECT_THROW(write_output_files(archive, project_dir, scratch_dir, out, workers), std::runtime_error);
    EXPECT_EQ(out.str(), "📦 Output ZIP contains:\n - first.txt\n - bad.bin\n");
    EXPECT_EQ(snapshot(project_dir), (std::map<std::string, std::string>{{"first.txt", "file 1"}}));
    EXPECT_TRUE(fs::is_empty(scratch_dir));
  }
}

TEST_F(OutputFilesTest, MemberStoredAsALinkIsWrittenAsAPlainFile) {
  {
    int err = 0;
    // Made with libzip directly, because this case has to set the attributes that mark a member as
    // a link.
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    static const char target[] = "/etc/passwd";
    // "sizeof target - 1" leaves out the closing NUL. The final 0 keeps libzip from freeing the
    // buffer, which must stay alive until zip_close reads it; a static array does.
    zip_source_t* source = zip_source_buffer(za, target, sizeof target - 1, 0);
    zip_int64_t index = zip_file_add(za, "link", source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0);
    // For Unix entries the file mode sits in the upper 16 bits of the external attributes, hence
    // the shift. S_IFLNK there is what marks a link.
    ASSERT_EQ(zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                               static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16),
              0);
    ASSERT_EQ(zip_close(za), 0);
  }
  std::ostringstream out;
  write_output_files(archive, project, scratch, out);
  EXPECT_FALSE(fs::is_symlink(project / "link"));
  // What would have been the link's target becomes the plain file's contents, and nothing is read
  // from that path.
  EXPECT_EQ(read_text(project / "link"), "/etc/passwd");
}

}  // namespace
}  // namespace brenlo::client
