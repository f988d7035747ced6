/*
 * Checks the JSON forms of a TaskRecord, along with parse_duration and the helpers that read
 * single JSON members. A record is written by task_to_json for storage or by task_to_reply_json
 * for the runner. It comes back through task_from_json, which returns nothing on bad input, or
 * through task_from_reply, which throws. The tests feed one side's output to the other, then spoil
 * one key at a time to see it refused.
 */
#include "common/task_record.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "common/duration.h"
#include "common/json_member.h"
#include "common/tests/test_support.h"

namespace brenlo {
namespace {

const std::string kTask = "0b0e5b8e-3c1a-4a57-9d55-2a8a4f1e9c01";

TEST(TaskRecord, TheStoredFormReadsBackAsTheSameRecord) {
  const TaskRecord full = test_support::task_record(1, "main.py", true);
  const TaskRecord bare = test_support::task_record(1, "run me.py");
  for (const TaskRecord& task : {full, bare}) {
    std::optional<TaskRecord> back = task_from_json(task_to_json(task));
    ASSERT_TRUE(back);
    // The records are compared through their JSON, so a field that the stored form leaves out
    // would not show a difference here.
    EXPECT_EQ(task_to_json(*back), task_to_json(task));
  }
  // Nobody set an archive on this record: the stored form derives the path from the id.
  EXPECT_EQ(task_to_json(bare)["archive"], "/download/" + test_support::task_id(1));
  EXPECT_TRUE(task_to_json(bare)["gpu"].is_null());
}

TEST(TaskRecord, RecordsWithAMissingOrWrongKeyAreRefused) {
  TaskRecord task;
  task.id = kTask;
  task.entry = "main.py";
  // The unchanged record is one that reads back, so each refusal comes from the single key
  // replaced here.
  const std::pair<const char*, Json> changes[] = {
      {"id", "../x"}, {"id", 5},          {"entry", ""},    {"entry", nullptr}, {"auto_install", "true"},
      {"gpu", 1},     {"docker_image", Json::array()}, {"shm_size", false},
  };
  for (const auto& [key, value] : changes) {
    Json changed = task_to_json(task);
    changed[key] = value;
    EXPECT_FALSE(task_from_json(changed)) << key << " " << value.dump();
  }
  // An unset "ram" is stored as null and accepted, but the key itself must be there.
  for (const char* key : {"id", "entry", "auto_install", "ram"}) {
    Json missing = task_to_json(task);
    missing.erase(key);
    EXPECT_FALSE(task_from_json(missing)) << key;
  }
  EXPECT_FALSE(task_from_json(Json::array()));
}

TEST(TaskRecord, TheServersFormIsByteForByteAsBefore) {
  TaskRecord task;
  task.id = kTask;
  task.entry = "main.py";
  task.ram = "8g";
  // Compares the whole text, which fixes the key order, the indent of two, null for unset options
  // and the absence of a final line end. It also shows that unused needs add no keys.
  EXPECT_EQ(to_config_text(task_to_json(task)),
            "{\n  \"id\": \"" + kTask +
                "\",\n  \"entry\": \"main.py\",\n  \"docker_image\": null,\n  \"auto_install\": false,\n"
                "  \"gpu\": null,\n  \"ram\": \"8g\",\n  \"cpu\": null,\n  \"shm_size\": null,\n"
                "  \"archive\": \"/download/" + kTask + "\"\n}");
}

TEST(TaskRecord, NeedsAreNewKeysAndTheEnvironmentIsNeverInTheStoredForm) {
  TaskRecord task;
  task.id = kTask;
  task.entry = "main.py";
  EXPECT_FALSE(has_needs(task));
  // The empty last argument has to survive as an argument of its own and not be dropped.
  task.arguments = {"--epochs", "3", ""};
  task.environment = {{"API_KEY", "s3cret"}, {"B", ""}};
  task.labels = {"gpu", "a100"};
  task.time_limit = 7200;
  EXPECT_TRUE(has_needs(task));
  const Json stored = task_to_json(task);
  // Searching the whole text finds the value under whatever key it might have been stored.
  EXPECT_EQ(stored.dump().find("s3cret"), std::string::npos);
  EXPECT_FALSE(stored.contains("environment"));
  EXPECT_EQ(stored["arguments"], Json::array({"--epochs", "3", ""}));
  EXPECT_EQ(stored["labels"], Json::array({"gpu", "a100"}));
  EXPECT_EQ(stored["time_limit"], 7200);
  std::optional<TaskRecord> back = task_from_json(stored);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->arguments, task.arguments);
  EXPECT_EQ(back->labels, task.labels);
  EXPECT_EQ(back->time_limit, task.time_limit);
  EXPECT_TRUE(back->environment.empty());

  // Unlike the stored form, the reply carries the environment, since the runner has no other
  // source for it in this exchange.
  const TaskRecord reply = task_from_reply(task_to_reply_json(task));
  EXPECT_EQ(reply.environment, task.environment);
  EXPECT_EQ(reply.arguments, task.arguments);
  EXPECT_EQ(reply.time_limit, task.time_limit);
  for (const auto& [key, value] : std::vector<std::pair<const char*, Json>>{
           {"arguments", "x"}, {"arguments", Json::array({1})}, {"labels", Json::object()},
           {"time_limit", -1}, {"time_limit", 0}, {"time_limit", "2h"}, {"environment", Json::array()},
           {"environment", Json::object({{"A", 1}})}}) {
    Json changed = task_to_reply_json(task);
    changed[key] = value;
    EXPECT_THROW(task_from_reply(changed), std::runtime_error) << key;
    // The reader of the stored form refuses the same changes, but by returning nothing instead of
    // throwing.
    EXPECT_FALSE(task_from_json(changed)) << key;
  }
}

TEST(ParseDuration, Table) {
  // "1h30m" is 3600 + 1800 = 5400. A bare number counts as seconds, yet "1h30" is refused because
  // a number after a unit needs its own. Zero, fractions, signs and numbers too large give no
  // value.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"90s", 90},  {"30m", 1800}, {"2h", 7200},        {"1h30m", 5400}, {"45", 45},
      {"0s", {}},   {"", {}},      {"2d", {}},          {"h", {}},       {"1h30", {}},
      {"-1s", {}},  {"1.5h", {}},  {"99999999999999999999h", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_duration(text), expected) << text;
}

TEST(TaskRecord, TheRunnerTakesAbsentAndNullForUnsetAndRefusesOtherTypes) {
  struct Case {
    const char* task;
    const char* entry;  // nullptr: the reply is refused
    const char* image;
    bool install;
  };
  // An absent or null image falls back to the default, while an empty string counts as given and
  // stays empty. A value of the wrong type is refused even for options the runner could do
  // without.
  const Case cases[] = {
      {R"({"id": "x"})", "main.py", "python:3.11-slim", false},
      {R"({"id": "x", "entry": null, "docker_image": null, "auto_install": null, "gpu": null})", "main.py",
       "python:3.11-slim", false},
      {R"({"id": "x", "entry": "a.py", "docker_image": "", "auto_install": true})", "a.py", "", true},
      {R"({"id": 1})", nullptr, nullptr, false},
      {R"({"id": "x", "entry": 5})", nullptr, nullptr, false},
      {R"({"id": "x", "auto_install": "true"})", nullptr, nullptr, false},
      {R"({"id": "x", "shm_size": 2})", nullptr, nullptr, false},
      {R"({"id": "x", "archive": []})", nullptr, nullptr, false},
      {R"([])", nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    Json task = Json::parse(c.task);
    if (!c.entry) {
      EXPECT_THROW(task_from_reply(task), std::runtime_error) << c.task;
      continue;
    }
    TaskRecord record = task_from_reply(task);
    EXPECT_EQ(entry_of(record), c.entry) << c.task;
    EXPECT_EQ(image_of(record), c.image) << c.task;
    EXPECT_EQ(record.auto_install, c.install) << c.task;
    EXPECT_FALSE(is_set(record.gpu)) << c.task;
  }
}

TEST(JsonMember, TextOnlyWhenTheMemberIsAString) {
  const Json object = Json::parse(R"({"s": "x", "e": "", "n": null, "i": 1, "a": ["x"]})");
  struct Case {
    const char* key;
    std::optional<std::string> text;
    bool optional_text;
  };
  // Null and absent both pass as optional text although they yield no string; a number or an array
  // fails both ways.
  const Case cases[] = {{"s", "x", true},           {"e", "", true},           {"n", std::nullopt, true},
                        {"absent", std::nullopt, true}, {"i", std::nullopt, false}, {"a", std::nullopt, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(string_member(object, c.key), c.text) << c.key;
    EXPECT_EQ(is_optional_text(object, c.key), c.optional_text) << c.key;
  }
  // Asking something that is not an object yields no value and does not throw.
  EXPECT_EQ(string_member(Json::array(), "s"), std::nullopt);
}

}  // namespace
}  // namespace brenlo
