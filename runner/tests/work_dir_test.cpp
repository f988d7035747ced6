/*
 * Tests the unpacking of a project archive into a work directory, the listing of the files there
 * and the removal of the directory, on real archives and files in temporary directories. Many
 * tests build an archive from a list of members, unpack it with one worker and with eight, and
 * expect the same result from both. Trees are compared as maps from relative path to "dir" or to
 * "file " plus the contents. Where entries try to lead out of the work directory, the places
 * outside it are checked as well.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <functional>
#include <map>
#include <set>

#include "common/sha256.h"
#include "common/temp_file.h"
#include "common/zip_writer.h"
#include "common/tests/link_cases.h"
#include "common/tests/test_archive.h"
#include "runner/tests/test_util.h"
#include "runner/workspace/work_dir.h"

namespace brenlo::runner {
namespace {

namespace fs = std::filesystem;
using testing_util::read_file;
using testing_util::write_file;

// The windows flag selects the naming rules, so both sets are tested on whatever platform runs
// this. An expected nullopt means the entry has no place in the work directory.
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

TEST(SafeEntryPathNul, ANameWithANulByteIsWrittenNowhere) {
  // Written, it would land at "main.py", a file it does not name.
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length of 12 characters; a plain literal turned into a string
  // view would end at the NUL and test "main.py" instead.
  EXPECT_EQ(safe_entry_path("main.py\0.txt"sv, false), std::nullopt);
  EXPECT_EQ(safe_entry_path("lib\0x/util.py"sv, true), std::nullopt);
}

// A ".." is dropped, not resolved: "a/./b//c/../d" becomes "a/b/c/d" and not "a/b/d", so no name
// can climb. A drive letter goes under both sets of rules. The Windows rules also split at
// backslashes, turn each forbidden character into "_" and trim dots and spaces from the end of
// each part; a part such as "... " that has nothing left vanishes.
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

// Packs the members in the order given and allows the same name twice. The source files are
// numbered for that reason: two entries called main.py need two separate sources. They stay in dir
// beside the archive.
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

// Names that lead out are not refused but moved inside: "sub/../../up.txt" loses its ".." parts
// and lands at "sub/up.txt". The last checks look at the places such names would have reached if
// taken literally.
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

using testing_util::build_archive;
using testing_util::Damage;
using testing_util::Members;
using testing_util::snapshot;

// Links already in the work directory, each met by one entry: the entry is
// refused, nothing outside changes, and the next entry is written.
TEST(UnpackArchive, NeverWritesThroughLinksInTheWorkDirectory) {
  for (const testing_util::LinkCase& c : testing_util::link_cases()) {
    // One worker gives the plain sequential order; eight let entries be handled side by side.
    for (size_t workers : {1, 8}) {
      TempPath scratch(make_temp_dir());
      const fs::path work = scratch.path() / "work", outside = scratch.path() / "outside";
      fs::create_directories(work);
      write_file(outside / "secret", "secret");
      // Has to run before the two snapshots, so that the links it lays are part of the state that
      // must not change.
      c.prepare(work, outside);
      const auto outside_before = snapshot(outside);
      const auto work_before = snapshot(work);
      const fs::path archive = scratch.path() / "project.zip";
      build_archive(archive, {{c.member, "payload"}, {"ok.txt", "ok"}});
      std::vector<RefusedEntry> refused = unpack_archive(archive, work, workers);
      ASSERT_EQ(refused.size(), 1u) << c.what;
      EXPECT_EQ(refused[0].path, c.place) << c.what;
      EXPECT_EQ(refused[0].reason, c.reason) << c.what;
      EXPECT_EQ(snapshot(outside), outside_before) << c.what;
      auto work_after = snapshot(work);
      // Takes the one permitted addition out of the new snapshot, so that the rest can be compared
      // with the old one as a whole. That ok.txt comes after the refused entry shows that a
      // refusal does not stop the unpacking.
      EXPECT_EQ(work_after.erase("ok.txt"), 1u) << c.what;
      EXPECT_EQ(work_after, work_before) << c.what;
      EXPECT_EQ(read_file(work / "ok.txt"), "ok") << c.what;
    }
  }
}

// What a project should look like once unpacked: each file with its
// contents and each directory on the way, from entries with plain names.
std::map<std::string, std::string> laid_out(const Members& members) {
  std::map<std::string, std::string> tree;
  for (const auto& [name, contents] : members) {
    // Enters the directory in front of each slash: "a/b/c" yields "a" and "a/b". A name that ends
    // in a slash yields itself too, without the slash.
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
      tree[name.substr(0, slash)] = "dir";
    // Names must not be empty, as back() needs a character. A name that occurs twice keeps the
    // later contents, the same rule that unpacking follows.
    if (name.back() != '/') tree[name] = "file " + contents;
  }
  return tree;
}

Members many_tiny_files() {
  Members members;
  // Neighbouring entries lie in different directories: entry 41 is d1/f41.txt and entry 42 is
  // d2/f42.txt, with 75 files in each of the 40 directories.
  for (int i = 0; i < 3000; ++i)
    members.push_back({"d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".txt", std::to_string(i)});
  return members;
}

Members many_directories() {
  // More directories than are kept open at once, each met twice, far apart.
  Members members;
  // The second round returns to each directory 700 entries after the first. With the 7 parents
  // that makes 707 directories.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 700; ++i)
      members.push_back({"m" + std::to_string(i % 7) + "/d" + std::to_string(i) + "/f" + std::to_string(round),
                         std::to_string(i * 2 + round)});
  return members;
}

Members deep_nesting() {
  Members members;
  std::string dir;
  // Each level adds a file one directory further down. At every tenth level the directory's own
  // entry comes after a file in it, so it names a directory that already exists.
  for (int depth = 0; depth < 60; ++depth) {
    dir += "level" + std::to_string(depth) + "/";
    members.push_back({dir + "here.txt", std::to_string(depth)});
    if (depth % 10 == 0) members.push_back({dir, ""});
  }
  // Here dir is the full path of 60 levels, so these 200 files share the deepest directory.
  for (int i = 0; i < 200; ++i) members.push_back({dir + "f" + std::to_string(i), "deep"});
  return members;
}

Members one_directory() {
  // Many runs of the same directory, taken by every worker at once.
  Members members;
  for (int i = 0; i < 2000; ++i) members.push_back({"only/sub/f" + std::to_string(i), std::to_string(i)});
  return members;
}

Members large_files() {
  // Just over 5 MiB of text that compresses well, next to 3 MiB of random bytes that hardly
  // compress, a tiny file and an empty one.
  std::string text;
  while (text.size() < (5u << 20)) text += "line " + std::to_string(text.size()) + " of a long text file\n";
  return {{"small.txt", "s"},
          {"data/text.log", text},
          {"data/random.bin", testing_util::random_bytes(3u << 20, 11)},
          {"empty.txt", ""}};
}

// Archives unpacked with one worker and with eight give the same tree, the
// one their entries describe.
TEST(UnpackArchive, SameTreeWithOneWorkerOrEight) {
  struct Case {
    const char* what;
    Members members;
    std::map<std::string, std::string> expected;
  };
  const Members non_ascii = {{"caf\xC3\xA9/na\xC3\xAFve.txt", "n"},
                             {"\xE6\x97\xA5\xE6\x9C\xAC/\xE3\x83\x87.csv", "j"},
                             {"party \xF0\x9F\x8E\x89.txt", "e"}};
  // The entry "a/" arrives after files and directories below it, which must neither fail nor
  // disturb what is there.
  const Members dirs = {{"empty/", ""}, {"a/b/c/", ""}, {"a/b/c/file", "f"}, {"a/", ""}, {"a/top", "t"}};
  const Members empties = {{"e1", ""}, {"sub/e2", ""}};
  // The expected tree comes from laid_out where the names are plain. The row with names leading
  // out has to spell it out, because laid_out takes names literally.
  const Case cases[] = {
      {"thousands of tiny files", many_tiny_files(), laid_out(many_tiny_files())},
      {"many directories", many_directories(), laid_out(many_directories())},
      {"deep nesting", deep_nesting(), laid_out(deep_nesting())},
      {"one directory for every worker", one_directory(), laid_out(one_directory())},
      {"large files", large_files(), laid_out(large_files())},
      {"non-ASCII names", non_ascii, laid_out(non_ascii)},
      {"directories", dirs, {{"empty", "dir"}, {"a", "dir"}, {"a/b", "dir"}, {"a/b/c", "dir"},
                             {"a/b/c/file", "file f"}, {"a/top", "file t"}}},
      {"empty files", empties, laid_out(empties)},
      {"names leading out or absolute",
       {{"../escape.txt", "a"}, {"/abs/evil.txt", "b"}, {"sub/../../up.txt", "c"}, {"./dot/./x", "d"}},
       {{"escape.txt", "file a"}, {"abs", "dir"}, {"abs/evil.txt", "file b"}, {"sub", "dir"},
        {"sub/up.txt", "file c"}, {"dot", "dir"}, {"dot/x", "file d"}}},
  };
  for (const Case& c : cases) {
    TempPath scratch(make_temp_dir());
    const fs::path archive = scratch.path() / "project.zip";
    build_archive(archive, c.members);
    for (size_t workers : {1, 8}) {
      // Each worker count gets a directory of its own, so the second run cannot pass on files left
      // by the first.
      const fs::path work = scratch.path() / ("work" + std::to_string(workers));
      fs::create_directory(work);
      // The result lists the refused entries; names that lead out are moved inside and do not
      // appear in it.
      EXPECT_TRUE(unpack_archive(archive, work, workers).empty()) << c.what;
      EXPECT_EQ(snapshot(work), c.expected) << c.what << ", " << workers << " workers";
    }
    // The snapshot of the scratch directory also holds the unpacked trees, but there the paths
    // begin with "work1/" or "work8/". A bare "escape.txt" would be a file that got out.
    EXPECT_EQ(snapshot(scratch.path()).count("escape.txt"), 0u) << c.what;
    EXPECT_EQ(snapshot(scratch.path()).count("up.txt"), 0u) << c.what;
  }
  EXPECT_FALSE(fs::exists("/abs/evil.txt"));
}

// A damaged member fails the unpacking, with one worker or eight, and
// nothing lands anywhere but in the places of the archive's entries.
TEST(UnpackArchive, DamagedMemberIsRefused) {
  // The damage covers contents, checksum, recorded size and missing data, since a check of one of
  // them need not notice the others.
  const Damage damages[] = {Damage::flipped_data, Damage::wrong_checksum, Damage::size_too_small,
                            Damage::size_too_large, Damage::truncated_data};
  Members members;
  for (int i = 0; i < 40; ++i) members.push_back({"sub/f" + std::to_string(i), std::to_string(i)});
  members.push_back({"big.bin", testing_util::random_bytes(300000, 5)});
  // The paths that may exist after a failed run. Which of them do is left open, because other
  // members may have been written before the damaged one was met.
  std::set<std::string> places = {"sub", "big.bin"};
  for (const auto& member : members) places.insert(member.first);
  for (Damage damage : damages) {
    for (size_t workers : {1, 8}) {
      TempPath scratch(make_temp_dir());
      const fs::path archive = scratch.path() / "project.zip", work = scratch.path() / "work";
      fs::create_directory(work);
      build_archive(archive, members);
      testing_util::damage_member(archive, "big.bin", damage);
      // Taken after the archive is damaged and while work is still empty, so that any difference
      // later is due to the unpacking.
      const auto before = snapshot(scratch.path());
      EXPECT_THROW(unpack_archive(archive, work, workers), std::runtime_error)
          << static_cast<int>(damage) << ", " << workers << " workers";
      auto after = snapshot(scratch.path());
      // Each path found in work must be a permitted one and is struck from the later snapshot.
      // What remains must equal the earlier snapshot, so anything written beside the work
      // directory would show up.
      for (const auto& [path, what] : snapshot(work)) {
        EXPECT_EQ(places.count(path), 1u) << path;
        EXPECT_EQ(after.erase("work/" + path), 1u) << path;
      }
      EXPECT_EQ(after, before);
    }
  }
}

TEST(UnpackArchive, EntryStoredAsALinkBecomesAPlainFile) {
  TempPath scratch(make_temp_dir());
  const fs::path archive = scratch.path() / "links.zip";
  {
    int err = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    // Static because libzip is handed the buffer without a copy and reads it as late as zip_close.
    // The length is one less than the array, so the terminating NUL is not stored.
    static const char target[] = "/etc";
    zip_int64_t index = zip_file_add(za, "etc", zip_source_buffer(za, target, sizeof target - 1, 0), ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0);
    // For the Unix system type the file mode sits in the upper 16 bits of the external attributes,
    // hence the shift. This is what makes the entry a symbolic link to tools that honour it.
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
  // The link's target has become the contents of an ordinary file, so the second entry had nothing
  // to follow to the real /etc.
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
  // Really exists beside the work directory, so the check on it below fails for leading outside
  // and not for lack of a file.
  write_file(work.path().parent_path() / (work.path().filename().string() + "-outside.py"), "");
  EXPECT_TRUE(start_file_present(work.path(), "main.py"));
  EXPECT_TRUE(start_file_present(work.path(), "sub/x.py"));
  EXPECT_TRUE(start_file_present(work.path(), "sub"));  // a directory of that name counts
  EXPECT_FALSE(start_file_present(work.path(), "other.py"));
  EXPECT_FALSE(start_file_present(work.path(), "../" + work.path().filename().string() + "-outside.py"));
  // An absolute path is turned down even when it names a file inside the directory.
  EXPECT_FALSE(start_file_present(work.path(), (work.path() / "main.py").string()));
  // An empty name and "." would both stand for the work directory itself, which is no start file.
  EXPECT_FALSE(start_file_present(work.path(), ""));
  EXPECT_FALSE(start_file_present(work.path(), "."));
  // Lies outside the temporary directory, so it must be removed by hand.
  fs::remove(work.path().parent_path() / (work.path().filename().string() + "-outside.py"));
}

// The exclusion applies at any depth and to whole names only: sub/Venv is left out, venvish is
// kept. Directories themselves are not listed.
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

// A link on the way of many entries refuses each of them, however the
// entries are shared out among the workers, and the others are written.
TEST(UnpackArchive, EveryEntryBehindALinkIsRefused) {
  for (size_t workers : {1, 8}) {
    TempPath scratch(make_temp_dir());
    const fs::path work = scratch.path() / "work", outside = scratch.path() / "outside";
    fs::create_directories(work);
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, work / "data");
    Members members;
    std::vector<std::string> expected;
    for (int i = 0; i < 300; ++i) {
      // Every third entry goes to a real directory, the others through the link: 100 are written
      // and 200 refused, mixed so that neighbouring entries meet different fates.
      const std::string name = (i % 3 == 0 ? "ok/" : "data/") + std::to_string(i);
      members.push_back({name, "x"});
      if (i % 3 != 0) expected.push_back(name);
    }
    members.push_back({"data/sub/", ""});
    // A refused directory entry is reported without its closing slash, which makes 201 refusals in
    // all.
    expected.push_back("data/sub");
    const fs::path archive = scratch.path() / "project.zip";
    build_archive(archive, members);
    std::vector<RefusedEntry> refused = unpack_archive(archive, work, workers);
    std::vector<std::string> paths;
    for (const RefusedEntry& entry : refused) {
      paths.push_back(entry.path);
      EXPECT_EQ(entry.reason, "a link in the way") << entry.path;
    }
    EXPECT_EQ(paths, expected) << workers << " workers";  // in archive order
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(snapshot(work / "ok").size(), 100u);
  }
}

// What unpack_project says it wrote is what take_inventory finds in the
// fresh directory afterwards.
TEST(UnpackProject, ItsInventoryIsTheOneTheWalkTakes) {
  // The third project mixes the hard cases: files under venv in several spellings, a file whose
  // name merely begins that way, a name that leads out, and "main.py" along with "./main.py",
  // which share one place. Its position matters, since the check for doubled names below picks it
  // by index.
  const Members projects[] = {
      many_tiny_files(),
      deep_nesting(),
      {{"main.py", "1"},
       {"venv/bin/python", "v"},
       {"VEnv/x", "v"},
       {"sub/Venv/y", "v"},
       {"sub/venvish/z", "z"},
       {"venvish", "file"},
       {"empty/", ""},
       {"__pycache__/m.pyc", "c"},
       {"./main.py", "2"},
       {"../up.txt", "u"}},
  };
  // Must stay a reference: the doubled-name project is recognised by its address, which a copy
  // would never match.
  for (const Members& members : projects) {
    for (size_t workers : {1, 8}) {
      TempPath scratch(make_temp_dir());
      const fs::path archive = scratch.path() / "project.zip", work = scratch.path() / "work";
      fs::create_directory(work);
      build_archive(archive, members);
      UnpackedProject unpacked = unpack_project(archive, work, workers, /*hash=*/true);
      EXPECT_TRUE(unpacked.refused.empty());
      EXPECT_EQ(unpacked.inventory, take_inventory(work)) << members.size() << " members, " << workers << " workers";
      // The digest of each file written, as it lies there now.
      std::map<std::string, std::string> on_disk;
      // Covers files below venv as well. These are missing from the inventory, but they were
      // written and so have a digest.
      for (const auto& entry : fs::recursive_directory_iterator(work))
        if (entry.is_regular_file())
          on_disk[entry.path().lexically_relative(work).generic_string()] = sha256_file_hex(entry.path());
      // None where the order of the entries decides (main.py named twice).
      const bool named_twice = &members == &projects[2];
      const std::map<std::string, std::string> none;
      EXPECT_EQ(unpacked.digests, named_twice ? none : on_disk)
          << members.size() << " members, " << workers << " workers";
      // Each file written names its entry in the archive, whose digest can
      // be made from it later.
      std::map<std::string, std::string> by_entry;
      // The index leads back to the member in the archive, so hashing that member's contents must
      // give the digest of the file on disk.
      for (const WrittenMember& w : unpacked.written) by_entry[w.path] = sha256_hex(members.at(w.index).second);
      EXPECT_EQ(by_entry, named_twice ? none : on_disk) << members.size() << " members, " << workers << " workers";
      // The same archive again without asking for digests, in a new directory so that it too
      // starts empty.
      fs::create_directory(scratch.path() / "plain");
      EXPECT_TRUE(unpack_project(archive, scratch.path() / "plain", workers).digests.empty());
    }
  }
}

TEST(RemoveWorkDir, RemovesAlsoBelowUnwritableDirectories) {
  TempPath scratch(make_temp_dir());
  fs::path work = scratch.path() / "work";
  write_file(work / "locked" / "inner" / "f.txt", "x");
  // The inner directory has to be locked first; once its parent has mode 0, an ordinary user can
  // no longer reach it.
  chmod((work / "locked" / "inner").c_str(), 0500);
  chmod((work / "locked").c_str(), 0);
  // The false result goes with a directory that is gone, so it must not be read as "not removed".
  EXPECT_FALSE(remove_work_dir(work));
  EXPECT_FALSE(fs::exists(work));
}

// Removed on one worker or eight: everything, locked directories among
// many others too, and nothing a link below it points to.
TEST(RemoveWorkDir, RemovesManyEntriesButNothingBehindLinks) {
  for (size_t workers : {1, 8}) {
    TempPath scratch(make_temp_dir());
    const fs::path work = scratch.path() / "work", outside = scratch.path() / "outside";
    write_file(outside / "keep.txt", "k");
    // Fifty small trees give eight workers something to share, with the locked directory and the
    // links among them.
    for (int i = 0; i < 50; ++i) write_file(work / ("d" + std::to_string(i)) / "sub" / "f.txt", "x");
    write_file(work / "top.txt", "t");
    write_file(work / "locked" / "inner" / "f.txt", "x");
    fs::create_directory_symlink(outside, work / "link");
    // One link lies at the top and one deeper down, as the rule of removing the link and not its
    // target has to hold at both levels. Both lead to the directory whose file is checked at the
    // end.
    fs::create_directory_symlink(outside, work / "d3" / "link");
    chmod((work / "locked" / "inner").c_str(), 0500);
    chmod((work / "locked").c_str(), 0);
    EXPECT_FALSE(remove_work_dir(work, workers));
    EXPECT_FALSE(fs::exists(work));
    EXPECT_EQ(read_file(outside / "keep.txt"), "k");
  }
}

}  // namespace
}  // namespace brenlo::runner
