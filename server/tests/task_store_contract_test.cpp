// The rules every TaskStore keeps (server/tasks/task_store.h), run against
// each implementation: a new one is added to kStores below (the database
// store on a cluster of the tests' own, server/tests/pg_cluster.h). What only one
// implementation does (a restart of the files, its journal, a torn line) is
// tested beside it (file_task_store_test.cpp, output_board_test.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <chrono>
#include <thread>

#include "common/protocol.h"
#include "common/temp_file.h"
#include "server/tasks/file_task_store.h"
#include "server/tasks/memory_task_store.h"
#include "server/tasks/postgres/pg_task_store.h"
#include "server/tests/pg_cluster.h"
#include "server/tests/test_support.h"

namespace brenlo::server {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

using server_test::task_id;

TaskRecord record(int n) { return server_test::task_record(n, "main" + std::to_string(n) + ".py", n % 2 == 0); }

const std::string kEnding = "[RUNNER ERROR] Task cancelled\n[TASK_FAILED]";
const std::string kLost = "[RUNNER ERROR] The runner stopped responding\n[TASK_FAILED]";

// One implementation under test: the store, made in an empty directory it
// may use, and how many takers wait in it now; no store when the one under
// test cannot be made here (a database store without PostgreSQL).
struct MadeStore {
  std::unique_ptr<TaskStore> store;
  std::function<size_t()> waiting;
};
struct StoreKind {
  const char* name;
  std::function<MadeStore(const fs::path& dir)> make;
  // A store that several servers share: what arrives may be handed to a
  // waiter by the thread that was already serving the waiters (another
  // server's notice, the periodic look), a moment after add() returns,
  // rather than always by the thread that brings it.
  bool shared = false;
};

void PrintTo(const StoreKind& kind, std::ostream* out) { *out << kind.name; }

const StoreKind kStores[] = {
    {"Files",
     [](const fs::path& dir) {
       auto store = std::make_unique<FileTaskStore>(dir);
       FileTaskStore* files = store.get();
       return MadeStore{std::move(store), [files] { return files->waiting(); }};
     }},
    {"Memory",
     [](const fs::path&) {
       auto store = std::make_unique<MemoryTaskStore>();
       MemoryTaskStore* memory = store.get();
       return MadeStore{std::move(store), [memory] { return memory->waiting(); }};
     }},
    {"Postgres",
     [](const fs::path&) {
       server_test::PgTestCluster* cluster = server_test::PgTestCluster::shared();
       if (!cluster) return MadeStore{};
       auto store = std::make_unique<PgTaskStore>(cluster->new_database());
       PgTaskStore* database = store.get();
       return MadeStore{std::move(store), [database] { return database->waiting(); }};
     },
     true},
};

class TaskStoreContract : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    made_ = GetParam().make(dir_.path());
    if (made_.store) return;
    const std::string why = "no test database: " + server_test::PgTestCluster::why_unavailable();
    if (server_test::PgTestCluster::required()) FAIL() << why;
    GTEST_SKIP() << why;
  }

  TaskStore& store() { return *made_.store; }
  // Adds task `n` as the file endpoints do: its archive is in place first.
  void add(int n, const std::string& owner = "owner") {
    std::ofstream(dir_.path() / (task_id(n) + ".zip")) << "zip";
    store().add_task(record(n), owner);
  }
  // Waits (boundedly) until `count` takers wait.
  void wait_for_waiters(size_t count) {
    for (int i = 0; i < 2000 && made_.waiting() != count; ++i) std::this_thread::sleep_for(milliseconds(5));
    ASSERT_EQ(made_.waiting(), count);
  }
  std::future<std::optional<TaskRecord>> wait_for_task(std::function<bool()> still_there = {}) {
    return std::async(std::launch::async, [this, still_there] {
      return store().take_task(std::chrono::seconds(20), still_there);
    });
  }
  static bool is_ready(std::future<std::optional<TaskRecord>>& taker, milliseconds wait = milliseconds(0)) {
    return taker.wait_for(wait) == std::future_status::ready;
  }
  // All the output there is, read in batches of at most `max_bytes`.
  std::string read_all(const std::string& id, size_t max_bytes, bool& finished) {
    std::string text;
    uint64_t cursor = 0;
    for (;;) {
      OutputBatch batch = store().read_output(id, cursor, milliseconds(0), max_bytes);
      EXPECT_LE(batch.text.size(), std::max<size_t>(max_bytes, 1));
      text += batch.text;
      cursor = batch.next;
      finished = batch.finished;
      if (batch.text.empty() || batch.finished) return text;
    }
  }
  std::string output(const std::string& id) {
    bool finished = false;
    return read_all(id, 1 << 20, finished);
  }
  TaskState state(int n) { return store().life(task_id(n)).value().state; }

  TempPath dir_{make_temp_dir()};
  MadeStore made_;
};

TEST_P(TaskStoreContract, TasksAreTakenInTheOrderTheyCameWithTheirRecords) {
  EXPECT_FALSE(store().take_task());
  for (int n = 0; n < 4; ++n) add(n);
  EXPECT_EQ(store().queued(), 4u);
  EXPECT_EQ(store().ahead_of(task_id(0)), 0u);
  EXPECT_EQ(store().ahead_of(task_id(3)), 3u);
  EXPECT_EQ(store().ahead_of(task_id(9)), std::nullopt);
  EXPECT_EQ(task_to_json(store().record(task_id(2)).value()), task_to_json(record(2)));
  EXPECT_EQ(store().record(task_id(9)), std::nullopt);
  for (int n = 0; n < 4; ++n) {
    std::optional<TaskRecord> task = store().take_task();
    ASSERT_TRUE(task);
    EXPECT_EQ(task_to_json(*task), task_to_json(record(n)));
    EXPECT_EQ(state(n), TaskState::kRunning);
    EXPECT_EQ(store().ahead_of(task_id(n)), std::nullopt);
  }
  EXPECT_FALSE(store().take_task());
  EXPECT_EQ(store().queued(), 0u);
  // The record stays after the hand-out.
  EXPECT_TRUE(store().record(task_id(0)));
}

TEST_P(TaskStoreContract, EveryTaskIsTakenExactlyOnce) {
  constexpr int kTasks = 300;
  std::vector<std::thread> adders;
  for (int t = 0; t < 4; ++t) {
    adders.emplace_back([this, t] {
      for (int n = t; n < kTasks; n += 4) store().add_task(record(n));
    });
  }
  std::vector<std::vector<std::string>> taken(6);
  std::vector<std::thread> takers;
  std::atomic<int> count{0};
  for (auto& mine : taken) {
    takers.emplace_back([&] {
      while (count < kTasks) {
        if (auto task = store().take_task()) {
          mine.push_back(task->id);
          ++count;
        }
      }
    });
  }
  for (auto& t : adders) t.join();
  for (auto& t : takers) t.join();
  std::set<std::string> all;
  for (const auto& mine : taken) all.insert(mine.begin(), mine.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kTasks));
  EXPECT_EQ(count.load(), kTasks);
}

TEST_P(TaskStoreContract, EachArrivingTaskGoesToTheLongestWaitingTaker) {
  auto first = wait_for_task();
  wait_for_waiters(1);
  auto second = wait_for_task();
  wait_for_waiters(2);
  add(1);
  EXPECT_EQ(first.get()->id, task_id(1));
  EXPECT_FALSE(is_ready(second, milliseconds(100)));
  EXPECT_EQ(made_.waiting(), 1u);
  EXPECT_EQ(store().queued(), 0u);
  EXPECT_EQ(state(1), TaskState::kRunning);
  add(2);
  EXPECT_EQ(second.get()->id, task_id(2));
}

TEST_P(TaskStoreContract, ATakerThatIsGoneIsPassedOverAndGetsNoTask) {
  std::atomic<bool> there{true};
  auto gone = wait_for_task([&there] { return there.load(); });
  wait_for_waiters(1);
  auto next = wait_for_task([] { return true; });
  wait_for_waiters(2);
  there = false;
  add(1);
  EXPECT_EQ(next.get()->id, task_id(1));
  EXPECT_EQ(gone.get(), std::nullopt);
  EXPECT_EQ(store().queued(), 0u);
}

TEST_P(TaskStoreContract, AWaitEndsEmptyAfterItsTimeAndAtOnceWhenTheStoreStops) {
  EXPECT_EQ(store().take_task(milliseconds(50), {}), std::nullopt);
  EXPECT_EQ(made_.waiting(), 0u);
  auto first = wait_for_task();
  auto second = wait_for_task();
  wait_for_waiters(2);
  store().stop_waiting();
  EXPECT_TRUE(is_ready(first, milliseconds(2000)));
  EXPECT_TRUE(is_ready(second, milliseconds(2000)));
  EXPECT_EQ(first.get(), std::nullopt);
  EXPECT_EQ(second.get(), std::nullopt);
  // Later waits return at once; queued tasks are still handed out.
  auto later = wait_for_task();
  EXPECT_TRUE(is_ready(later, milliseconds(2000)));
  EXPECT_EQ(later.get(), std::nullopt);
  add(1);
  EXPECT_EQ(store().take_task(std::chrono::seconds(20), {})->id, task_id(1));
}

TEST_P(TaskStoreContract, AnUnfetchedTaskGoesBackToTheHeadOfTheQueue) {
  for (int n = 0; n < 4; ++n) add(n);
  store().take_task();  // 0: never fetched
  store().take_task();  // 1: fetched
  store().take_task();  // 2: never fetched
  store().set_runner(task_id(0), "10.0.0.1");
  store().set_exit_status(task_id(0), 2);
  store().mark_fetched(task_id(1));
  EXPECT_EQ(store().requeue_unfetched(std::chrono::seconds(60)), std::vector<std::string>{});
  EXPECT_EQ(store().requeue_unfetched(milliseconds(0)), (std::vector<std::string>{task_id(0), task_id(2)}));
  EXPECT_EQ(store().requeue_unfetched(milliseconds(0)), std::vector<std::string>{});
  EXPECT_EQ(store().queued(), 3u);
  const TaskLife requeued = store().life(task_id(0)).value();
  EXPECT_EQ(requeued.state, TaskState::kQueued);
  EXPECT_EQ(requeued.runner, std::nullopt);
  EXPECT_EQ(requeued.exit_status, std::nullopt);
  EXPECT_EQ(requeued.started_at, std::nullopt);
  EXPECT_EQ(state(1), TaskState::kRunning);
  std::vector<std::string> order;
  while (auto task = store().take_task()) order.push_back(task->id);
  EXPECT_EQ(order, (std::vector<std::string>{task_id(0), task_id(2), task_id(3)}));
}

TEST_P(TaskStoreContract, ARequeuedTaskGoesToAWaitingTakerFirst) {
  add(1);
  store().take_task();
  auto gone = wait_for_task([] { return false; });
  EXPECT_EQ(gone.get(), std::nullopt);  // a taker also looks whether it is still there
  auto waiter = wait_for_task([] { return true; });
  wait_for_waiters(1);
  EXPECT_EQ(store().requeue_unfetched(milliseconds(0)), std::vector<std::string>{task_id(1)});
  EXPECT_EQ(waiter.get()->id, task_id(1));
  EXPECT_EQ(store().queued(), 0u);
  EXPECT_EQ(state(1), TaskState::kRunning);
}

TEST_P(TaskStoreContract, OnlyTheCurrentHandOutOfATaskIsItsOwn) {
  add(1);
  const TaskRecord first = store().take_task().value();
  ASSERT_FALSE(first.handout.empty());
  EXPECT_TRUE(store().handout_current(task_id(1), first.handout));
  EXPECT_TRUE(store().handout_current(task_id(1), ""));  // a runner of the original protocol names none
  EXPECT_FALSE(store().handout_current(task_id(1), "not-the-handout"));
  // Not fetched in time: queued again, no hand-out is current...
  EXPECT_EQ(store().requeue_unfetched(milliseconds(0)), std::vector<std::string>{task_id(1)});
  EXPECT_FALSE(store().handout_current(task_id(1), first.handout));
  EXPECT_TRUE(store().handout_current(task_id(1), ""));
  // ... and handed to another runner: only its hand-out is.
  const TaskRecord second = store().take_task().value();
  EXPECT_NE(second.handout, first.handout);
  EXPECT_FALSE(store().handout_current(task_id(1), first.handout));
  EXPECT_TRUE(store().handout_current(task_id(1), second.handout));
  // A waiting taker's hand-out too.
  auto waiter = wait_for_task();
  wait_for_waiters(1);
  add(2);
  const TaskRecord waited = waiter.get().value();
  EXPECT_EQ(waited.id, task_id(2));
  EXPECT_FALSE(waited.handout.empty());
  EXPECT_TRUE(store().handout_current(task_id(2), waited.handout));
  EXPECT_FALSE(store().handout_current(task_id(2), second.handout));
  // Still its own once the task has ended (its runner's late posts are
  // judged by the task's state).
  EXPECT_TRUE(store().append_output(task_id(2), std::string(kTaskDone)));
  EXPECT_TRUE(store().handout_current(task_id(2), waited.handout));
  EXPECT_FALSE(store().handout_current(task_id(2), second.handout));
  // An unknown task is judged by its state elsewhere.
  EXPECT_TRUE(store().handout_current(task_id(9), first.handout));
}

// A task with every need: arguments, environment, labels, a time limit.
TaskRecord needy(int n, std::vector<std::string> labels = {"gpu"}) {
  TaskRecord task = record(n);
  task.arguments = {"--epochs", "3", "my data.csv", ""};
  task.environment = {{"API_KEY", "s3cret"}, {"WANDB_MODE", "offline"}};
  task.labels = std::move(labels);
  task.time_limit = 7200;
  return task;
}

bool plain_only(const TaskRecord& task) { return !has_needs(task); }

TEST_P(TaskStoreContract, ATasksNeedsAreKeptAndItsEnvironmentOnlyWhileItIsOpen) {
  std::ofstream(dir_.path() / (task_id(1) + ".zip")) << "zip";
  const TaskRecord task = needy(1);
  store().add_task(task, "owner");
  std::optional<TaskRecord> kept = store().record(task_id(1));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->arguments, task.arguments);
  EXPECT_EQ(kept->labels, task.labels);
  EXPECT_EQ(kept->time_limit, task.time_limit);
  std::optional<TaskRecord> taken = store().take_task();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->arguments, task.arguments);
  EXPECT_EQ(taken->environment, task.environment);
  EXPECT_EQ(taken->labels, task.labels);
  EXPECT_EQ(taken->time_limit, task.time_limit);
  ASSERT_TRUE(store().append_output(task_id(1), "[TASK_DONE]"));
  kept = store().record(task_id(1));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->environment.empty());
  EXPECT_EQ(kept->arguments, task.arguments);
}

TEST_P(TaskStoreContract, ATaskGivenBackBeforeItsOutputBeganIsQueuedFirstAndTakenAgainWhole) {
  for (int n : {1, 2}) {
    std::ofstream(dir_.path() / (task_id(n) + ".zip")) << "zip";
    store().add_task(needy(n), "owner");
  }
  EXPECT_FALSE(store().give_back(task_id(1)));  // queued: nothing to give back
  ASSERT_EQ(store().take_task()->id, task_id(1));
  store().mark_fetched(task_id(1));
  EXPECT_TRUE(store().give_back(task_id(1)));
  EXPECT_FALSE(store().give_back(task_id(1)));  // once
  EXPECT_EQ(state(1), TaskState::kQueued);
  EXPECT_EQ(store().queued(), 2u);
  const std::optional<TaskRecord> again = store().take_task();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, task_id(1));  // at the head, before task 2
  EXPECT_EQ(again->environment, needy(1).environment);
  EXPECT_EQ(again->arguments, needy(1).arguments);
  // Once its output began, or a cancel was asked, or it ended: kept as it is.
  ASSERT_TRUE(store().append_output(task_id(1), "a line"));
  EXPECT_FALSE(store().give_back(task_id(1)));
  ASSERT_EQ(store().take_task()->id, task_id(2));
  ASSERT_TRUE(store().heartbeat(task_id(2)));
  EXPECT_EQ(store().cancel(task_id(2), kEnding), TaskStore::CancelResult::kCancelling);
  EXPECT_FALSE(store().give_back(task_id(2)));
  EXPECT_EQ(state(2), TaskState::kRunning);
  EXPECT_FALSE(store().give_back(task_id(99)));
}

TEST_P(TaskStoreContract, ATaskGivenBackGoesToATakerWaitingForIt) {
  add(1);
  ASSERT_TRUE(store().take_task());
  std::optional<TaskRecord> taken;
  std::thread taker([&] { taken = store().take_task(std::chrono::seconds(30), [] { return true; }); });
  wait_for_waiters(1);
  EXPECT_TRUE(store().give_back(task_id(1)));
  taker.join();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, task_id(1));
  EXPECT_EQ(state(1), TaskState::kRunning);
  EXPECT_EQ(store().queued(), 0u);
}

TEST_P(TaskStoreContract, ACancelledOrLostTaskKeepsNoEnvironment) {
  for (int n : {1, 2}) {
    std::ofstream(dir_.path() / (task_id(n) + ".zip")) << "zip";
    store().add_task(needy(n), "owner");
  }
  EXPECT_EQ(store().cancel(task_id(1), kEnding), TaskStore::CancelResult::kCancelled);
  EXPECT_TRUE(store().record(task_id(1)).value().environment.empty());
  ASSERT_TRUE(store().take_task());
  ASSERT_TRUE(store().heartbeat(task_id(2)));
  EXPECT_EQ(store().end_lost(milliseconds(0), kLost), std::vector<std::string>{task_id(2)});
  EXPECT_TRUE(store().record(task_id(2)).value().environment.empty());
}

TEST_P(TaskStoreContract, ATakerGetsTheOldestTaskItMayTakeAndTheOthersKeepTheirPlace) {
  add(0);
  std::ofstream(dir_.path() / (task_id(1) + ".zip")) << "zip";
  store().add_task(needy(1), "owner");
  add(2);
  EXPECT_EQ(store().take_task(plain_only)->id, task_id(0));
  EXPECT_EQ(store().take_task(plain_only)->id, task_id(2));  // 1 waits for a runner that may take it
  EXPECT_EQ(store().take_task(plain_only), std::nullopt);
  EXPECT_EQ(store().queued(), 1u);
  EXPECT_EQ(store().ahead_of(task_id(1)), 0u);
  EXPECT_EQ(store().take_task()->id, task_id(1));
}

TEST_P(TaskStoreContract, AWaitingTakerIsHandedOnlyWhatItMayTakeAndOthersAreServedPastIt) {
  auto plain = std::async(std::launch::async,
                          [this] { return store().take_task(std::chrono::seconds(20), {}, plain_only); });
  wait_for_waiters(1);
  std::ofstream(dir_.path() / (task_id(1) + ".zip")) << "zip";
  store().add_task(needy(1), "owner");
  EXPECT_FALSE(is_ready(plain, milliseconds(100)));
  EXPECT_EQ(store().queued(), 1u);
  // A later taker that may take it gets it at once, past the one that waits longer.
  auto gpu = std::async(std::launch::async, [this] {
    return store().take_task(std::chrono::seconds(20), {}, [](const TaskRecord& t) { return t.labels.size() == 1; });
  });
  EXPECT_EQ(gpu.get()->id, task_id(1));
  add(2);
  EXPECT_EQ(plain.get()->id, task_id(2));
  // A requeued task goes only to a waiter that may take it, else back to the queue.
  auto plain_again = std::async(std::launch::async,
                                [this] { return store().take_task(std::chrono::seconds(20), {}, plain_only); });
  wait_for_waiters(1);
  const std::vector<std::string> requeued = store().requeue_unfetched(milliseconds(0));
  EXPECT_EQ(std::set<std::string>(requeued.begin(), requeued.end()), (std::set<std::string>{task_id(1), task_id(2)}));
  EXPECT_EQ(plain_again.get()->id, task_id(2));
  EXPECT_EQ(store().queued(), 1u);
  EXPECT_EQ(store().take_task()->id, task_id(1));
}

TEST_P(TaskStoreContract, PostedLinesAreStoredAndAMarkerFinishesTheEntryAndTheLife) {
  struct Case {
    std::vector<std::string> posts;
    std::string stored;
    bool finished;
    TaskState state;
  };
  const Case cases[] = {
      {{"one", "", "two\nthree"}, "one\ntwo\nthree\n", false, TaskState::kRunning},
      {{"a", "[TASK_DONE]", "late"}, "a\n[TASK_DONE]\nlate\n", true, TaskState::kDone},
      {{"a\n[TASK_FAILED]\nb"}, "a\n[TASK_FAILED]\nb\n", true, TaskState::kFailed},
      {{" [TASK_DONE]", "[OUTPUT_DONE]"}, " [TASK_DONE]\n[OUTPUT_DONE]\n", false, TaskState::kRunning},
      {{"[TASK_DONE]", "[TASK_FAILED]"}, "[TASK_DONE]\n[TASK_FAILED]\n", true, TaskState::kDone},
  };
  int n = 0;
  for (const Case& c : cases) {
    add(n);
    ASSERT_EQ(store().take_task()->id, task_id(n));
    for (const std::string& post : c.posts) EXPECT_TRUE(store().append_output(task_id(n), post));
    bool finished = false;
    EXPECT_EQ(read_all(task_id(n), 1 << 20, finished), c.stored) << n;
    EXPECT_EQ(finished, c.finished) << n;
    EXPECT_EQ(state(n), c.state) << n;
    ++n;
  }
  EXPECT_FALSE(store().append_output(task_id(99), "never submitted"));
  EXPECT_FALSE(store().read_output(task_id(99), 0, milliseconds(0), 1).known);
  // A queued task's entry exists from its submission on.
  add(50);
  const OutputBatch empty = store().read_output(task_id(50), 0, milliseconds(0), 1 << 20);
  EXPECT_TRUE(empty.known);
  EXPECT_FALSE(empty.finished);
  EXPECT_EQ(empty.text, "");
}

// Posts of the runner, each with the count of its lines before it (or none).
TEST_P(TaskStoreContract, ARunnersRepeatedLinesAreSkippedByTheirSequence) {
  struct Post {
    std::string text;
    std::optional<uint64_t> seq;
    std::string stored;  // what the post adds
  };
  const Post posts[] = {
      {"a\nb", 0, "a\nb\n"},
      {"b\nc", 1, "c\n"},  // its first line is a repeat
      {"a\nb\nc", 0, ""},  // all of it
      {"c", 2, ""},
      {"f", 5, "f\n"},  // a gap: lines 3 and 4 were dropped
      {"e\nf\ng", 4, "g\n"},
      {"h", std::nullopt, "h\n"},  // without the header: stored and counted
      {"g\nh\ni", 6, "i\n"},
      {"", 9, ""},
      {"i\n[TASK_DONE]", 8, "[TASK_DONE]\n"},
      {"[TASK_DONE]\nlate", 9, "late\n"},  // a repeated marker finishes nothing again
  };
  add(1);
  store().take_task();
  std::string expected;
  for (const Post& post : posts) {
    EXPECT_TRUE(store().append_output(task_id(1), post.text, post.seq)) << post.text;
    expected += post.stored;
    EXPECT_EQ(output(task_id(1)), expected) << post.text;
  }
  EXPECT_EQ(state(1), TaskState::kDone);
}

TEST_P(TaskStoreContract, BatchesAreCappedAndFinishedOnlyAtTheEnd) {
  add(1);
  store().take_task();
  std::string all;
  for (int i = 0; i < 50; ++i) {
    const std::string line = "line " + std::to_string(i);
    store().append_output(task_id(1), line);
    all += line + "\n";
  }
  store().append_output(task_id(1), "[TASK_DONE]");
  all += "[TASK_DONE]\n";
  for (size_t max_bytes : {size_t(0), size_t(1), size_t(7), size_t(100), size_t(1) << 20}) {
    bool finished = false;
    EXPECT_EQ(read_all(task_id(1), max_bytes, finished), all) << max_bytes;
    EXPECT_TRUE(finished) << max_bytes;
  }
  const OutputBatch part = store().read_output(task_id(1), 3, milliseconds(0), 4);
  EXPECT_EQ(part.text, all.substr(3, 4));
  EXPECT_EQ(part.next, 7u);
  EXPECT_FALSE(part.finished);
  const OutputBatch beyond = store().read_output(task_id(1), 1 << 20, milliseconds(0), 4);
  EXPECT_EQ(beyond.text, "");
  EXPECT_EQ(beyond.next, all.size());
  EXPECT_TRUE(beyond.finished);
}

TEST_P(TaskStoreContract, AWaitingReaderIsWokenByANewLineOrTheStopAndOtherwiseWaitsItsTime) {
  add(1);
  store().take_task();
  const auto start = std::chrono::steady_clock::now();
  const OutputBatch nothing = store().read_output(task_id(1), 0, milliseconds(100), 1 << 20);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(100));
  EXPECT_TRUE(nothing.known);
  EXPECT_EQ(nothing.text, "");

  auto reader = std::async(std::launch::async,
                           [this] { return store().read_output(task_id(1), 0, std::chrono::seconds(20), 1 << 20); });
  EXPECT_NE(reader.wait_for(milliseconds(100)), std::future_status::ready);
  store().append_output(task_id(1), "hello");
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reader.get().text, "hello\n");

  auto stopped = std::async(std::launch::async,
                            [this] { return store().read_output(task_id(1), 6, std::chrono::seconds(20), 1 << 20); });
  EXPECT_NE(stopped.wait_for(milliseconds(100)), std::future_status::ready);
  store().stop_waiting();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(stopped.get().text, "");
  // Later reads return at once.
  EXPECT_EQ(store().read_output(task_id(1), 6, std::chrono::seconds(20), 1 << 20).text, "");
}

TEST_P(TaskStoreContract, CancelEndsWhatItCanAndAsksAHeartbeatingRunnerForTheRest) {
  for (int n = 0; n < 5; ++n) add(n);
  for (int n = 0; n < 3; ++n) store().take_task();  // 0, 1, 2 running; 3, 4 queued
  EXPECT_EQ(store().heartbeat(task_id(1)), false);
  store().mark_fetched(task_id(2));
  store().append_output(task_id(2), "[TASK_DONE]");

  EXPECT_EQ(store().cancel(task_id(99), kEnding), TaskStore::CancelResult::kUnknown);
  EXPECT_EQ(store().cancel(task_id(2), kEnding), TaskStore::CancelResult::kFinished);
  EXPECT_EQ(state(2), TaskState::kDone);

  // Queued: off the queue and ended.
  EXPECT_EQ(store().cancel(task_id(3), kEnding), TaskStore::CancelResult::kCancelled);
  EXPECT_EQ(store().ahead_of(task_id(4)), 0u);
  EXPECT_EQ(store().queued(), 1u);
  EXPECT_EQ(state(3), TaskState::kCancelled);
  EXPECT_EQ(output(task_id(3)), kEnding + "\n");
  // Running without heartbeats: ended at once, later posts refused.
  EXPECT_EQ(store().cancel(task_id(0), kEnding), TaskStore::CancelResult::kCancelled);
  EXPECT_EQ(state(0), TaskState::kCancelled);
  EXPECT_FALSE(store().append_output(task_id(0), "late"));
  EXPECT_EQ(output(task_id(0)), kEnding + "\n");
  EXPECT_EQ(store().heartbeat(task_id(0)), true);  // its runner, if it sends them after all, is told
  EXPECT_EQ(store().requeue_unfetched(milliseconds(0)), std::vector<std::string>{task_id(1)});
  EXPECT_EQ(store().take_task()->id, task_id(1));  // the hand-out of 0 is never queued again

  // Running with heartbeats: its runner is told, and its end decides.
  EXPECT_EQ(store().heartbeat(task_id(1)), false);
  EXPECT_EQ(store().cancel(task_id(1), kEnding), TaskStore::CancelResult::kCancelling);
  EXPECT_EQ(state(1), TaskState::kRunning);
  EXPECT_TRUE(store().life(task_id(1))->cancel_requested);
  EXPECT_EQ(store().heartbeat(task_id(1)), true);
  EXPECT_TRUE(store().append_output(task_id(1), "stopping\n[TASK_FAILED]"));
  EXPECT_EQ(state(1), TaskState::kCancelled);
  EXPECT_EQ(store().cancel(task_id(1), kEnding), TaskStore::CancelResult::kFinished);
  EXPECT_EQ(store().heartbeat(task_id(1)), true);
}

TEST_P(TaskStoreContract, HeartbeatsAreForRunningTasksAndTheirSilenceEndsThemAsLost) {
  for (int n = 0; n < 4; ++n) add(n);
  for (int n = 0; n < 3; ++n) store().take_task();  // 0, 1, 2 running; 3 queued
  EXPECT_EQ(store().heartbeat(task_id(3)), std::nullopt);
  EXPECT_EQ(store().heartbeat(task_id(99)), std::nullopt);
  EXPECT_EQ(store().heartbeat(task_id(0)), false);
  EXPECT_EQ(store().heartbeat(task_id(1)), false);
  EXPECT_TRUE(store().life(task_id(0))->heartbeats);
  EXPECT_FALSE(store().life(task_id(2))->heartbeats);
  store().append_output(task_id(1), "[TASK_DONE]");
  EXPECT_EQ(store().heartbeat(task_id(1)), std::nullopt);

  EXPECT_EQ(store().end_lost(std::chrono::seconds(60), kLost), std::vector<std::string>{});
  std::this_thread::sleep_for(milliseconds(20));
  // Only a running task whose runner sent heartbeats and then fell silent.
  EXPECT_EQ(store().end_lost(milliseconds(10), kLost), std::vector<std::string>{task_id(0)});
  EXPECT_EQ(store().end_lost(milliseconds(10), kLost), std::vector<std::string>{});
  EXPECT_EQ(state(0), TaskState::kLost);
  EXPECT_TRUE(store().life(task_id(0))->finished_at);
  bool finished = false;
  EXPECT_EQ(read_all(task_id(0), 1 << 20, finished), kLost + "\n");
  EXPECT_TRUE(finished);
  EXPECT_FALSE(store().append_output(task_id(0), "late"));
  EXPECT_EQ(store().heartbeat(task_id(0)), std::nullopt);
  EXPECT_EQ(state(2), TaskState::kRunning);
}

TEST_P(TaskStoreContract, LivesTellTheirOwnersTasksNewestFirstWithTheirRunnerAndTimes) {
  add(0, "alice");
  add(1, "bob");
  add(2, "alice");
  store().take_task();
  store().set_runner(task_id(0), "10.0.0.7");
  const TaskLife life = store().life(task_id(0)).value();
  EXPECT_EQ(life.state, TaskState::kRunning);
  EXPECT_EQ(life.runner, "10.0.0.7");
  EXPECT_EQ(life.owner, "alice");
  EXPECT_TRUE(life.submitted_at);
  EXPECT_TRUE(life.started_at);
  EXPECT_FALSE(life.finished_at);
  EXPECT_FALSE(store().life(task_id(1))->started_at);
  EXPECT_EQ(store().life(task_id(99)), std::nullopt);

  std::vector<std::string> ids;
  for (const auto& [id, l] : store().lives_of("alice")) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{task_id(2), task_id(0)}));
  EXPECT_EQ(store().lives_of("bob").size(), 1u);
  EXPECT_TRUE(store().lives_of("carol").empty());
  EXPECT_TRUE(store().lives_of("").empty());
  store().write_behind();  // nothing changes for a reader
  EXPECT_EQ(store().life(task_id(0))->runner, "10.0.0.7");
}

TEST_P(TaskStoreContract, TheExitStatusIsKeptForARunningTaskAndStaysAfterItsEnd) {
  add(0, "alice");
  add(1, "alice");
  store().set_exit_status(task_id(0), 5);  // queued: not kept
  EXPECT_EQ(store().life(task_id(0))->exit_status, std::nullopt);
  store().take_task();
  store().set_exit_status(task_id(0), 3);
  EXPECT_EQ(store().life(task_id(0))->exit_status, 3);
  ASSERT_TRUE(store().append_output(task_id(0), "[TASK_FAILED]"));
  store().set_exit_status(task_id(0), 4);  // ended: stays as it was
  store().write_behind();
  EXPECT_EQ(store().life(task_id(0))->exit_status, 3);
  EXPECT_EQ(store().lives_of("alice").back().second.exit_status, 3);
  EXPECT_EQ(store().life(task_id(1))->exit_status, std::nullopt);
}

TEST_P(TaskStoreContract, AnOutputThatLostLinesEndsAsFailedWithALineThatSaysSo) {
  add(1);
  store().take_task();
  store().append_output(task_id(1), "before");
  store().note_output_lost(task_id(1));
  store().append_output(task_id(1), "last\n[TASK_DONE]\nafter");
  bool finished = false;
  EXPECT_EQ(read_all(task_id(1), 1 << 20, finished),
            "before\nlast\n[SERVER ERROR] Output incomplete: the server ran out of space\n[TASK_FAILED]\n");
  EXPECT_TRUE(finished);
  EXPECT_EQ(state(1), TaskState::kFailed);
}

// What a waiter was called back with, and on which thread.
struct Woken {
  std::atomic<int> calls{0};
  std::optional<WakeReason> reason;
  std::thread::id thread;
  Waiter::Callback callback() {
    return [this](WakeReason r) {
      reason = r;
      thread = std::this_thread::get_id();
      ++calls;
    };
  }
  // Whether it has been called `n` times within a few seconds. A store that
  // several servers share may hand a task over on the thread that was
  // already serving its takers when the task came, just after add() returns.
  bool called(int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls.load() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return calls.load() == n;
  }
};

TEST_P(TaskStoreContract, ATakersWaiterIsCalledBackOnTheThreadThatBringsItsTaskAndACancelledOneGetsNone) {
  Woken first;
  auto waiter = std::make_shared<TaskWaiter>(first.callback());
  store().wait_for_task(waiter, {});
  EXPECT_EQ(first.calls.load(), 0);
  EXPECT_EQ(made_.waiting(), 1u);
  std::thread submitter([this] { add(1); });
  const std::thread::id submitting = submitter.get_id();
  submitter.join();
  if (GetParam().shared) {
    ASSERT_TRUE(first.called(1));
  } else {
    ASSERT_EQ(first.calls.load(), 1);
    EXPECT_EQ(first.thread, submitting);
  }
  EXPECT_EQ(first.reason, WakeReason::kArrived);
  EXPECT_EQ(waiter->task.value().id, task_id(1));
  EXPECT_EQ(state(1), TaskState::kRunning);
  EXPECT_FALSE(waiter->cancel());  // too late: it has its task

  // With a task queued: at once, on the registering thread.
  add(2);
  Woken at_once;
  auto second = std::make_shared<TaskWaiter>(at_once.callback());
  store().wait_for_task(second, {});
  if (GetParam().shared) {
    ASSERT_TRUE(at_once.called(1));
  } else {
    ASSERT_EQ(at_once.calls.load(), 1);
    EXPECT_EQ(at_once.thread, std::this_thread::get_id());
  }
  EXPECT_EQ(second->task.value().id, task_id(2));

  // Cancelled: passed over, the task stays queued.
  Woken never;
  auto cancelled = std::make_shared<TaskWaiter>(never.callback());
  store().wait_for_task(cancelled, {});
  EXPECT_TRUE(cancelled->cancel());
  EXPECT_EQ(made_.waiting(), 0u);
  add(3);
  EXPECT_EQ(never.calls.load(), 0);
  EXPECT_EQ(store().queued(), 1u);

  // Not there any more: woken without a task, the next one gets it.
  Woken gone, next;
  auto leaving = std::make_shared<TaskWaiter>(gone.callback());
  auto staying = std::make_shared<TaskWaiter>(next.callback());
  store().take_task();
  store().wait_for_task(leaving, [] { return false; });
  store().wait_for_task(staying, [] { return true; });
  add(4);
  ASSERT_TRUE(gone.called(1));
  ASSERT_TRUE(next.called(1));
  EXPECT_EQ(gone.reason, WakeReason::kGone);
  EXPECT_FALSE(leaving->task);
  EXPECT_EQ(next.reason, WakeReason::kArrived);
  EXPECT_EQ(staying->task.value().id, task_id(4));
}

TEST_P(TaskStoreContract, AReadersWaiterIsCalledBackWhenLinesComeOrAtOnceWhenTheyAreThere) {
  add(1);
  store().take_task();
  Woken lines;
  store().wait_for_output(task_id(1), 0, std::make_shared<Waiter>(lines.callback()));
  EXPECT_EQ(lines.calls.load(), 0);
  std::thread poster([this] { store().append_output(task_id(1), "hello"); });
  const std::thread::id posting = poster.get_id();
  poster.join();
  if (GetParam().shared) {
    ASSERT_TRUE(lines.called(1));
  } else {
    ASSERT_EQ(lines.calls.load(), 1);
    EXPECT_EQ(lines.thread, posting);
  }
  EXPECT_EQ(lines.reason, WakeReason::kArrived);

  Woken there, beyond, unknown, cancelled;
  store().wait_for_output(task_id(1), 0, std::make_shared<Waiter>(there.callback()));
  EXPECT_EQ(there.calls.load(), 1);  // "hello\n" is beyond 0 already
  store().wait_for_output(task_id(1), 6, std::make_shared<Waiter>(beyond.callback()));
  store().wait_for_output(task_id(9), 0, std::make_shared<Waiter>(unknown.callback()));
  EXPECT_EQ(unknown.calls.load(), 1);  // a read tells at once that there is none
  auto dropped = std::make_shared<Waiter>(cancelled.callback());
  store().wait_for_output(task_id(1), 6, dropped);
  EXPECT_TRUE(dropped->cancel());
  EXPECT_EQ(beyond.calls.load(), 0);
  store().append_output(task_id(1), "[TASK_DONE]");
  EXPECT_TRUE(beyond.called(1));
  EXPECT_EQ(cancelled.calls.load(), 0);
  // A finished entry has nothing more to wait for.
  Woken finished;
  store().wait_for_output(task_id(1), 1 << 20, std::make_shared<Waiter>(finished.callback()));
  EXPECT_EQ(finished.calls.load(), 1);
}

TEST_P(TaskStoreContract, StoppingCallsEveryWaiterBackAndLaterOnesAtOnce) {
  add(1);
  store().take_task();
  Woken taker, reader, later_taker, later_reader;
  store().wait_for_task(std::make_shared<TaskWaiter>(taker.callback()), {});
  store().wait_for_output(task_id(1), 0, std::make_shared<Waiter>(reader.callback()));
  store().stop_waiting();
  // A store that several servers share may be serving the taker on its
  // notification thread as it stops: called back once that is over.
  ASSERT_TRUE(taker.called(1));
  EXPECT_EQ(taker.reason, WakeReason::kStopped);
  EXPECT_EQ(reader.reason, WakeReason::kStopped);
  store().wait_for_task(std::make_shared<TaskWaiter>(later_taker.callback()), {});
  store().wait_for_output(task_id(1), 0, std::make_shared<Waiter>(later_reader.callback()));
  EXPECT_EQ(later_taker.reason, WakeReason::kStopped);
  EXPECT_EQ(later_reader.reason, WakeReason::kStopped);
  EXPECT_EQ(taker.calls + reader.calls + later_taker.calls + later_reader.calls, 4);
}

// Takers that give up (cancel) while tasks arrive: every task is either
// delivered to a callback or still queued, none is lost or given twice.
TEST_P(TaskStoreContract, TakersCancellingWhileTasksArriveLoseNoTask) {
  constexpr int kTasks = 200;
  std::atomic<int> delivered{0};
  std::thread adder([this] {
    for (int n = 0; n < kTasks; ++n) store().add_task(record(n));
  });
  std::vector<std::thread> takers;
  for (int t = 0; t < 4; ++t) {
    takers.emplace_back([this, &delivered] {
      for (int i = 0; i < 200; ++i) {
        auto waiter = std::make_shared<TaskWaiter>([](WakeReason) {});
        store().wait_for_task(waiter, {});
        waiter->cancel();
        if (waiter->task) ++delivered;
      }
    });
  }
  adder.join();
  for (auto& t : takers) t.join();
  EXPECT_EQ(delivered + static_cast<int>(store().queued()), kTasks);
}

INSTANTIATE_TEST_SUITE_P(EveryStore, TaskStoreContract, ::testing::ValuesIn(kStores),
                         [](const ::testing::TestParamInfo<StoreKind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brenlo::server
