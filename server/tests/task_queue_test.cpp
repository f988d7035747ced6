#include "server/task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace brenlo {
namespace {

TaskRecord record(const std::string& id, const std::string& entry = "main.py") {
  TaskRecord task;
  task.id = id;
  task.entry = entry;
  return task;
}

TEST(TaskQueue, FirstInFirstOutThenEmpty) {
  TaskQueue queue;
  queue.push(record("a"));
  queue.push(record("b"));
  EXPECT_EQ(queue.take()->id, "a");
  EXPECT_EQ(queue.take()->id, "b");
  EXPECT_FALSE(queue.take().has_value());
}

TEST(TaskQueue, EveryRecordIsTakenExactlyOnce) {
  TaskQueue queue;
  constexpr int kTasks = 4000;
  for (int i = 0; i < kTasks; ++i) queue.push(record(std::to_string(i)));
  std::vector<std::vector<std::string>> taken(8);
  std::vector<std::thread> threads;
  for (auto& mine : taken) {
    threads.emplace_back([&queue, &mine] {
      while (auto task = queue.take()) mine.push_back(task->id);
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  size_t count = 0;
  for (const auto& mine : taken) {
    count += mine.size();
    all.insert(mine.begin(), mine.end());
  }
  EXPECT_EQ(count, static_cast<size_t>(kTasks));
  EXPECT_EQ(all.size(), static_cast<size_t>(kTasks));
}

TEST(TaskQueue, JsonHasNullsForAbsentFieldsAndTheArchiveUrl) {
  TaskRecord task = record("x");
  task.ram = "";
  EXPECT_EQ(task_to_json(task).dump(),
            R"({"id":"x","entry":"main.py","docker_image":null,"auto_install":false,"gpu":null,)"
            R"("ram":"","cpu":null,"shm_size":null,"archive":"/download/x"})");
}

}  // namespace
}  // namespace brenlo
