// Archives written by ZipWriter, read back by Info-ZIP's unzip, by Python's
// zipfile and by ZipReader, over a table of projects.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include "common/temp_file.h"
#include "common/worker_count.h"
#include "common/zip_reader.h"
#include "common/zip_writer.h"

namespace brenlo {
namespace {

namespace fs = std::filesystem;

// The default time is odd on purpose of the test: ZIP's DOS time counts in steps of two seconds,
// so 1700000001, second 21 of its minute, has to come back as second 20.
struct File {
  std::string name;
  std::string data;
  mode_t mode = 0644;
  time_t mtime = 1700000001;
};

// Repeatable text that compresses well: the number in each line steps by 7919 modulo 100003 (0,
// 7919, 15838 and so on). The resize cuts the last line wherever `size` falls, so the text need
// not end in a newline.
std::string text(size_t size) {
  std::string out;
  for (size_t i = 0; out.size() < size; ++i) out += "line " + std::to_string(i * 7919 % 100003) + " of some text\n";
  out.resize(size);
  return out;
}

// A fixed seed gives the same bytes on every run, so a failure can be repeated. Each byte is the
// low eight bits of one generator output, which leaves Deflate nothing to shrink.
std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

struct Project {
  const char* label;
  std::vector<File> files;
};

std::vector<Project> projects() {
  std::vector<Project> table;
  table.push_back({"empty files", {{"a", ""}, {"sub/b", ""}, {"c.txt", "x"}, {"sub/d", ""}}});
  // Several pieces: compressible ones, a stretch that is not, a short last piece.
  size_t piece = ZipWriter::kPieceSize;
  // The lengths add up to four and a half pieces plus 1017 bytes. The random stretch starts
  // exactly at 3 * piece and runs 1000 bytes past the next multiple, so the fifth piece mixes both
  // kinds of data.
  table.push_back({"one large file in pieces",
                   {{"big.txt", text(3 * piece) + random_bytes(piece + 1000, 1) + text(piece / 2 + 17), 0755}}});
  table.push_back({"random data", {{"r1.bin", random_bytes(300000, 2)}, {"r2.bin", random_bytes(2 * piece + 5, 3)}}});
  Project tiny{"thousands of tiny files", {}};
  // The index in the name keeps names unique while i % 37 spreads them over 37 directories: i = 38
  // gives "d1/f38" with the contents "38".
  for (int i = 0; i < 3000; ++i)
    tiny.files.push_back({"d" + std::to_string(i % 37) + "/f" + std::to_string(i), std::to_string(i), 0600});
  table.push_back(std::move(tiny));
  table.push_back({"non-ASCII names",
                   {{"d\xC3\xA9j\xC3\xA0/\xE6\x97\xA5\xE6\x9C\xAC.txt", "nihon"}, {"\xF0\x9F\x9A\x80.py", "print()"}}});
  // The 200 days keep the first time inside 1980, the first year DOS time can hold, in every time
  // zone. The second is beyond a signed 32-bit time_t. All three have odd seconds (7, 59, 43),
  // which the listing rounds down to 6, 58 and 42.
  table.push_back({"times and modes",
                   {{"early", "e", 0444, 315532800 + 86400 * 200 + 7},  // 1980
                    {"late", "l", 0700, 4102444799},                    // 2099
                    {"odd-second", "o", 0751, 1600000003}}});
  return table;
}

// Only standard output is captured, unless the command itself adds 2>&1. Failures become part of
// the returned text, so one comparison with the expected output checks the exit status too.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return "<popen failed>";
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // This is the raw wait status, not the exit code: a command that exits with 1 adds "<exit 256>".
  int status = ::pclose(p);
  if (status != 0) out += "<exit " + std::to_string(status) + ">";
  return out;
}

// One line per member in archive order: name, size, CRC-32 of the contents
// read, local time and mode; the same as Python's zipfile prints below.
std::string expected_listing(const std::vector<File>& files) {
  std::ostringstream out;
  for (const File& f : files) {
    struct tm t;
    localtime_r(&f.mtime, &t);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(f.data.data()), static_cast<uInt>(f.data.size()));
    // Numbers go out without leading zeros because the script joins plain integers. tm_year counts
    // from 1900 and tm_mon from 0. The file type bits belong to the stored mode, so 0644 prints as
    // 100644; std::dec then restores decimal for the next file's size and CRC.
    out << f.name << '\t' << f.data.size() << '\t' << crc << '\t' << t.tm_year + 1900 << '-' << t.tm_mon + 1 << '-'
        << t.tm_mday << '-' << t.tm_hour << '-' << t.tm_min << '-' << t.tm_sec / 2 * 2 << '\t' << std::oct
        << (S_IFREG | f.mode) << std::dec << '\n';
  }
  return out.str();
}

// In a raw literal \t and \n reach Python as escapes, which it expands itself. Writing encoded
// bytes to the buffer keeps non-ASCII names independent of the locale. A failed assert ends the
// script with a non-zero status, which run() turns into a mismatch.
const char* kPythonListing = R"(
import sys, zipfile, zlib
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        assert i.compress_type == zipfile.ZIP_DEFLATED, i.filename
        data = z.read(i)
        t = '-'.join(str(x) for x in i.date_time)
        sys.stdout.buffer.write(f'{i.filename}\t{len(data)}\t{zlib.crc32(data)}\t{t}\t{i.external_attr >> 16:o}\n'.encode())
)";

// Members are added in table order, the order the listings are compared in. The path is returned
// only after close(), so callers can open the archive at once.
fs::path write_archive(const fs::path& root, const std::vector<File>& files, const fs::path& archive, unsigned workers) {
  ZipWriter writer(archive, 1, workers);
  for (const File& f : files) writer.add_file(root / f.name, f.name);
  writer.close();
  return archive;
}

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(ZipRoundTrip, EveryReaderGetsEveryByteTimeAndMode) {
  for (const Project& project : projects()) {
    SCOPED_TRACE(project.label);
    TempPath dir(make_temp_dir());
    fs::path root = dir.path() / "p";
    for (const File& f : project.files) {
      fs::create_directories((root / f.name).parent_path());
      // The temporary stream is closed at the end of this statement. That has to come before
      // chmod, since a mode such as 0444 could refuse the open, and before utime, since a later
      // write would change the time again.
      std::ofstream(root / f.name, std::ios::binary) << f.data;
      ASSERT_EQ(::chmod((root / f.name).c_str(), f.mode), 0);
      struct utimbuf times = {f.mtime, f.mtime};
      ASSERT_EQ(::utime((root / f.name).c_str(), &times), 0);
    }
    fs::path one = write_archive(root, project.files, dir.path() / "one.zip", 1);
    fs::path eight = write_archive(root, project.files, dir.path() / "eight.zip", 8);
    // EXPECT_TRUE on the comparison keeps whole archives out of the failure message. With both
    // archives equal, the checks below need to read only the first.
    EXPECT_TRUE(bytes_of(one) == bytes_of(eight)) << "the archive depends on the number of workers";

    std::string tested = run("unzip -tqq '" + one.string() + "' 2>&1");
    EXPECT_EQ(tested, "");
    std::ofstream(dir.path() / "list.py") << kPythonListing;
    EXPECT_EQ(run("/usr/bin/python3 '" + (dir.path() / "list.py").string() + "' '" + one.string() + "'"),
              expected_listing(project.files));

    ZipReader reader(one);
    // This has to be an ASSERT, as the loop below indexes entries() by the positions of
    // project.files.
    ASSERT_EQ(reader.entries().size(), project.files.size());
    for (size_t i = 0; i < project.files.size(); ++i) {
      EXPECT_EQ(reader.entries()[i].name, project.files[i].name);
      std::string data;
      reader.read(i, [&](const char* d, size_t n) { data.append(d, n); });
      EXPECT_TRUE(data == project.files[i].data) << project.files[i].name;
    }
  }
}

TEST(ZipRoundTrip, MoreMembersThanTheClassicDirectoryHolds) {
  // 70,000 members need the ZIP64 end records.
  TempPath dir(make_temp_dir());
  // One small file serves as every member, so the test is about the number of entries: the classic
  // end record counts them in 16 bits, up to 65,535.
  std::ofstream(dir.path() / "f") << "same";
  fs::path archive = dir.path() / "many.zip";
  {
    ZipWriter writer(archive, 1);
    for (int i = 0; i < 70000; ++i) writer.add_file(dir.path() / "f", "m/" + std::to_string(i));
    writer.close();
  }
  EXPECT_EQ(run("unzip -tqq '" + archive.string() + "' 2>&1"), "");
  // testzip() reads every member and returns None when all checksums match. Reading the last name
  // shows that entries past the 16-bit limit can still be found.
  EXPECT_EQ(run("/usr/bin/python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                "print(len(z.infolist()), z.testzip(), z.read('m/69999'))\" '" +
                archive.string() + "'"),
            "70000 None b'same'\n");
  ZipReader reader(archive);
  EXPECT_EQ(reader.entries().size(), 70000u);
}

// Many files of mixed sizes, more than the workers may hold at once, and
// the adding done while pieces still wait: every worker count finishes
// (a lost wake-up would hang here) with every member in place.
TEST(ZipRoundTrip, EveryWorkerCountFinishesMixedSizes) {
  TempPath dir(make_temp_dir());
  std::mt19937 random(3);
  std::vector<fs::path> files;
  for (int i = 0; i < 400; ++i) {
    // The sizes repeat every four files: 300000, 40, 0 and 90000 bytes. File 200 would have 300000
    // but gets 5 MiB, and its size is checked at the same index below, so a member out of place
    // would show.
    size_t size = i % 4 == 0 ? 300000 : i % 4 == 1 ? 40 : i % 4 == 2 ? 0 : 90000;
    if (i == 200) size = 5u << 20;
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    files.push_back(dir.path() / ("f" + std::to_string(i)));
    std::ofstream(files.back(), std::ios::binary) << bytes;
  }
  for (unsigned workers : {1u, 2u, 3u, 8u, 16u}) {
    // Thread timing differs from run to run, so each count gets three tries. Every round writes
    // the same path again.
    for (int round = 0; round < 3; ++round) {
      const fs::path archive = dir.path() / "a.zip";
      ZipWriter writer(archive, 1, workers);
      for (size_t i = 0; i < files.size(); ++i) writer.add_file(files[i], "m" + std::to_string(i));
      writer.close();
      ZipReader reader(archive);
      ASSERT_EQ(reader.entries().size(), files.size()) << workers << " workers";
      EXPECT_EQ(reader.entries()[200].size, 5u << 20);
    }
  }
}

TEST(ZipRoundTrip, ArchiveNeverClosedIsRemoved) {
  TempPath dir(make_temp_dir());
  std::ofstream(dir.path() / "f") << "x";
  {
    // The inner scope makes the writer's destructor run, without a close(), before the check for
    // the file.
    ZipWriter writer(dir.path() / "a.zip", 1, 2);
    writer.add_file(dir.path() / "f", "f");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "a.zip"));
}

TEST(WorkerCount, EnvironmentOverridesTheCores) {
  struct Case {
    const char* value;
    bool taken;
  } cases[] = {{"2", true}, {"1", true}, {"0", false}, {"-3", false}, {"abc", false}, {"4x", false}, {"9999", false}};
  // A value that is not taken only has to give at least 1, since the number of cores differs
  // between machines. The variable is unset after the loop so that later tests in this process do
  // not see it.
  for (const Case& c : cases) {
    ::setenv("BRENLO_WORKERS", c.value, 1);
    unsigned n = worker_count();
    if (c.taken) {
      EXPECT_EQ(std::to_string(n), c.value);
    }
    else EXPECT_GE(n, 1u);
  }
  ::unsetenv("BRENLO_WORKERS");
}

}  // namespace
}  // namespace brenlo
