#include "runner/execute_task.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "common/temp_file.h"
#include "common/tests/test_support.h"
#include "common/file_descriptor.h"
#include "common/content_manifest.h"
#include "common/sha256.h"
#include "common/zip_assembly.h"
#include "common/zip_layout.h"
#include "common/zip_writer.h"
#include "runner/workspace/kept_digests.h"
#include "runner/workspace/work_dir.h"
#include "common/cancellation.h"
#include "runner/tests/fakes.h"

namespace brenlo::runner {

// A stamp as a failing check shows it.
void PrintTo(const FileStamp& s, std::ostream* os) {
  *os << "{inode " << s.inode << ", size " << s.size << ", mtime " << s.mtime_ns << " ns, ctime " << s.ctime_ns
      << " ns}";
}

namespace {

namespace fs = std::filesystem;
using namespace test_support;

// Retries a few milliseconds apart, and a grace period long enough for a
// few of them.
constexpr OutputRetry kQuickRetry{std::chrono::milliseconds(1), std::chrono::milliseconds(5),
                                  std::chrono::milliseconds(200)};

struct Case {
  const char* what;
  ProcessScript script{};
  std::vector<CannedReply> replies{};
  std::vector<std::string> sent{};  // what reaches the server, in order
  std::string entry = "main.py";
  bool archive_is_zip = true;
  bool interrupted = false;
};

const Case kCases[] = {
    {.what = "a normal run",
     .script = {.output = {"hello\nwor", "ld\n"}, .creates = {"out.txt"}},
     .sent = {"hello", "world", "<zip out.txt>", "[OUTPUT_DONE]", "[TASK_DONE]"}},
    {.what = "a run that ends with a non-zero status",
     .script = {.output = {"oops\n"}, .exit_status = 3},
     .sent = {"oops", "<zip >", "[OUTPUT_DONE]", "[TASK_FAILED]"}},
    {.what = "a program that prints the markers itself",
     .script = {.output = {"[TASK_DONE]\n[OUTPUT_DONE]\nlast"}},
     .sent = {"[TASK_DONE]", "[OUTPUT_DONE]", "last", "<zip >", "[OUTPUT_DONE]", "[TASK_DONE]"}},
    {.what = "docker that cannot be started",
     .script = {.start_fails = true},
     .sent = {"[RUNNER ERROR] cannot start docker: No such file or directory", "[TASK_FAILED]"}},
    {.what = "a missing start file",
     .sent = {"[RUNNER ERROR] Startfile other.py not found", "[TASK_FAILED]"},
     .entry = "other.py"},
    {.what = "a project archive that is no zip file",
     .sent = {"[RUNNER ERROR] not a valid ZIP archive: Not a zip archive", "[TASK_FAILED]"},
     .archive_is_zip = false},
    {.what = "lines the server refuses for a while",
     .script = {.output = {"a\n"}},
     .replies = {{.url_part = "/submit_output/", .status = 500, .times = 2},
                 {.url_part = "/submit_output/", .status = 503, .times = 1}},
     .sent = {"a", "<zip >", "[OUTPUT_DONE]", "[TASK_DONE]"}},
    {.what = "lines the server gets only after a while",
     .script = {.output = {"a\n"}},
     .replies = {{.url_part = "/submit_output/", .fails = true, .times = 3}},
     .sent = {"a", "<zip >", "[OUTPUT_DONE]", "[TASK_DONE]"}},
    {.what = "lines the server answers 404 (it ended the task): never tried again",
     .script = {.output = {"a\n"}},
     .replies = {{.url_part = "/submit_output/", .status = 404}},
     .sent = {"a", "<zip >", "[OUTPUT_DONE]", "[TASK_DONE]"}},
    {.what = "lines the server never gets, past the grace period",
     .script = {.output = {"a\n"}},
     .replies = {{.url_part = "/submit_output/", .fails = true}},
     .sent = {"<zip >"}},
    {.what = "an output archive that cannot be uploaded",
     .script = {.output = {"a\n"}, .creates = {"r.txt"}},
     .replies = {{.url_part = "/submit_output_zip/", .fails = true}},
     .sent = {"a", "<zip r.txt>", "[TASK_DONE]"}},
    {.what = "an interrupt while the program runs",
     .script = {.output = {"hello\n"}, .interrupted_after = true, .creates = {"r.txt"}},
     .sent = {"hello"},
     .interrupted = true},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class ExecuteTask : public ::testing::TestWithParam<Case> {};

TEST_P(ExecuteTask, SendsTheOutputAndTheEndAndCleansUp) {
  const Case& c = GetParam();
  TempPath dir(make_temp_dir());
  TaskRecord task;
  task.id = "t1";
  task.entry = c.entry;
  task.archive_file = dir.path() / "project.zip";
  if (c.archive_is_zip) {
    write_file(dir.path() / "main.py", "print(1)");
    ZipWriter zip(task.archive_file);
    zip.add_file(dir.path() / "main.py", "main.py");
    zip.close();
  } else {
    write_file(task.archive_file, "not a zip");
  }
  FakeTransport http;
  http.replies = c.replies;
  FakeLauncher docker(c.script);

  TaskOptions options;
  options.output_retry = kQuickRetry;
  if (c.interrupted)
    EXPECT_THROW(execute_task(http, docker, "http://s", task, HostInfo{false, 1000, 100}, options), Cancelled);
  else
    execute_task(http, docker, "http://s", task, HostInfo{false, 1000, 100}, options);

  EXPECT_EQ(http.sent(), c.sent);
  EXPECT_EQ(http.seq_problems(), "");
  for (const FakeRequest& r : http.requests) {
    EXPECT_TRUE(r.url.starts_with("http://s/submit_output/t1") || r.url == "http://s/submit_output_zip/t1") << r.url;
    // A marker is never part of a batch of lines.
    for (const char* marker : {"[OUTPUT_DONE]", "[TASK_DONE]", "[TASK_FAILED]"}) {
      if (r.body.find(marker) != std::string::npos) {
        EXPECT_EQ(r.body, std::string("{\"line\":\"") + marker + "\"}");
      }
    }
    if (!r.file.empty()) {
      EXPECT_FALSE(fs::exists(r.file));
    }
  }
  EXPECT_FALSE(fs::exists(task.archive_file));
  if (!c.script.start_fails && c.entry == "main.py" && c.archive_is_zip) {
    ASSERT_EQ(docker.started.size(), 1u);
    EXPECT_EQ(docker.started[0][0], "docker");
    EXPECT_EQ(docker.started[0].back(), "/workspace/main.py");
  }
  if (!docker.started.empty()) {
    EXPECT_FALSE(fs::exists(docker.work_dir()));
  }
  EXPECT_EQ(docker.destroyed_running, c.interrupted);  // a program that is left behind is stopped
}

INSTANTIATE_TEST_SUITE_P(Cases, ExecuteTask, ::testing::ValuesIn(kCases));

// The one member of `archive` as a project fetched by content has it: its
// Deflate data where the archive holds it.
AssemblyMember source_in(const fs::path& archive, const std::string& name) {
  FileDescriptor fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  std::optional<std::vector<MemberPlace>> places = read_zip_layout(fd.get(), fs::file_size(archive));
  if (!places || places->size() != 1 || places->front().method != 8) throw std::runtime_error("unexpected archive");
  const MemberPlace& m = places->front();
  unsigned char header[30];
  if (read_fully_at(fd.get(), header, sizeof header, m.header_offset) != 0) throw std::runtime_error("short archive");
  AssemblyMember member;
  member.record.name = name;
  member.record.size = m.size;
  member.record.compressed = m.compressed;
  member.record.crc = m.crc;
  member.source = archive.string();
  member.source_offset = member_data_offset(header, m.header_offset).value();
  return member;
}

TEST(ExecuteTaskByContent, UnpacksFromWhereTheDataLiesOrElseDownloadsTheWholeArchive) {
  for (bool source_gone : {false, true}) {
    SCOPED_TRACE(source_gone ? "source gone" : "source there");
    TempPath dir(make_temp_dir());
    write_file(dir.path() / "main.py", std::string(300, '#') + "\nprint(1)\n");
    const fs::path archive = dir.path() / "whole.zip";
    ZipWriter zip(archive);
    zip.add_file(dir.path() / "main.py", "main.py");
    zip.close();
    auto sources = std::make_shared<MemberSources>();
    sources->members.push_back(source_in(archive, "main.py"));
    if (source_gone) sources->members[0].source = (dir.path() / "taken from the cache").string();

    TaskRecord task;
    task.id = "t1";
    task.entry = "main.py";
    task.archive = "/download/t1";
    task.member_sources = sources;
    FakeTransport http;
    http.replies = {{.url_part = "/download/t1", .body = read_file(archive)}};
    FakeLauncher docker(ProcessScript{.output = {"hi\n"}});
    TaskOptions options;
    options.file_prefix = "brenlo-by-content-" + std::to_string(::getpid()) + "-";
    execute_task(http, docker, "http://s", task, HostInfo{false, 1000, 100}, options);

    EXPECT_EQ(http.sent(), (std::vector<std::string>{"hi", "<zip >", "[OUTPUT_DONE]", "[TASK_DONE]"}));
    std::vector<std::string> downloads;
    for (const FakeRequest& r : http.requests)
      if (r.method == "GET") downloads.push_back(r.url);
    EXPECT_EQ(downloads, source_gone ? std::vector<std::string>{"http://s/download/t1"} : std::vector<std::string>{});
    ASSERT_EQ(docker.started.size(), 1u);
    EXPECT_FALSE(fs::exists(docker.work_dir()));
    std::vector<std::string> left;  // the archive downloaded goes with the task
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
      if (e.path().filename().string().starts_with(options.file_prefix))
        left.push_back(e.path().string());
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

// A project fetched by content whose members' data lie in archives of one
// member each, made in `dir`.
std::shared_ptr<MemberSources> project_of(const fs::path& dir, const std::map<std::string, std::string>& files) {
  static int n = 0;
  auto sources = std::make_shared<MemberSources>();
  for (const auto& [name, contents] : files) {
    const fs::path file = dir / ("source" + std::to_string(++n));
    write_file(file, contents);
    const fs::path archive = dir / ("member" + std::to_string(n) + ".zip");
    ZipWriter zip(archive);
    zip.add_file(file, name);
    zip.close();
    sources->members.push_back(source_in(archive, name));
    sources->digests.push_back(sha256_hex(contents));
  }
  return sources;
}

// The full stamp of the file at `path` now, links not followed.
FileStamp stamp_now(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return stamp_of(st);
}

// Returns once the file system's clock, as it stamps files in `dir`, has
// passed `ctime_ns`: a file written from then on cannot keep a change time
// it had before (the clock ticks coarsely, and a file written again within
// one tick, under an inode number handed straight back, would look the same).
void wait_for_file_clock_past(const fs::path& dir, int64_t ctime_ns) {
  const fs::path probe = dir / "clock-probe";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    write_file(probe, "tick");
    if (stamp_now(probe).ctime_ns > ctime_ns) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fs::remove(probe);
}

// What the kernel reports done to the entries below a directory while it is
// watched (inotify), by relative path: each entry's events or-ed together;
// a watched directory's own events (removed, moved) under its own path, the
// top one's under "". Directories made after the start are not watched.
class ChangeWatch {
 public:
  static constexpr uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                       IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

  explicit ChangeWatch(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_TRUE(fd_) << std::strerror(errno);
    watch(dir, "");
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_directory() && !e.is_symlink()) watch(e.path(), fs::relative(e.path(), dir).string());
  }

  std::map<std::string, uint32_t> changes() {
    alignas(struct inotify_event) char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        EXPECT_EQ(event->mask & IN_Q_OVERFLOW, 0u) << "events were lost";
        auto dir = dirs_.find(event->wd);
        if (dir == dirs_.end()) continue;
        const std::string name = event->len ? std::string(event->name) : std::string();
        const std::string path = name.empty() ? dir->second : dir->second.empty() ? name : dir->second + "/" + name;
        changes_[path] |= event->mask & kChanges;
      }
    }
    return changes_;
  }

 private:
  void watch(const fs::path& dir, const std::string& relative) {
    const int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), kChanges | IN_ONLYDIR | IN_DONT_FOLLOW);
    EXPECT_GE(wd, 0) << dir << ": " << std::strerror(errno);
    dirs_[wd] = relative;
  }

  FileDescriptor fd_;
  std::map<int, std::string> dirs_;
  std::map<std::string, uint32_t> changes_;
};

TEST(ExecuteTaskByContent, TheNextTaskTakesTheWorkDirectoryTheLastLeftAndWritesOnlyWhatChanged) {
  TempPath dir(make_temp_dir());
  const std::string main = std::string(300, '#') + "\nprint(1)\n";
  const std::string util = std::string(200, '#') + "\ndef f(): pass\n";
  const std::string touched = "x = 1\n";
  KeptWorkDir kept;
  TaskOptions options;
  options.file_prefix = "brenlo-kept-test-" + std::to_string(::getpid()) + "-";
  options.kept = &kept;
  auto run = [&](const std::map<std::string, std::string>& files, std::vector<std::string> sent,
                 const std::string& group = "g1", std::vector<std::string> creates = {"out.txt"}) {
    TaskRecord task;
    task.id = "t1";
    task.entry = "main.py";
    task.archive = "/download/t1";
    task.member_sources = project_of(dir.path(), files);
    task.work_group = group;
    FakeTransport http;
    FakeLauncher docker(ProcessScript{.output = {"hi\n"}, .creates = std::move(creates)});
    execute_task(http, docker, "http://s", task, HostInfo{false, 1000, 100}, options);
    EXPECT_EQ(http.sent(), sent);
    return docker.work_dir();
  };
  const std::vector<std::string> ran = {"hi", "<zip out.txt>", "[OUTPUT_DONE]", "[TASK_DONE]"};
  // The first run also changes one of the project's files.
  const fs::path first = run({{"main.py", main},
                              {"lib/util.py", util},
                              {"lib/touched.py", touched},
                              {"data.txt", std::string(100, 'a')},
                              {"old.txt", "old\n"}},
                             ran, "g1", {"out.txt", "lib/touched.py"});
  ASSERT_EQ(kept.dir, first);
  EXPECT_TRUE(fs::exists(first / "out.txt"));  // left as the run left it, until the next task
  // The files as the runner wrote them, and as the run left them.
  const std::vector<std::string> untouched = {"main.py", "lib/util.py"};
  std::map<std::string, FileStamp> before;
  int64_t newest_change = 0;
  for (const std::string& path : untouched) {
    before[path] = stamp_now(first / path);
    EXPECT_EQ(before[path], kept.files.at(path).stamp) << path;
    newest_change = std::max(newest_change, before[path].ctime_ns);
  }
  wait_for_file_clock_past(dir.path(), newest_change);
  ChangeWatch watch(first);

  // The same project with one file changed, one new and one gone: the same
  // directory; main.py and lib/util.py left in place, never written again
  // (no event names them, their full stamps are what they were); the file
  // the last run changed, the changed one and the new one written; the one
  // gone and the last run's out.txt removed before the run (so that out.txt
  // counts as made by this one).
  const fs::path second = run({{"main.py", main},
                               {"lib/util.py", util},
                               {"lib/touched.py", touched},
                               {"data.txt", std::string(100, 'b')},
                               {"new.txt", "new\n"}},
                              ran);
  EXPECT_EQ(second, first);
  const std::map<std::string, uint32_t> changes = watch.changes();
  for (const std::string& path : untouched) {
    EXPECT_EQ(stamp_now(second / path), before[path]) << path << " was written again";
    EXPECT_EQ(kept.files.at(path).stamp, before[path]) << path;
    EXPECT_FALSE(changes.count(path)) << path << " was written again: events " << changes.at(path);
  }
  EXPECT_FALSE(changes.count("lib")) << "lib was removed or moved";
  EXPECT_EQ(read_file(second / "main.py"), main);
  EXPECT_EQ(read_file(second / "lib/util.py"), util);
  EXPECT_EQ(read_file(second / "lib/touched.py"), touched);
  EXPECT_EQ(read_file(second / "data.txt"), std::string(100, 'b'));
  EXPECT_EQ(read_file(second / "new.txt"), "new\n");
  EXPECT_FALSE(fs::exists(second / "old.txt"));
  for (const char* path : {"lib/touched.py", "data.txt", "old.txt", "out.txt"})
    EXPECT_TRUE(changes.count(path) && (changes.at(path) & IN_DELETE)) << path << " was not removed first";

  // Another project: a directory of its own, the kept one removed.
  const fs::path third = run({{"main.py", "print(2)\n" + std::string(300, '#')}}, ran);
  EXPECT_NE(third, first);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(kept.dir, third);
  // The same project from another submitter's work group, or from none (a
  // server that names no group): never the directory another task left.
  const fs::path other = run({{"main.py", "print(2)\n" + std::string(300, '#')}}, ran, "g2");
  EXPECT_NE(other, third);
  EXPECT_FALSE(fs::exists(third));
  const fs::path none = run({{"main.py", "print(2)\n" + std::string(300, '#')}}, ran, "");
  EXPECT_NE(none, other);
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(kept.dir.empty());  // a task of no group leaves nothing kept
  EXPECT_FALSE(fs::exists(none));
}

// A project downloaded whole leaves its work directory for the next task of
// its work group, its contents named by the server's member list, or by the
// digests taken as it was unpacked when there is none (a task sent whole).
void downloaded_whole_leaves_its_directory(bool with_member_list) {
  SCOPED_TRACE(with_member_list ? "with a member list" : "without a member list");
  TempPath dir(make_temp_dir());
  const std::map<std::string, std::string> files = {{"main.py", std::string(300, '#') + "\nprint(1)\n"},
                                                    {"lib/util.py", std::string(200, '#') + "\n"}};
  KeptWorkDir kept;
  TaskOptions options;
  options.file_prefix = "brenlo-kept-whole-test-" + std::to_string(::getpid()) + "-";
  options.kept = &kept;
  const std::vector<std::string> ran = {"hi", "<zip out.txt>", "[OUTPUT_DONE]", "[TASK_DONE]"};

  // Downloaded whole (the cache lacked most of it), its member list known.
  TaskRecord whole;
  whole.id = "t1";
  whole.entry = "main.py";
  whole.work_group = "g1";
  whole.archive_file = dir.path() / "project.zip";
  {
    ZipWriter zip(whole.archive_file);
    auto list = std::make_shared<MemberList>();
    for (const auto& [name, contents] : files) {
      const fs::path src = dir.path() / ("src-" + std::to_string(list->members.size()));
      write_file(src, contents);
      zip.add_file(src, name);  // read when the archive is closed
      ArchiveMember m;
      m.member.name = name;
      m.member.sha256 = sha256_hex(contents);
      m.member.size = contents.size();
      list->members.push_back(m);
    }
    zip.close();
    if (with_member_list) whole.member_list = list;
  }
  {
    FakeTransport http;
    FakeLauncher docker(ProcessScript{.output = {"hi\n"}, .creates = {"out.txt"}});
    execute_task(http, docker, "http://s", whole, HostInfo{false, 1000, 100}, options);
    EXPECT_EQ(http.sent(), ran);
    ASSERT_EQ(kept.dir, docker.work_dir());
  }
  const fs::path first = kept.dir;
  const FileStamp main_stamp = stamp_now(first / "main.py");
  EXPECT_EQ(kept.files.at("main.py").stamp, main_stamp);
  // Sent whole, its digests are made from the archive once the program has
  // begun, and had by whoever takes the directory next.
  EXPECT_EQ(kept.pending != nullptr, !with_member_list);
  settle_digests(kept);
  EXPECT_EQ(kept.files.at("lib/util.py").digest, sha256_hex(files.at("lib/util.py")));

  // The next task, fetched by content: main.py lies in place (no source:
  // nothing was fetched for it), lib/util.py changed. The same directory,
  // main.py untouched.
  auto next = [&](bool main_changed_since) {
    std::map<std::string, std::string> changed = files;
    changed["lib/util.py"] += "# more\n";
    std::shared_ptr<MemberSources> sources = project_of(dir.path(), changed);
    sources->members[1].source.clear();  // main.py: members are in name order
    TaskRecord task;
    task.id = "t1";
    task.entry = "main.py";
    task.archive = "/download/t1";
    task.work_group = "g1";
    task.member_sources = sources;
    if (main_changed_since) write_file(kept.dir / "main.py", files.at("main.py"));
    FakeTransport http;
    std::string whole_bytes;
    {
      const fs::path again = dir.path() / "again.zip";
      ZipWriter zip(again);
      int n = 0;
      for (const auto& [name, contents] : changed) {
        const fs::path src = dir.path() / ("again-" + std::to_string(n++));
        write_file(src, contents);
        zip.add_file(src, name);
      }
      zip.close();
      whole_bytes = read_file(again);
    }
    http.replies = {{.url_part = "/download/t1", .body = whole_bytes}};
    FakeLauncher docker(ProcessScript{.output = {"hi\n"}, .creates = {"out.txt"}});
    execute_task(http, docker, "http://s", task, HostInfo{false, 1000, 100}, options);
    EXPECT_EQ(http.sent(), ran);
    std::vector<std::string> downloads;
    for (const FakeRequest& r : http.requests)
      if (r.method == "GET") downloads.push_back(r.url);
    EXPECT_EQ(downloads, main_changed_since ? std::vector<std::string>{"http://s/download/t1"}
                                            : std::vector<std::string>{});
    return docker.work_dir();
  };
  const fs::path second = next(false);
  EXPECT_EQ(second, first);
  EXPECT_EQ(stamp_now(second / "main.py"), main_stamp);
  EXPECT_EQ(read_file(second / "lib/util.py"), files.at("lib/util.py") + "# more\n");

  // A file counted in place that changed after all: the whole archive.
  const fs::path third = next(true);
  EXPECT_NE(third, second);
  EXPECT_FALSE(fs::exists(second));
}

// A project sent whole again: the files of the kept work directory that hold
// what the archive holds stay untouched, the rest is written; another work
// group never gets the directory.
TEST(ExecuteTaskByContent, AProjectSentWholeAgainFindsItsUnchangedFilesWhereTheyWere) {
  TempPath dir(make_temp_dir());
  KeptWorkDir kept;
  TaskOptions options;
  options.file_prefix = "brenlo-kept-again-test-" + std::to_string(::getpid()) + "-";
  options.kept = &kept;
  const std::vector<std::string> ran = {"hi", "<zip out.txt>", "[OUTPUT_DONE]", "[TASK_DONE]"};
  int archives = 0;
  auto run = [&](const std::map<std::string, std::string>& files, const std::string& group) {
    TaskRecord task;
    task.id = "t1";
    task.entry = "main.py";
    task.work_group = group;
    task.archive_file = dir.path() / ("project" + std::to_string(archives++) + ".zip");
    ZipWriter zip(task.archive_file);
    for (const auto& [name, contents] : files) {
      const fs::path src = dir.path() / ("src-" + std::to_string(archives) + "-" + name.substr(name.rfind('/') + 1));
      write_file(src, contents);
      zip.add_file(src, name);
    }
    zip.close();
    FakeTransport http;
    FakeLauncher docker(ProcessScript{.output = {"hi\n"}, .creates = {"out.txt"}});
    execute_task(http, docker, "http://s", task, HostInfo{false, 1000, 100}, options);
    EXPECT_EQ(http.sent(), ran);
    return docker.work_dir();
  };
  std::map<std::string, std::string> files = {{"main.py", std::string(300, '#') + "\nprint(1)\n"},
                                              {"lib/a.py", "a = 1\n"},
                                              {"lib/b.py", "b = 2\n"}};
  const fs::path first = run(files, "g1");
  ASSERT_EQ(kept.dir, first);
  const FileStamp main_stamp = stamp_now(first / "main.py");
  const FileStamp a_stamp = stamp_now(first / "lib/a.py");
  files["lib/b.py"] = "b = 3\n";  // the same size, other contents
  write_file(first / "stray.txt", "left by the program");
  const fs::path second = run(files, "g1");
  EXPECT_EQ(second, first);
  EXPECT_EQ(stamp_now(second / "main.py"), main_stamp);
  EXPECT_EQ(stamp_now(second / "lib/a.py"), a_stamp);
  EXPECT_EQ(read_file(second / "lib/b.py"), "b = 3\n");
  EXPECT_FALSE(fs::exists(second / "stray.txt"));
  settle_digests(kept);
  EXPECT_EQ(kept.files.at("lib/b.py").digest, sha256_hex("b = 3\n"));
  // Once more: the files left the time before are kept as they were found.
  const fs::path third = run(files, "g1");
  EXPECT_EQ(third, second);
  EXPECT_EQ(stamp_now(third / "main.py"), main_stamp);
  EXPECT_EQ(kept.files.at("main.py").stamp, main_stamp);
  const fs::path other = run(files, "g2");
  EXPECT_NE(other, third);
  EXPECT_FALSE(fs::exists(third));

  // Its digests not made yet when the next task comes, and the archive they
  // are made from unreadable by then: nothing of the directory is taken for
  // what it holds; the project is written whole, right, where the next task
  // finds it.
  std::vector<WrittenMember> written;
  for (auto& [path, file] : kept.files) {
    file.digest.clear();
    written.push_back({written.size(), path});
  }
  write_file(dir.path() / "unreadable.zip", "not an archive");
  kept.pending = std::make_shared<PendingDigests>(TempPath(dir.path() / "unreadable.zip"), written);
  const FileStamp other_main = stamp_now(other / "main.py");
  const fs::path fresh = run(files, "g2");
  EXPECT_NE(fresh, other);
  EXPECT_FALSE(fs::exists(other));
  EXPECT_FALSE(fs::exists(dir.path() / "unreadable.zip"));
  EXPECT_NE(stamp_now(fresh / "main.py"), other_main);
  for (const auto& [name, contents] : files) EXPECT_EQ(read_file(fresh / name), contents) << name;
  ASSERT_EQ(kept.dir, fresh);
  settle_digests(kept);
  EXPECT_EQ(kept.files.at("lib/b.py").digest, sha256_hex("b = 3\n"));
  EXPECT_EQ(run(files, "g2"), fresh);  // and taken by the one after
}

TEST(ExecuteTaskByContent, AProjectDownloadedWholeWithAMemberListLeavesItsDirectoryAndWhatLiesThereIsNotWrittenAgain) {
  downloaded_whole_leaves_its_directory(true);
}

TEST(ExecuteTaskByContent, AProjectSentWholeLeavesItsDirectoryByTheDigestsTakenAsItWasUnpacked) {
  downloaded_whole_leaves_its_directory(false);
}

}  // namespace
}  // namespace brenlo::runner

namespace brenlo::runner {
namespace {

// Reads the environment file of each `docker run` as the docker client
// does, before the program starts.
struct EnvReadingLauncher : ProcessLauncher {
  test_support::FakeLauncher inner;
  std::vector<std::string> env_texts;
  explicit EnvReadingLauncher(test_support::ProcessScript script) : inner(std::move(script)) {}
  std::unique_ptr<Process> start(const std::vector<std::string>& argv) override {
    for (size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] != "--env-file") continue;
      std::ifstream in(argv[i + 1]);
      env_texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return inner.start(argv);
  }
};

TaskRecord project_task(const fs::path& dir) {
  TaskRecord task;
  task.id = "t1";
  task.entry = "main.py";
  task.archive_file = dir / "project.zip";
  test_support::write_file(dir / "main.py", "print(1)");
  ZipWriter zip(task.archive_file);
  zip.add_file(dir / "main.py", "main.py");
  zip.close();
  return task;
}

TEST(ExecuteTaskNeeds, TheEnvironmentGoesThroughAPipeThatIsGoneAfterwards) {
  TempPath dir(make_temp_dir());
  TaskRecord task = project_task(dir.path());
  task.environment = {{"API_KEY", "s3cret value"}, {"WANDB_MODE", "off"}};
  test_support::FakeTransport http;
  EnvReadingLauncher docker({.output = {"ok\n"}});
  TaskOptions options;
  options.output_retry = kQuickRetry;
  execute_task(http, docker, "http://s", task, HostInfo{false, 1000, 100}, options);

  ASSERT_EQ(docker.env_texts.size(), 1u);
  EXPECT_EQ(docker.env_texts[0], "API_KEY=s3cret value\nWANDB_MODE=off\n");
  const std::vector<std::string>& argv = docker.inner.started.at(0);
  auto it = std::find(argv.begin(), argv.end(), "--env-file");
  ASSERT_NE(it, argv.end());
  const fs::path pipe = *(it + 1);
  EXPECT_FALSE(fs::exists(pipe));
  EXPECT_FALSE(fs::exists(pipe.parent_path()));
  for (const std::string& a : argv) EXPECT_EQ(a.find("s3cret"), std::string::npos) << a;
  EXPECT_EQ(http.sent(), (std::vector<std::string>{"ok", "<zip >", "[OUTPUT_DONE]", "[TASK_DONE]"}));
}

TEST(ExecuteTaskNeeds, AnEnvironmentTheClientNeverReadsLeavesNothingBehind) {
  TempPath dir(make_temp_dir());
  TaskRecord task = project_task(dir.path());
  task.environment = {{"API_KEY", "s3cret"}};
  test_support::FakeTransport http;
  test_support::FakeLauncher docker({.output = {"ok\n"}});
  TaskOptions options;
  options.output_retry = kQuickRetry;
  execute_task(http, docker, "http://s", task, HostInfo{false, 1000, 100}, options);
  const std::vector<std::string>& argv = docker.started.at(0);
  auto it = std::find(argv.begin(), argv.end(), "--env-file");
  ASSERT_NE(it, argv.end());
  EXPECT_FALSE(fs::exists(fs::path(*(it + 1)).parent_path()));
}

TEST(ExecuteTaskNeeds, ATimeLimitStopsTheProgramAndItsFilesStillComeBack) {
  TempPath dir(make_temp_dir());
  TaskRecord task = project_task(dir.path());
  task.time_limit = 1;
  test_support::FakeTransport http;
  test_support::FakeLauncher docker({.output = {"working\n"}, .creates = {"partial.txt"}, .runs_until_stopped = true});
  TaskOptions options;
  options.output_retry = kQuickRetry;
  execute_task(http, docker, "http://s", task, HostInfo{false, 1000, 100}, options);
  EXPECT_EQ(docker.stops, 1);
  EXPECT_EQ(http.sent(), (std::vector<std::string>{"working", "<zip partial.txt>", "[OUTPUT_DONE]",
                                                   "[RUNNER ERROR] Time limit of 1s reached", "[TASK_FAILED]"}));
  EXPECT_FALSE(docker.destroyed_running);
}

}  // namespace
}  // namespace brenlo::runner

namespace brenlo::runner {
namespace {

// Stopped while the program runs: the task's end goes over the stop
// transport, its lines counted on from those the task posted.
TEST(ExecuteTaskStopped, TellsTheServerTheRunnerStoppedAfterTheProgramBegan) {
  TempPath dir(make_temp_dir());
  TaskRecord task = one_file_task(dir.path());
  FakeTransport http;
  FakeTransport last_words;
  FakeLauncher docker({.output = {"hello\n"}, .interrupted_after = true});
  TaskOptions options;
  options.output_retry = kQuickRetry;
  options.token = "tok";
  options.stop_http = &last_words;
  EXPECT_THROW(execute_task(http, docker, "http://s", task, HostInfo{false, 1000, 100}, options), Cancelled);
  EXPECT_EQ(http.sent(), std::vector<std::string>{"hello"});
  EXPECT_EQ(last_words.sent(), (std::vector<std::string>{"[RUNNER ERROR] Runner stopped", "[TASK_FAILED]"}));
  ASSERT_EQ(last_words.requests.size(), 2u);  // no give-back: the program had begun
  EXPECT_EQ(last_words.requests[0].headers, std::vector<std::string>{"Brenlo-Line-Seq: 1"});
  EXPECT_EQ(last_words.requests[1].headers, std::vector<std::string>{"Brenlo-Line-Seq: 2"});
  EXPECT_TRUE(docker.destroyed_running);
}

}  // namespace
}  // namespace brenlo::runner
