// The line of waiting takers (server/tasks/taker_line.h) and the queue's
// search (server/tasks/task_queue.h): what they hand to whom, and that
// their cost follows the kinds of takers, not how many wait or renew.
#include "server/tasks/taker_line.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/temp_file.h"
#include "server/service/runner_board.h"
#include "server/tasks/file_task_store.h"
#include "server/tasks/memory_task_store.h"
#include "server/tasks/task_queue.h"
#include "server/tests/test_support.h"

namespace brenlo::server {
namespace {

TaskRecord task_with(std::string id, std::vector<std::string> labels = {}) {
  TaskRecord task;
  task.id = std::move(id);
  task.labels = std::move(labels);
  return task;
}

// Takers whose filter counts how often it is asked.
struct Takers {
  std::atomic<int> asked{0};
  std::vector<WakeReason> woken;

  std::shared_ptr<TaskWaiter> make(const std::string& key, bool wants_gpu) {
    auto waiter = std::make_shared<TaskWaiter>([this](WakeReason reason) { woken.push_back(reason); });
    waiter->filter_key = key;
    waiter->may_take = [this, wants_gpu](const TaskRecord& t) {
      ++asked;
      return t.labels.empty() || wants_gpu;
    };
    return waiter;
  }
};

TEST(TakerLine, ATaskGoesToTheLongestWaitingTakerThatMayTakeItAndGoneOnesAreWokenEmpty) {
  Takers takers;
  TakerLine line;
  auto plain_first = takers.make("plain", false);
  auto gpu = takers.make("gpu", true);
  auto gone = takers.make("plain", false);
  auto plain_later = takers.make("plain", false);
  auto unkeyed = takers.make("", true);
  line.add(plain_first, {});
  line.add(gpu, {});
  line.add(gone, [] { return false; });
  line.add(plain_later, {});
  line.add(unkeyed, {});

  Wakes wakes;
  auto place = line.open_for(task_with("t1", {"gpu"}), wakes);
  ASSERT_TRUE(place);
  EXPECT_EQ((*place)->waiter, gpu);  // waited longer than `unkeyed`, passed the plain ones
  EXPECT_EQ(line.leave(*place), gpu);

  place = line.open_for(task_with("t2"), wakes);
  ASSERT_TRUE(place);
  EXPECT_EQ(line.leave(*place), plain_first);
  // The next plain one is gone: woken empty, and the one behind it served.
  place = line.open_for(task_with("t3"), wakes);
  ASSERT_TRUE(place);
  EXPECT_EQ(line.leave(*place), plain_later);
  wakes.run();
  EXPECT_EQ(takers.woken, std::vector<WakeReason>{WakeReason::kGone});

  // A claim given back keeps its place.
  place = line.open_for(task_with("t4", {"gpu"}), wakes);
  ASSERT_TRUE(place);
  EXPECT_EQ((*place)->waiter, unkeyed);
  (*place)->waiter->unclaim();
  EXPECT_EQ(line.waiting(), 1u);
  place = line.open_for(task_with("t5", {"gpu"}), wakes);
  ASSERT_TRUE(place);
  EXPECT_EQ((*place)->waiter, unkeyed);
  (*place)->waiter->unclaim();
  line.close(wakes, WakeReason::kStopped);
  wakes.run();
  EXPECT_EQ(takers.woken, (std::vector<WakeReason>{WakeReason::kGone, WakeReason::kStopped}));
  EXPECT_EQ(line.waiting(), 0u);
  EXPECT_EQ(line.held(), 0u);
}

TEST(TakerLine, ATaskNobodyMayTakeAsksOneTakerOfEachKey) {
  Takers takers;
  TakerLine line;
  for (int i = 0; i < 5000; ++i) line.add(takers.make("plain", false), {});
  for (int i = 0; i < 5000; ++i) line.add(takers.make("other", false), {});
  Wakes wakes;
  EXPECT_FALSE(line.open_for(task_with("t", {"gpu"}), wakes));
  EXPECT_EQ(takers.asked.load(), 2);
  EXPECT_EQ(line.waiting(), 10000u);
}

TEST(TakerLine, RenewedWaitsNeverGrowTheLine) {
  Takers takers;
  TakerLine line;
  std::vector<std::shared_ptr<TaskWaiter>> held;
  for (int i = 0; i < 1000; ++i) {
    held.push_back(takers.make("plain", false));
    line.add(held.back(), {});
  }
  // Each renewal: the wait ends at its deadline, a new one comes.
  for (int round = 0; round < 20; ++round) {
    for (auto& waiter : held) {
      waiter->fire(WakeReason::kDeadline);
      waiter = takers.make("plain", false);
      line.add(waiter, {});
    }
    EXPECT_LE(line.held(), 2 * 1000u + 16) << "round " << round;
  }
  EXPECT_EQ(line.waiting(), 1000u);
}

TEST(TaskQueue, ATakerRenewingItsSearchIsAskedOnlyAboutTasksThatCameSince) {
  TaskQueue queue;
  for (int i = 0; i < 1000; ++i) queue.push_back(task_with("gpu" + std::to_string(i), {"gpu"}));
  const TaskFilter plain = [](const TaskRecord& t) { return t.labels.empty(); };
  EXPECT_FALSE(queue.first_for(plain, "plain"));
  const uint64_t first = queue.asked();
  EXPECT_EQ(first, 1000u);
  EXPECT_FALSE(queue.first_for(plain, "plain"));
  EXPECT_EQ(queue.asked(), first);
  queue.push_back(task_with("gpu-late", {"gpu"}));
  queue.push_back(task_with("plain"));
  auto at = queue.first_for(plain, "plain");
  ASSERT_TRUE(at);
  EXPECT_EQ(queue.asked(), first + 2);
  EXPECT_EQ(queue.take(*at).id, "plain");
  // Without a key every search asks from the head.
  EXPECT_FALSE(queue.first_for(plain));
  EXPECT_EQ(queue.asked(), first + 2 + 1001);
  // A task put back at the head is found again.
  queue.push_front(task_with("again"));
  at = queue.first_for(plain, "plain");
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, 0u);
  EXPECT_EQ(queue.at(*at).id, "again");
  EXPECT_EQ(queue.position_of("gpu-late"), 1001u);
  EXPECT_TRUE(queue.remove("again"));
  EXPECT_EQ(queue.position_of("gpu-late"), 1000u);
}

TEST(TaskQueue, OffersOfOneKeyMayTakeTheSameTasks) {
  auto offer = [](std::vector<std::string> labels, std::set<std::string> understands) {
    RunnerOffer o;
    o.labels = std::move(labels);
    o.understands = std::move(understands);
    return o;
  };
  const std::vector<RunnerOffer> offers = {
      offer({}, {}),
      offer({"gpu"}, {}),
      offer({"gpu"}, {"labels"}),
      offer({"gpu", "a100"}, {"labels"}),
      offer({"a100", "gpu", "gpu"}, {"labels"}),
      offer({"gpu"}, {"labels", "arguments"}),
      offer({}, {"labels", "arguments", "environment", "time_limit"}),
  };
  std::vector<TaskRecord> tasks = {task_with("plain"), task_with("gpu", {"gpu"}),
                                   task_with("both", {"a100", "gpu"})};
  tasks.push_back(task_with("args"));
  tasks.back().arguments = {"-v"};
  tasks.push_back(task_with("timed"));
  tasks.back().time_limit = 5;
  for (size_t a = 0; a < offers.size(); ++a) {
    for (size_t b = 0; b < offers.size(); ++b) {
      bool alike = true;
      for (const TaskRecord& task : tasks) alike = alike && may_take(offers[a], task) == may_take(offers[b], task);
      const bool same_labels = (a == 3 && b == 4) || (a == 4 && b == 3);  // order and repeats aside
      if (offer_key(offers[a]) == offer_key(offers[b])) {
        EXPECT_TRUE(alike) << a << " " << b;
      }
      if (a != b && !same_labels) {
        EXPECT_NE(offer_key(offers[a]), offer_key(offers[b])) << a << " " << b;
      }
      if (same_labels) {
        EXPECT_EQ(offer_key(offers[a]), offer_key(offers[b]));
      }
    }
  }
}

// In a store: many takers of one key wait while tasks come that none of
// them may take, and renew their waits while those tasks are queued; each
// task, and each renewal, asks their filter once, however many wait.
struct CountingStore {
  const char* name;
  std::function<std::unique_ptr<TaskStore>(const std::filesystem::path& dir)> make;
};
void PrintTo(const CountingStore& kind, std::ostream* out) { *out << kind.name; }

class TakersInAStore : public ::testing::TestWithParam<CountingStore> {};

TEST_P(TakersInAStore, ATaskOrARenewalAsksEachKeyOnceHoweverManyWait) {
  TempPath dir{make_temp_dir()};
  std::unique_ptr<TaskStore> store = GetParam().make(dir.path());
  std::atomic<int> asked{0};
  auto waiter = [&asked] {
    auto w = std::make_shared<TaskWaiter>([](WakeReason) {});
    w->filter_key = "plain";
    w->may_take = [&asked](const TaskRecord& t) {
      ++asked;
      return t.labels.empty();
    };
    return w;
  };
  std::vector<std::shared_ptr<TaskWaiter>> held;
  for (int i = 0; i < 2000; ++i) {
    held.push_back(waiter());
    store->wait_for_task(held.back(), {});
  }
  EXPECT_EQ(asked.load(), 0);  // an empty queue asks nobody
  for (int n = 0; n < 20; ++n) {
    TaskRecord task = server_test::task_record(n, "main.py", false);
    task.labels = {"gpu"};
    std::ofstream(dir.path() / (task.id + ".zip")) << "zip";
    store->add_task(task, "owner");
  }
  EXPECT_EQ(asked.load(), 20);
  // Renewals: each asks about the tasks queued since its key last looked.
  asked = 0;
  for (auto& w : held) {
    w->fire(WakeReason::kDeadline);
    w = waiter();
    store->wait_for_task(w, {});
  }
  EXPECT_EQ(asked.load(), 20);
  EXPECT_EQ(store->queued(), 20u);
  // A task they may take goes to the one that waited longest.
  TaskRecord plain = server_test::task_record(99, "main.py", false);
  std::ofstream(dir.path() / (plain.id + ".zip")) << "zip";
  store->add_task(plain, "owner");
  EXPECT_FALSE(held.front()->pending());
  ASSERT_TRUE(held.front()->task);
  EXPECT_EQ(held.front()->task->id, plain.id);
  EXPECT_TRUE(held[1]->pending());
  store->stop_waiting();
}

const CountingStore kCountingStores[] = {
    {"Files", [](const std::filesystem::path& dir) -> std::unique_ptr<TaskStore> {
       return std::make_unique<FileTaskStore>(dir);
     }},
    {"Memory", [](const std::filesystem::path&) -> std::unique_ptr<TaskStore> {
       return std::make_unique<MemoryTaskStore>();
     }},
};
INSTANTIATE_TEST_SUITE_P(FilesAndMemory, TakersInAStore, ::testing::ValuesIn(kCountingStores),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brenlo::server
