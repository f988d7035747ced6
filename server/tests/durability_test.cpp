// What the server promises to keep through a power loss, checked on the
// power-loss disk (common/disk/power_loss_disk.h): each test works, loses
// the power (unsynced data and names gone), opens the store again and
// looks. Removing any one sync of the task store or the content store
// fails one of them.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "common/content_manifest.h"
#include "common/disk/power_loss_disk.h"
#include "common/protocol.h"
#include "common/sha256.h"
#include "common/temp_file.h"
#include "common/tests/test_support.h"
#include "common/zip_writer.h"
#include "server/content/archive_assembly.h"
#include "server/content/content_tasks.h"
#include "server/content/file_artifact_store.h"
#include "server/content/file_content_store.h"
#include "server/endpoints/content_submission_endpoints.h"
#include "server/endpoints/task_endpoints.h"
#include "server/tasks/file_task_store.h"
#include "server/tests/test_support.h"

namespace brenlo::server {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using server_test::task_id;
using server_test::task_record;
using test_support::read_file;
using test_support::write_file;

class DurabilityTest : public ::testing::Test {
 protected:
  const fs::path& tasks() const { return dir_.path(); }
  std::unique_ptr<FileTaskStore> open() { return std::make_unique<FileTaskStore>(tasks(), options_, disk_); }
  // The power goes while `store` is open; it is closed after (its own last
  // syncs come too late), and the tree is what was synced.
  void lose_power(std::unique_ptr<FileTaskStore>& store) {
    disk_.cut_power();
    store.reset();
    disk_.lose_power();
  }
  // A project archive as /submit stores it before the task is added: the
  // spooled upload (written, not synced) put in place by the artifact store.
  void upload(int n) {
    const fs::path spooled = tasks() / temp_name("upload-" + std::to_string(n));
    write_file(spooled, "archive " + std::to_string(n));
    ArchiveInHand archive;
    archive.file = TempPath(spooled);
    FileArtifactStore(tasks(), disk_).put_archive(task_id(n), std::move(archive));
  }
  // The id of the task handed out next, "none" when none is.
  static std::string take(FileTaskStore& store) {
    std::optional<TaskRecord> task = store.take_task();
    return task ? task->id : "none";
  }
  std::string lines_of(FileTaskStore& store, int n) { return store.read_output(task_id(n), 0, milliseconds(0), 1 << 20).text; }

  TempPath dir_{make_temp_dir()};
  PowerLossDisk disk_{dir_.path()};
  // Lines reach the disk only when a test syncs them (or a marker does).
  OutputBoard::Options options_{256, std::chrono::hours(1)};
};

TEST_F(DurabilityTest, ASubmittedTaskKeepsItsArchiveRecordQueueEntryAndState) {
  auto store = open();
  upload(1);
  store->add_task(task_record(1, "main1.py", true), "owner-digest");
  lose_power(store);
  store = open();
  EXPECT_EQ(store->dropped(), std::vector<std::string>{});
  EXPECT_EQ(read_file(tasks() / (task_id(1) + ".zip")), "archive 1");
  std::optional<TaskLife> life = store->life(task_id(1));
  ASSERT_TRUE(life);
  EXPECT_EQ(life->state, TaskState::kQueued);
  EXPECT_EQ(life->owner, "owner-digest");
  std::optional<TaskRecord> task = store->take_task();
  ASSERT_TRUE(task);
  EXPECT_EQ(task_to_json(*task), task_to_json(task_record(1, "main1.py", true)));
  EXPECT_TRUE(store->read_output(task_id(1), 0, milliseconds(0), 100).known);
}

TEST_F(DurabilityTest, AHandOutIsNotHandedOutAgain) {
  auto store = open();
  for (int n = 1; n <= 2; ++n) {
    upload(n);
    store->add_task(task_record(n));
  }
  EXPECT_EQ(take(*store), task_id(1));
  lose_power(store);
  store = open();
  EXPECT_EQ(store->dropped(), std::vector<std::string>{});
  EXPECT_EQ(take(*store), task_id(2));
  EXPECT_EQ(take(*store), "none");
}

TEST_F(DurabilityTest, AHandOutToALongPollIsNotHandedOutAgain) {
  auto store = open();
  for (int n = 1; n <= 2; ++n) {
    upload(n);
    store->add_task(task_record(n));
  }
  std::optional<TaskRecord> task = store->take_task(milliseconds(5000), {});
  ASSERT_TRUE(task);
  EXPECT_EQ(task->id, task_id(1));
  lose_power(store);
  store = open();
  EXPECT_EQ(take(*store), task_id(2));
  EXPECT_EQ(take(*store), "none");
}

TEST_F(DurabilityTest, ARequeuedTaskIsQueuedAgain) {
  auto store = open();
  upload(1);
  store->add_task(task_record(1));
  store->take_task();
  EXPECT_EQ(store->requeue_unfetched(milliseconds(0)), std::vector<std::string>{task_id(1)});
  lose_power(store);
  store = open();
  EXPECT_EQ(store->dropped(), std::vector<std::string>{});
  std::optional<TaskRecord> task = store->take_task();
  ASSERT_TRUE(task);
  EXPECT_EQ(task->id, task_id(1));
}

TEST_F(DurabilityTest, TheQueueRewrittenAtStartIsTheOneThatCounts) {
  auto store = open();
  for (int n = 1; n <= 2; ++n) {
    upload(n);
    store->add_task(task_record(n));
  }
  store.reset();
  store = open();  // the journal is rewritten to the queue
  EXPECT_EQ(take(*store), task_id(1));
  lose_power(store);
  store = open();
  EXPECT_EQ(store->dropped(), std::vector<std::string>{});
  EXPECT_EQ(take(*store), task_id(2));
  EXPECT_EQ(take(*store), "none");
}

TEST_F(DurabilityTest, ACancelledQueuedTaskStaysOffTheQueue) {
  auto store = open();
  for (int n = 1; n <= 2; ++n) {
    upload(n);
    store->add_task(task_record(n));
  }
  EXPECT_EQ(store->cancel(task_id(1), "[TASK_CANCELLED]"), TaskStore::CancelResult::kCancelled);
  lose_power(store);
  store = open();
  EXPECT_EQ(store->dropped(), std::vector<std::string>{});
  EXPECT_EQ(store->life(task_id(1))->state, TaskState::kCancelled);
  EXPECT_EQ(take(*store), task_id(2));
  EXPECT_EQ(take(*store), "none");
}

TEST_F(DurabilityTest, AFirstHeartbeatIsKept) {
  auto store = open();
  upload(1);
  store->add_task(task_record(1));
  EXPECT_EQ(take(*store), task_id(1));
  EXPECT_EQ(store->heartbeat(task_id(1)), std::optional<bool>(false));
  lose_power(store);
  store = open();
  EXPECT_EQ(store->dropped(), std::vector<std::string>{});
  EXPECT_TRUE(store->life(task_id(1))->heartbeats);
  EXPECT_EQ(store->life(task_id(1))->state, TaskState::kRunning);
}

TEST_F(DurabilityTest, ATerminalMarkerIsSyncedAtOnceWithTheLinesBeforeIt) {
  auto store = open();
  upload(1);
  store->add_task(task_record(1));
  store->take_task();
  store->append_output(task_id(1), "one\ntwo");
  store->append_output(task_id(1), std::string(kTaskDone));
  lose_power(store);
  EXPECT_TRUE(fs::exists(tasks() / task_id(1) / "done"));  // as the README lists it
  store = open();
  EXPECT_EQ(store->dropped(), std::vector<std::string>{});
  OutputBatch batch = store->read_output(task_id(1), 0, milliseconds(0), 1 << 20);
  EXPECT_EQ(batch.text, "one\ntwo\n" + std::string(kTaskDone) + "\n");
  EXPECT_TRUE(batch.finished);
  EXPECT_EQ(store->life(task_id(1))->state, TaskState::kDone);
}

TEST_F(DurabilityTest, OtherLinesAreKeptOnceTheBoardHasSyncedThem) {
  auto store = open();
  upload(1);
  store->add_task(task_record(1));
  store->append_output(task_id(1), "synced");
  store->board().sync();  // what its thread does every quarter of a second
  store->append_output(task_id(1), "not yet");
  lose_power(store);
  store = open();
  EXPECT_EQ(store->dropped(), std::vector<std::string>{});
  EXPECT_EQ(lines_of(*store, 1), "synced\n");
}

TEST_F(DurabilityTest, AnEndHeldWhileTheDiskWasFullIsSyncedOnceWritten) {
  auto store = open();
  upload(1);
  store->add_task(task_record(1));
  store->take_task();
  fail_writes_for_tests(ENOSPC);
  EXPECT_TRUE(store->append_output(task_id(1), std::string(kTaskDone)));
  fail_writes_for_tests(0);
  store->board().sync();
  lose_power(store);
  EXPECT_TRUE(fs::exists(tasks() / task_id(1) / "done"));
  store = open();
  EXPECT_EQ(store->dropped(), std::vector<std::string>{});
  OutputBatch batch = store->read_output(task_id(1), 0, milliseconds(0), 1 << 20);
  EXPECT_TRUE(batch.text.ends_with(std::string(kTaskFailed) + "\n")) << batch.text;
  EXPECT_TRUE(batch.finished);
}

// A power-loss disk whose power goes right after the sync `armed` names
// (counted from arming; 0: at once): a crash between any two steps of what
// runs then.
class CrashingDisk : public PowerLossDisk {
 public:
  using PowerLossDisk::PowerLossDisk;
  void arm(size_t after) {
    left_ = after;
    if (after == 0) cut_power();
  }
  void sync_data(int fd, const fs::path& name) override {
    PowerLossDisk::sync_data(fd, name);
    counted();
  }
  void sync_all(int fd, const fs::path& name) override {
    PowerLossDisk::sync_all(fd, name);
    counted();
  }
  void sync_directory(const fs::path& dir) override {
    PowerLossDisk::sync_directory(dir);
    counted();
  }
  size_t syncs() const { return file_syncs() + directory_syncs(); }

 private:
  void counted() {
    if (left_.load() > 0 && --left_ == 0) cut_power();
  }
  std::atomic<size_t> left_{0};
};

// A submission as /submit makes it (the archive beside a file task store,
// then the task), and the opening of the store after a power loss that took
// every file not synced, each cut short by a power loss after each of its
// syncs in turn: the task is then there whole or not at all, whole once the
// submission has returned, and never a life without its queue entry.
TEST(CrashAtEveryStepTest, ASubmissionIsKeptWholeOrNotAtAll) {
  const OutputBoard::Options options{256, std::chrono::hours(1)};
  auto submit = [&](CrashingDisk& disk, const fs::path& dir) {
    FileTaskStore store(dir, options, disk);
    const fs::path spooled = dir / temp_name("upload-1");
    write_file(spooled, "archive 1");
    ArchiveInHand archive;
    archive.file = TempPath(spooled);
    const size_t before = disk.syncs();
    FileArtifactStore(dir, disk, /*beside_file_tasks=*/true).put_new_archive(task_id(1), std::move(archive));
    store.add_task(task_record(1, "main1.py", true), "owner-digest");
    disk.cut_power();  // nothing later counts: the task's files are lost
    return disk.syncs() - before;
  };
  // Whether the task is there whole (true), not at all (false); fails otherwise.
  auto look = [&](const fs::path& dir, const std::string& step) {
    PowerLossDisk disk(dir);
    FileTaskStore store(dir, options, disk);
    EXPECT_EQ(store.dropped(), std::vector<std::string>{}) << step;
    const std::optional<TaskLife> life = store.life(task_id(1));
    const bool queued = store.ahead_of(task_id(1)).has_value();
    EXPECT_EQ(life.has_value(), queued) << step;
    if (!queued) return false;
    EXPECT_EQ(life->state, TaskState::kQueued) << step;
    EXPECT_EQ(life->owner, "owner-digest") << step;
    EXPECT_EQ(read_file(dir / (task_id(1) + ".zip")), "archive 1") << step;
    std::optional<TaskRecord> task = store.take_task();
    EXPECT_TRUE(task && task_to_json(*task) == task_to_json(task_record(1, "main1.py", true))) << step;
    EXPECT_TRUE(store.read_output(task_id(1), 0, milliseconds(0), 100).known) << step;
    EXPECT_TRUE(store.append_output(task_id(1), "a line")) << step;
    return true;
  };
  size_t steps = 0;
  {
    TempPath dir(make_temp_dir());
    CrashingDisk disk(dir.path());
    steps = submit(disk, dir.path());
  }
  EXPECT_LE(steps, 3u);  // the archive, the directory, the journal
  bool seen_whole = false;
  for (size_t after = 0; after <= steps; ++after) {
    const std::string step = "submission cut after sync " + std::to_string(after);
    TempPath dir(make_temp_dir());
    {
      CrashingDisk disk(dir.path());
      disk.arm(after);
      submit(disk, dir.path());
      disk.lose_power();
    }
    const bool whole = look(dir.path(), step);
    if (after == steps) EXPECT_TRUE(whole) << step;
    EXPECT_FALSE(seen_whole && !whole) << step;  // once kept, kept by every later cut
    seen_whole = seen_whole || whole;
  }
  // The opening that writes the lost files again, cut after each of its syncs.
  for (size_t after = 0;; ++after) {
    const std::string step = "opening cut after sync " + std::to_string(after);
    TempPath dir(make_temp_dir());
    {
      CrashingDisk disk(dir.path());
      submit(disk, dir.path());
      disk.lose_power();
    }
    bool finished = false;
    {
      CrashingDisk disk(dir.path());
      disk.arm(after);
      {
        FileTaskStore store(dir.path(), options, disk);
        finished = disk.syncs() < after;  // not cut: every step was tried
      }
      disk.lose_power();
    }
    EXPECT_TRUE(look(dir.path(), step)) << step;
    if (finished || after > 50) break;
  }
}

// Content: blobs in the store of a task directory on the power-loss disk.
class ContentDurabilityTest : public DurabilityTest {
 protected:
  // A content upload: each contents packed by the archive writer under its digest.
  fs::path content_upload(const std::vector<std::string>& contents) {
    const fs::path archive = scratch_.path() / ("upload" + std::to_string(++uploads_) + ".zip");
    ZipWriter zip(archive, 1);
    for (const std::string& text : contents) {
      const fs::path source = scratch_.path() / ("source" + std::to_string(++sources_));
      write_file(source, text);
      zip.add_file(source, sha256_hex(text));
    }
    zip.close();
    return archive;
  }
  // A project sent whole, its members named by `files`, and its manifest.
  fs::path whole_project(const std::vector<std::pair<std::string, std::string>>& files, Manifest& manifest) {
    const fs::path archive = scratch_.path() / "whole.zip";
    ZipWriter zip(archive, 1);
    for (const auto& [name, text] : files) {
      const fs::path source = scratch_.path() / ("project-" + std::to_string(++sources_));
      write_file(source, text);
      zip.add_file(source, name);
      manifest.members.push_back(ManifestMember{name, sha256_hex(text), text.size(), 0x21, 0644});
    }
    zip.close();
    return archive;
  }

  TempPath scratch_{make_temp_dir()};  // beside the power-loss disk, not on it
  int uploads_ = 0;
  int sources_ = 0;
  const std::string space_ = content_space_of("tok");
};

TEST_F(ContentDurabilityTest, UploadedContentIsSyncedBeforeItIsKept) {
  const std::string big(300 * 1000, 'b');
  {
    FileContentStore store(tasks() / "content", disk_);
    EXPECT_EQ(store.take_archive(space_, *FileBody::open(content_upload({"one", big})), {}).stored, 2u);
  }
  disk_.lose_power();
  FileContentStore store(tasks() / "content", disk_);
  std::optional<StoredBlob> blob = store.stat(space_, sha256_hex(big));
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->size, big.size());
  EXPECT_TRUE(store.stat(space_, sha256_hex("one")));
}

TEST_F(ContentDurabilityTest, ContentKeptFromAWholeArchiveIsSyncedOnceATaskNamesIt) {
  Manifest manifest;
  const fs::path whole = whole_project({{"main.py", "print(1)\n"}, {"data.txt", std::string(5000, 'd')}}, manifest);
  FileContentStore store(tasks() / "content", disk_);
  EXPECT_EQ(store.take_project(space_, *FileBody::open(whole), {}), 2u);
  disk_.lose_power();  // kept unsynced: may be lost
  EXPECT_EQ(store.take_project(space_, *FileBody::open(whole), {}), 2u);
  const MemberList list = plan_archive_files(store, space_, manifest);
  EXPECT_EQ(list.members.size(), 2u);
  disk_.sync_directory(tasks());  // as the task's submission does next (add_task)
  disk_.lose_power();
  for (const ManifestMember& m : manifest.members) {
    std::optional<StoredBlob> blob = store.stat(space_, m.sha256);
    ASSERT_TRUE(blob) << m.name;
    EXPECT_EQ(blob->size, m.size);
  }
  EXPECT_NO_THROW(plan_archive_files(store, space_, manifest));  // intact: its CRC-32 holds
}

// A submission by content through its endpoints, then its archive written
// on first need, each followed by a power loss.
// Param: the artifact store beside the file task store (as the server makes
// them: the task store's directory sync names the member list), or alone.
class ContentSubmissionDurabilityTest : public ContentDurabilityTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(BesideFileTasksOrAlone, ContentSubmissionDurabilityTest, ::testing::Bool());

TEST_P(ContentSubmissionDurabilityTest, ASubmissionByContentKeepsItsMemberListSpaceAndLaterItsArchive) {
  auto store = open();
  std::atomic<bool> stopping{false};
  FileArtifactStore artifacts(tasks(), disk_, /*beside_file_tasks=*/GetParam());
  FileContentStore content(tasks() / "content", disk_);
  ContentTasks by_content(artifacts, content, ServerLimits{});
  auto context_of = [&](FileTaskStore& s) {
    return EndpointContext{s, artifacts, content, by_content, tasks(), ServerLimits{},
                           [](const std::optional<std::string>& token) {
                             TokenVerdict verdict;
                             verdict.accepted = token == std::optional<std::string>("tok");
                             return verdict;
                           },
                           {}, &stopping};
  };
  auto form = [](std::vector<std::pair<std::string, std::string>> fields, std::string part, std::string data) {
    EndpointRequest request;
    request.upload.multipart = true;
    request.upload.parts = [=](const PartHandler& on_part, const DataHandler& on_data) {
      for (const auto& [name, value] : fields)
        if (!on_part(FormPart{name, ""}) || !on_data(value.data(), value.size())) return false;
      return on_part(FormPart{part, "f"}) && on_data(data.data(), data.size());
    };
    request.upload.data = [](const DataHandler&) { return true; };
    return request;
  };
  const std::vector<std::string> files = {"print('by content')\n", std::string(70000, 'x')};
  std::string members;
  for (size_t i = 0; i < files.size(); ++i) {
    members += std::string(i ? ", " : "") + "{\"name\": \"f" + std::to_string(i) + "\", \"sha256\": \"" +
               sha256_hex(files[i]) + "\", \"size\": " + std::to_string(files[i].size()) +
               ", \"time\": 33, \"mode\": 420}";
  }
  const std::string manifest = "{\"members\": [" + members + "]}";
  std::string id;
  {
    EndpointContext context = context_of(*store);
    EndpointRequest content = form({{"token", "tok"}}, "archive", read_file(content_upload(files)));
    ASSERT_EQ(submit_content(context, content).status, 200);
    EndpointRequest complete = form({{"token", "tok"}, {"entry", "f0"}, {"complete", "true"}}, "manifest", manifest);
    EndpointReply reply = submit_manifest(context, complete);
    ASSERT_EQ(reply.status, 200) << reply.body;
    id = Json::parse(reply.body).at("task_id").get<std::string>();
  }
  lose_power(store);
  store = open();
  EXPECT_EQ(store->dropped(), std::vector<std::string>{});
  EXPECT_EQ(store->queued(), 1u);
  EXPECT_EQ(read_file(tasks() / (id + ".space")), space_);
  std::string error;
  std::optional<MemberList> list = parse_member_list(read_file(tasks() / (id + ".members.json")), 100, error);
  ASSERT_TRUE(list) << error;
  EXPECT_EQ(list->members.size(), 2u);
  ASSERT_TRUE(by_content.ensure_archive(id));
  lose_power(store);
  store = open();
  EXPECT_EQ(store->dropped(), std::vector<std::string>{});
  EXPECT_EQ(test_support::zip_member(tasks() / (id + ".zip"), "f1"), files[1]);
}

}  // namespace
}  // namespace brenlo::server
