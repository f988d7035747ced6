/*
 * Checks the JSON form of a task record: what is written reads back the same, and a key that is
 * missing or holds a wrong value makes the reader return nothing.
 */
#include "server/task_queue.h"

#include <gtest/gtest.h>

#include "server/tests/test_support.h"

namespace brenlo {
namespace {

const std::string kTask = server_test::task_id(1);

TEST(TaskRecord, TheStoredFormReadsBackAsTheSameRecord) {
  const TaskRecord full = server_test::task_record(1, "main.py", true);
  const TaskRecord bare = server_test::task_record(1, "run me.py");
  for (const TaskRecord& task : {full, bare}) {
    std::optional<TaskRecord> back = task_from_json(task_to_json(task));
    ASSERT_TRUE(back);
    // Both sides go through task_to_json, so a field it leaves out would not be noticed here.
    EXPECT_EQ(task_to_json(*back), task_to_json(task));
  }
  EXPECT_EQ(task_to_json(bare)["archive"], "/download/" + kTask);
  EXPECT_TRUE(task_to_json(bare)["gpu"].is_null());
}

TEST(TaskRecord, RecordsWithAMissingOrWrongKeyAreRefused) {
  const TaskRecord task = server_test::task_record(1);
  const std::pair<const char*, Json> changes[] = {
      {"id", "../x"}, {"id", 5},          {"entry", ""},    {"entry", nullptr}, {"auto_install", "true"},
      {"gpu", 1},     {"docker_image", Json::array()}, {"shm_size", false},
  };
  for (const auto& [key, value] : changes) {
    // A fresh valid copy each round, so only the one changed key can cause the refusal.
    Json changed = task_to_json(task);
    changed[key] = value;
    EXPECT_FALSE(task_from_json(changed)) << key << " " << value.dump();
  }
  for (const char* key : {"id", "entry", "auto_install", "ram"}) {
    Json missing = task_to_json(task);
    missing.erase(key);
    EXPECT_FALSE(task_from_json(missing)) << key;
  }
  // Valid JSON that is no object gives an empty result too.
  EXPECT_FALSE(task_from_json(Json::array()));
}

}  // namespace
}  // namespace brenlo
