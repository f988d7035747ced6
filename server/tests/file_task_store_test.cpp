/*
 * Checks what the file-backed task store keeps in its directory from one opening to the next: the
 * journal `queue.log`, a folder of files for a task, and the lock on the whole directory. The
 * usual path is to fill a store inside an inner block, let it close at the block's end, edit or
 * remove files by hand, then open a second store and look at its queue, records, lives and output.
 * The inner block matters, because a directory still held by an open store cannot be opened again.
 * Tests share no state, as the fixture gives each its own temporary directory.
 */
#include "server/tasks/file_task_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <fstream>
#include <set>
#include <sstream>

#include "common/temp_file.h"
#include "server/tests/test_support.h"

namespace brenlo::server {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

using server_test::task_id;

// The journal's text with each entry cut after its task's id (what a
// submission's entry carries after it left out).
std::string entries_of(const std::string& journal) {
  std::istringstream lines(journal);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    // A push entry may carry more after the id, so the cut falls at the second space: "push ID
    // rest" gives "push ID". A line with one space, such as "format 2", has no second space; the
    // search then yields npos and substr keeps the whole line.
    const size_t id = line.find(' ');
    out += line.substr(0, id == std::string::npos ? id : line.find(' ', id + 1)) + "\n";
  }
  return out;
}

// Every other record with all options set.
TaskRecord record(int n) { return server_test::task_record(n, "main" + std::to_string(n) + ".py", n % 2 == 0); }

// googletest builds a new fixture for each test, so `dir_` starts empty and a test opens its
// stores on `dir()` itself, as often as it needs. Files are read in binary so that the journal
// compares byte for byte.
class FileTaskStoreTest : public ::testing::Test {
 protected:
  fs::path dir() const { return dir_.path(); }
  std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void append_to(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
  }

  TempPath dir_{make_temp_dir()};
};

// The task stays queued when the first store closes, so the second store has to get the
// environment back from disk. The file has to last until the end marker is appended, not just
// until the hand-out.
TEST_F(FileTaskStoreTest, TheEnvironmentIsAPrivateFileThatOutlivesARestartOnlyWhileTheTaskIsOpen) {
  TaskRecord task = record(1);
  task.environment = {{"API_KEY", "s3cret"}};
  task.arguments = {"a b"};
  const fs::path env_file = dir() / task_id(1) / "environment.json";
  {
    FileTaskStore store(dir());
    store.add_task(task);
    struct stat st {};
    ASSERT_EQ(::stat(env_file.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: 0600 means that the owner
    // alone can read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The value must not leak into the record, which is a separate file without this permission
    // check.
    EXPECT_EQ(text_of(dir() / task_id(1) / "task.json").find("s3cret"), std::string::npos);
  }
  FileTaskStore store(dir());
  std::optional<TaskRecord> taken = store.take_task();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->environment, task.environment);
  EXPECT_EQ(taken->arguments, task.arguments);
  store.append_output(task_id(1), "[TASK_FAILED]");
  EXPECT_FALSE(fs::exists(env_file));
}

TEST_F(FileTaskStoreTest, AnEnvironmentLeftBehindAnEndedTaskGoesAtTheNextStart) {
  TaskRecord task = record(1);
  task.environment = {{"API_KEY", "s3cret"}};
  const fs::path env_file = dir() / task_id(1) / "environment.json";
  {
    FileTaskStore store(dir());
    store.add_task(task);
    store.take_task();
    store.append_output(task_id(1), "[TASK_DONE]");
    store.write_behind();
  }
  // Written after the first store has closed, so that the opening below is what has to remove it.
  // The task has already ended, and no later marker would do so.
  std::ofstream(env_file) << R"({"API_KEY": "s3cret"})";  // as a crash before its removal left it
  FileTaskStore store(dir());
  EXPECT_FALSE(fs::exists(env_file));
}

TEST_F(FileTaskStoreTest, AStoreOpenedAgainHasTheSameQueueRecordsAndLines) {
  {
    FileTaskStore store(dir());
    for (int n = 0; n < 5; ++n) store.add_task(record(n));
    EXPECT_EQ(store.take_task()->id, task_id(0));
    store.append_output(task_id(0), "out of 0");
    store.append_output(task_id(0), "[TASK_DONE]");
    // Task 1 is still queued here: output is accepted before a hand-out, and must neither start
    // nor end the task.
    store.append_output(task_id(1), "early line of 1");
  }
  FileTaskStore store(dir());
  EXPECT_TRUE(store.dropped().empty());
  EXPECT_EQ(store.queued(), 4u);
  for (int n = 1; n < 5; ++n) {
    std::optional<TaskRecord> task = store.take_task();
    ASSERT_TRUE(task);
    // Tasks 1 to 4 cover both kinds of record: 2 and 4 have all options set, 1 and 3 do not.
    // Comparing the JSON compares the fields that are stored.
    EXPECT_EQ(task_to_json(*task), task_to_json(record(n)));
  }
  EXPECT_FALSE(store.take_task());
  auto done = store.read_output(task_id(0), 0, milliseconds(10000), 1 << 20);
  EXPECT_EQ(done.text, "out of 0\n[TASK_DONE]\n");
  EXPECT_TRUE(done.finished);
  auto open = store.read_output(task_id(1), 0, milliseconds(0), 1 << 20);
  EXPECT_EQ(open.text, "early line of 1\n");
  EXPECT_FALSE(open.finished);
  // The loop above handed out task 4, which has not ended, so it still takes lines. Task 99 was
  // never added, and its line is refused.
  EXPECT_TRUE(store.append_output(task_id(4), "a line for a task taken before"));
  EXPECT_FALSE(store.append_output(task_id(99), "never submitted"));
}

TEST_F(FileTaskStoreTest, TakenTasksStayTakenAndTheJournalHoldsOnlyTheQueue) {
  {
    FileTaskStore store(dir());
    for (int n = 0; n < 3; ++n) store.add_task(record(n));
    store.take_task();
  }
  // Closing does not compact the journal: the push of task 0 is still there, followed by its take.
  // The entries go through entries_of because a fresh push carries more than the id.
  EXPECT_EQ(entries_of(text_of(dir() / "queue.log")), "format 2\npush " + task_id(0) + "\npush " + task_id(1) +
                                                         "\npush " + task_id(2) + "\ntake " + task_id(0) + "\n");
  {
    FileTaskStore store(dir());
    // Opening has rewritten the journal: push 0 and take 0 cancel out and are gone. The raw text
    // is compared this time, which also shows that rewritten entries end after the id.
    EXPECT_EQ(text_of(dir() / "queue.log"), "format 2\npush " + task_id(1) + "\npush " + task_id(2) + "\n");
    EXPECT_EQ(store.take_task()->id, task_id(1));
  }
  // The take of task 1 was added to the rewritten journal, so this opening must read push 1, push
  // 2, take 1 and leave task 2 alone in the queue.
  FileTaskStore store(dir());
  EXPECT_EQ(store.take_task()->id, task_id(2));
  EXPECT_FALSE(store.take_task());
}

// What a crash or a damaged disk leaves at the journal's end is cut off
// there: the entries before it count, nothing after it does.
TEST_F(FileTaskStoreTest, AJournalIsReadUpToItsLastCompleteEntry) {
  struct Case {
    std::string tail;
    size_t queued;
  };
  // Each tail follows push 0 and push 1, so a tail that counts for nothing gives 2. A complete
  // push of task 2 gives 3, but the same push after a garbage line gives 2, since reading has
  // stopped by then. A complete take of either task gives 1.
  const Case cases[] = {
      {"", 2},
      {"push " + task_id(2), 2},              // half-written
      {"push " + task_id(2) + "\n", 3},
      {"take " + task_id(0).substr(0, 10), 2},
      {"take " + task_id(0) + "\n", 1},
      {std::string(4096, '\0'), 2},
      {"garbage\npush " + task_id(2) + "\n", 2},
      {"push ../../etc\n", 2},
      {"push " + task_id(1) + "\n", 2},  // pushed twice: queued once
      {"take " + task_id(1) + "\n", 1},  // taken out of order
  };
  for (const Case& c : cases) {
    // The store of the previous case was destroyed at the end of its loop pass, so the directory
    // is free to be emptied.
    fs::remove_all(dir());
    fs::create_directory(dir());
    {
      FileTaskStore store(dir());
      // All three tasks are added for their files: the journal written below holds bare ids, so
      // the records have to come from the task folders. Without task 2's files, a tail that pushes
      // it could not bring the count to 3.
      for (int n = 0; n < 3; ++n) store.add_task(record(n));
      store.take_task();
      store.take_task();
    }
    // Rewind the journal to two queued tasks, 0 and 1, then add the tail.
    std::ofstream(dir() / "queue.log", std::ios::binary)
        << "push " + task_id(0) + "\npush " + task_id(1) + "\n" + c.tail;
    FileTaskStore store(dir());
    EXPECT_EQ(store.queued(), c.queued) << c.tail.substr(0, 50);
    // A set, so that an id handed out twice makes it smaller than the expected count.
    std::set<std::string> ids;
    while (auto task = store.take_task()) ids.insert(task->id);
    EXPECT_EQ(ids.size(), c.queued);
  }
}

TEST_F(FileTaskStoreTest, AQueuedTaskWithoutAReadableRecordIsDroppedAlone) {
  {
    FileTaskStore store(dir());
    for (int n = 0; n < 4; ++n) store.add_task(record(n));
  }
  { FileTaskStore rewritten(dir()); }  // the journal's entries carry no records any more
  // These edits must come after the rewrite above. While a push entry still carries its record,
  // the store would restore the file instead of dropping the task.
  std::ofstream(dir() / task_id(0) / "task.json") << "{\"id\": \"" + task_id(0) + "\", \"entr";
  fs::remove(dir() / task_id(1) / "task.json");
  // This record is well formed, but the id in it is 3 while the folder is task 2's, so being
  // readable is not enough.
  std::ofstream(dir() / task_id(2) / "task.json") << task_to_json(record(3)).dump();  // another task's
  FileTaskStore store(dir());
  EXPECT_EQ(store.dropped(), (std::vector<std::string>{task_id(0), task_id(1), task_id(2)}));
  EXPECT_EQ(store.take_task()->id, task_id(3));
  EXPECT_FALSE(store.take_task());
}

// A submission's entry carries its record and first life: what a crash
// took of the task's files is written again from it when the store opens.
TEST_F(FileTaskStoreTest, ASubmissionsEntryBringsBackTheFilesACrashTook) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> damages = {
      {"no record", [](const fs::path& task) { fs::remove(task / "task.json"); }},
      {"half a record", [](const fs::path& task) { std::ofstream(task / "task.json") << "{\"id\": \"0b"; }},
      {"no state", [](const fs::path& task) { fs::remove(task / kStateFile); }},
      {"half a state", [](const fs::path& task) { std::ofstream(task / kStateFile) << "{\"state\": \"que"; }},
      {"no folder", [](const fs::path& task) { fs::remove_all(task); }},
  };
  for (const auto& [what, damage] : damages) {
    fs::remove_all(dir());
    fs::create_directory(dir());
    {
      FileTaskStore store(dir());
      store.add_task(record(0), "owner-0");
      store.add_task(record(1), "owner-1");
      // Taking task 0 puts a handed-out task beside a queued one, so each damage is tried on both.
      store.take_task();
    }
    damage(dir() / task_id(0));
    damage(dir() / task_id(1));
    FileTaskStore store(dir());
    EXPECT_TRUE(store.dropped().empty()) << what;
    for (int n = 0; n < 2; ++n) {
      ASSERT_TRUE(store.record(task_id(n))) << what;
      EXPECT_EQ(task_to_json(*store.record(task_id(n))), task_to_json(record(n))) << what;
      ASSERT_TRUE(store.life(task_id(n))) << what;
      EXPECT_EQ(store.life(task_id(n))->owner, "owner-" + std::to_string(n)) << what;
      EXPECT_TRUE(store.read_output(task_id(n), 0, milliseconds(0), 100).known) << what;
    }
    // With the whole folder gone, the journal's take entry is what still tells that task 0 was
    // handed out. Restoring the first life alone would show it as queued and hand it out twice.
    EXPECT_EQ(store.life(task_id(0))->state, TaskState::kRunning) << what;  // handed out before
    EXPECT_EQ(store.life(task_id(1))->state, TaskState::kQueued) << what;
    EXPECT_EQ(store.take_task()->id, task_id(1)) << what;
    EXPECT_TRUE(store.append_output(task_id(0), "a line")) << what;
  }
}

TEST_F(FileTaskStoreTest, OneStoreAtATimeOwnsTheDirectory) {
  // Held by pointer so that the test can close it halfway through.
  auto first = std::make_unique<FileTaskStore>(dir());
  try {
    FileTaskStore second(dir());
    ADD_FAILURE() << "a second store opened the directory";
  } catch (const std::runtime_error& e) {
    // The message is checked because another runtime error from the opening would otherwise pass
    // for the lock.
    EXPECT_NE(std::string(e.what()).find("in use by another server"), std::string::npos);
  }
  first.reset();
  // Throws, and so fails the test, if closing the first store did not release the directory.
  FileTaskStore again(dir());
}

TEST_F(FileTaskStoreTest, OpeningRemovesWhatInterruptedUploadsAndWritesLeft) {
  const std::string id = task_id(7);
  for (const std::string& name : std::vector<std::string>{".upload-Ab12Cd", ".upload-x", ".record-" + id, ".queue.log.tmp"}) {
    std::ofstream(dir() / name) << "left";
  }
  // Neither may be swept away: the archive belongs to no task in the journal, and the other name
  // has ".upload-" inside it, not at its start.
  for (const std::string& name : std::vector<std::string>{id + ".zip", "notes.upload-x"}) std::ofstream(dir() / name) << "kept";
  FileTaskStore store(dir());
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(dir())) names.insert(item.path().filename());
  // The store is still open here, so the exact set also requires that opening an empty queue adds
  // no journal or other file to the listing.
  EXPECT_EQ(names, (std::set<std::string>{id + ".zip", "notes.upload-x"}));
}

// The rules every store keeps (the queue's order, waiting takers, hand-outs,
// output, lives) are in task_store_contract_test.cpp; here what is the files'.

TEST_F(FileTaskStoreTest, AnUnfetchedTaskGoesBackToTheHeadOfTheQueueForGood) {
  {
    FileTaskStore store(dir());
    for (int n = 0; n < 4; ++n) store.add_task(record(n));
    store.take_task();  // 0: never fetched
    store.take_task();  // 1: fetched
    store.take_task();  // 2: never fetched
    store.mark_fetched(task_id(1));
    // No hand-out is 60 seconds old yet, so nothing goes back. With an age of zero, tasks 0 and 2
    // qualify at once, while 1 is spared as fetched.
    EXPECT_EQ(store.requeue_unfetched(std::chrono::seconds(60)), std::vector<std::string>{});
    EXPECT_EQ(store.requeue_unfetched(milliseconds(0)), (std::vector<std::string>{task_id(0), task_id(2)}));
    // Both are queued again and no longer count as handed out, so a second call must not queue
    // them twice. The queue is then 0, 2, 3.
    EXPECT_EQ(store.requeue_unfetched(milliseconds(0)), std::vector<std::string>{});
    EXPECT_EQ(store.queued(), 3u);
  }
  // The journal gives the same order again: the oldest hand-out first.
  std::vector<std::string> order;
  {
    FileTaskStore store(dir());
    while (auto task = store.take_task()) order.push_back(task->id);
    store.mark_fetched(task_id(0));
  }
  EXPECT_EQ(order, (std::vector<std::string>{task_id(0), task_id(2), task_id(3)}));
}

// "again" puts a task that was taken back at the head; an entry cut by a
// crash ends the journal.
TEST_F(FileTaskStoreTest, AJournalWithRequeuedTasksReadsBackInOrder) {
  struct Case {
    std::string tail;
    std::vector<int> order;
  };
  // Before the tail, tasks 0 and 1 are taken and 2 is queued. Every "again" goes to the head, so
  // again 0 then again 1 gives 1, 0, 2. Repeating again 0 changes nothing, as it is queued by
  // then.
  const Case cases[] = {
      {"", {2}},
      {"again " + task_id(0) + "\n", {0, 2}},
      {"again " + task_id(0) + "\nagain " + task_id(1) + "\n", {1, 0, 2}},
      {"again " + task_id(0), {2}},                       // cut before its line end
      {"again " + task_id(0).substr(0, 9), {2}},
      {"aga", {2}},
      {"again " + task_id(0) + "\nagain " + task_id(1), {0, 2}},
      {"again " + task_id(2) + "\n", {2}},                // still queued: no change
      {"again " + task_id(7) + "\n", {2}},                // never pushed
      {"again " + task_id(0) + "\ntake " + task_id(0) + "\n", {2}},
      {"again " + task_id(0) + "\nagain " + task_id(0) + "\n", {0, 2}},
      {"again ../x\npush " + task_id(3) + "\n", {2}},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir());
    fs::create_directory(dir());
    {
      FileTaskStore store(dir());
      // Task 3 is added so that its files exist: in the last case its push is missing from the
      // queue because reading stopped at the bad entry before it, not for want of a record.
      for (int n = 0; n < 4; ++n) store.add_task(record(n));
    }
    std::ofstream(dir() / "queue.log", std::ios::binary)
        << "push " + task_id(0) + "\npush " + task_id(1) + "\npush " + task_id(2) + "\ntake " + task_id(0) +
               "\ntake " + task_id(1) + "\n" + c.tail;
    FileTaskStore store(dir());
    std::vector<std::string> expected;
    for (int n : c.order) expected.push_back(task_id(n));
    std::vector<std::string> order;
    while (auto task = store.take_task()) order.push_back(task->id);
    EXPECT_EQ(order, expected) << c.tail;
  }
}

}  // namespace
}  // namespace brenlo::server
