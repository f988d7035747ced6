// A full disk played by the durable-file seam (fail_writes_for_tests):
// lines are refused, an end is never lost and says that output is missing,
// the task fails, and once space returns the store reads back whole. And the
// sweep of temporary files at start.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "common/protocol.h"
#include "common/temp_file.h"
#include "server/tasks/durable_file.h"
#include "server/tasks/file_task_store.h"
#include "server/tests/test_support.h"

namespace brenlo::server {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;
using server_test::task_id;

const std::string kIncomplete = "[SERVER ERROR] Output incomplete: the server ran out of space";

class OutOfSpaceTest : public ::testing::Test {
 protected:
  // The switch belongs to no store, so it would outlast a test that an ASSERT left early and make
  // the next one fail. Resetting it here covers that path too.
  ~OutOfSpaceTest() override { fail_writes_for_tests(0); }
  fs::path dir() const { return dir_.path(); }
  // Adds a task and takes it at once, so that it is running when output is posted. If nothing
  // could be taken, the failure is recorded and the identifier is empty.
  std::string started(FileTaskStore& store, int n) {
    store.add_task(server_test::task_record(n, "main.py", false), "owner");
    std::optional<TaskRecord> task = store.take_task();
    EXPECT_TRUE(task);
    return task ? task->id : std::string();
  }
  static std::string all_output(FileTaskStore& store, const std::string& id, bool& finished) {
    std::string text;
    uint64_t cursor = 0;
    // Reads without waiting until the output is finished or a batch comes back empty. The limit of
    // 100 rounds keeps a cursor that does not advance from hanging the test.
    for (int i = 0; i < 100; ++i) {
      OutputBatch batch = store.read_output(id, cursor, milliseconds(0), 1 << 20);
      text += batch.text;
      cursor = batch.next;
      finished = batch.finished;
      if (finished || batch.text.empty()) break;
    }
    return text;
  }
  // Reads the file past the store, which lets a test tell what is on disk from what the store only
  // holds for its readers. A file that cannot be opened reads as empty.
  std::string lines_file(const std::string& id) {
    std::ifstream in(dir() / id / "lines", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  TempPath dir_{make_temp_dir()};
};

TEST_F(OutOfSpaceTest, LinesLostToAFullDiskEndTheTaskAsFailedWithALineThatSaysSo) {
  FileTaskStore store(dir());
  const std::string id = started(store, 1);
  ASSERT_TRUE(store.append_output(id, "first"));
  fail_writes_for_tests(ENOSPC);
  // Caught by hand rather than with EXPECT_THROW, because the exception itself has to be
  // recognised by is_out_of_space.
  try {
    store.append_output(id, "lost");
    ADD_FAILURE() << "a line was taken on a full disk";
  } catch (const std::exception& e) {
    EXPECT_TRUE(is_out_of_space(e)) << e.what();
  }
  fail_writes_for_tests(0);
  // Space is back and the runner reports success, but the store remembers the refused line. It
  // puts the notice before the end and turns [TASK_DONE] into [TASK_FAILED], in the file as well
  // as for readers.
  ASSERT_TRUE(store.append_output(id, "after\n[TASK_DONE]"));
  bool finished = false;
  const std::string expected = "first\nafter\n" + kIncomplete + "\n[TASK_FAILED]\n";
  EXPECT_EQ(all_output(store, id, finished), expected);
  EXPECT_TRUE(finished);
  EXPECT_EQ(store.life(id)->state, TaskState::kFailed);
  EXPECT_EQ(lines_file(id), expected);
}

TEST_F(OutOfSpaceTest, AnEndThatFindsNoRoomIsHeldForReadersAndWrittenOnceSpaceReturns) {
  std::string id;
  const std::string expected = "first\n" + kIncomplete + "\n[TASK_FAILED]\n";
  {
    FileTaskStore store(dir());
    id = started(store, 2);
    ASSERT_TRUE(store.append_output(id, "first"));
    fail_writes_for_tests(ENOSPC);
    // Unlike a plain line, a post with an end marker is accepted on a full disk. Its ordinary line
    // "last" is dropped, which is why `expected` does not contain it.
    ASSERT_TRUE(store.append_output(id, "last\n[TASK_DONE]"));
    bool finished = false;
    EXPECT_EQ(all_output(store, id, finished), expected);
    EXPECT_TRUE(finished);  // no reader waits for an end that is held
    EXPECT_EQ(store.life(id)->state, TaskState::kFailed);
    // The disk still has only what was stored before the failure, and no "done" file, while
    // readers already see the end.
    EXPECT_EQ(lines_file(id), "first\n");
    EXPECT_FALSE(fs::exists(dir() / id / "done"));
    fail_writes_for_tests(0);
    // Syncing the board writes the held end: first room has to return, then the sync brings the
    // file level with what readers were shown.
    store.board().sync();
    EXPECT_EQ(lines_file(id), expected);
    EXPECT_TRUE(fs::exists(dir() / id / "done"));
  }
  // The first store is closed by now, so this one can know the end only from the directory.
  FileTaskStore again(dir());
  bool finished = false;
  EXPECT_EQ(all_output(again, id, finished), expected);
  EXPECT_TRUE(finished);
}

TEST_F(OutOfSpaceTest, AnOutputArchiveNotStoredFailsTheTaskAlsoAfterARestart) {
  std::string id;
  {
    FileTaskStore store(dir());
    id = started(store, 3);
    ASSERT_TRUE(store.append_output(id, "printed"));
    // Nothing is posted after this note in the first store. The second one must find the loss on
    // disk to turn the later [TASK_DONE] into a failure.
    store.note_output_lost(id);
  }
  FileTaskStore again(dir());
  ASSERT_TRUE(again.append_output(id, "[TASK_DONE]"));
  bool finished = false;
  EXPECT_EQ(all_output(again, id, finished), "printed\n" + kIncomplete + "\n[TASK_FAILED]\n");
  EXPECT_EQ(again.life(id)->state, TaskState::kFailed);
}

TEST_F(OutOfSpaceTest, ASubmissionThatCannotBeStoredLeavesNoTask) {
  FileTaskStore store(dir());
  fail_writes_for_tests(ENOSPC);
  const TaskRecord task = server_test::task_record(4, "main.py", false);
  // The refusal must leave no trace: no state, no directory and nothing in the queue for a taker.
  EXPECT_THROW(store.add_task(task, "owner"), std::system_error);
  fail_writes_for_tests(0);
  EXPECT_FALSE(store.life(task.id));
  EXPECT_FALSE(fs::exists(dir() / task.id));
  EXPECT_FALSE(store.take_task());
}

TEST_F(OutOfSpaceTest, OpeningTheStoreRemovesEveryTemporaryFileAndNothingElse) {
  const fs::path shard = dir() / "content" / "space" / "ab";
  const fs::path incoming = dir() / "content" / "space" / ".incoming";
  fs::create_directories(shard);
  fs::create_directories(incoming);
  const std::vector<fs::path> left = {dir() / temp_name("upload-Ab12Cd"), dir() / temp_name("assemble-x"),
                                      dir() / temp_name("state-" + task_id(1)), shard / temp_name("blob-x"),
                                      incoming / temp_name("blob-y"), shard / ".blob-old", dir() / ".assemble-old"};
  // Near misses that must stay: an archive named after a task, a name with ".tmp-" in its middle,
  // and a 64-character name in the shard of its first two characters.
  const std::vector<fs::path> kept = {dir() / (task_id(1) + ".zip"), dir() / "notes.tmp-x", shard / ("ab" + std::string(62, '0'))};
  for (const fs::path& p : left) std::ofstream(p) << "left";
  for (const fs::path& p : kept) std::ofstream(p) << "kept";
  // Opening is the only step between making the files and checking them, so the sweep has to be
  // complete when the constructor returns.
  FileTaskStore store(dir());
  for (const fs::path& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

}  // namespace
}  // namespace brenlo::server
