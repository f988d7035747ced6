#include "server/task_queue.h"

#include <gtest/gtest.h>

namespace brenlo {
namespace {

const std::string kTask = "0b0e5b8e-3c1a-4a57-9d55-2a8a4f1e9c01";

TEST(TaskRecord, TheStoredFormReadsBackAsTheSameRecord) {
  TaskRecord full;
  full.id = kTask;
  full.entry = "main.py";
  full.docker_image = "python:3.11";
  full.auto_install = true;
  full.gpu = "all";
  full.ram = "8g";
  full.cpu = "4";
  full.shm_size = "2g";
  TaskRecord bare;
  bare.id = kTask;
  bare.entry = "run me.py";
  for (const TaskRecord& task : {full, bare}) {
    std::optional<TaskRecord> back = task_from_json(task_to_json(task));
    ASSERT_TRUE(back);
    EXPECT_EQ(task_to_json(*back), task_to_json(task));
  }
  EXPECT_EQ(task_to_json(bare)["archive"], "/download/" + kTask);
  EXPECT_TRUE(task_to_json(bare)["gpu"].is_null());
}

TEST(TaskRecord, RecordsWithAMissingOrWrongKeyAreRefused) {
  TaskRecord task;
  task.id = kTask;
  task.entry = "main.py";
  const std::pair<const char*, Json> changes[] = {
      {"id", "../x"}, {"id", 5},          {"entry", ""},    {"entry", nullptr}, {"auto_install", "true"},
      {"gpu", 1},     {"docker_image", Json::array()}, {"shm_size", false},
  };
  for (const auto& [key, value] : changes) {
    Json changed = task_to_json(task);
    changed[key] = value;
    EXPECT_FALSE(task_from_json(changed)) << key << " " << value.dump();
  }
  for (const char* key : {"id", "entry", "auto_install", "ram"}) {
    Json missing = task_to_json(task);
    missing.erase(key);
    EXPECT_FALSE(task_from_json(missing)) << key;
  }
  EXPECT_FALSE(task_from_json(Json::array()));
}

}  // namespace
}  // namespace brenlo
